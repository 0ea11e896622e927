// The X display's outputs read and a layout of lit outputs edited, for the XRandR backend.
#include "platform/display/detail/x_outputs.h"

#include <algorithm>

#include <fmt/format.h>

namespace larkspool::platform::detail {

namespace {

// The virtual display as the list names it: what a session lit on that output.
std::string virtual_display_name(std::string_view output) { return fmt::format("pantalla virtual en {}", output); }

}  // namespace

bool is_virtual(const XRecord& record, const XOutputEntry& output) {
  return record.virtual_on && output.name == record.virtual_output;
}

// With the virtual display off, its recorded output stays reserved only while dark, and then only
// if it reads as not connected or the record marks it connected. A connected output without that
// mark, or a lit one, counts as an ordinary display again.
bool kept_for_virtual(const XRecord& record, const XOutputEntry& output) {
  if (output.name != record.virtual_output) return false;
  return record.virtual_on || (!output.lit() && (!output.connected || record.virtual_connected));
}

bool is_display(const XRecord& record, const XOutputEntry& output) {
  if (kept_for_virtual(record, output)) return record.virtual_on;
  bool parked = std::any_of(record.parked.begin(), record.parked.end(),
                            [&](const XRecord::Parked& p) { return p.output == output.name; });
  return output.connected || output.lit() || parked;
}

std::string display_name(const XRecord& record, const XOutputEntry& output) {
  return is_virtual(record, output) ? virtual_display_name(output.name) : output.name;
}

// Three passes in falling preference: the server's own primary if it is lit, then the first lit
// output that is not the virtual display, then the first lit one. None comes back only when
// nothing is lit.
RROutput primary_of(XPass& pass) {
  const auto& view = pass.view();
  for (const auto& o : view.outputs)
    if (o.id == view.primary && o.lit()) return o.id;
  for (const auto& o : view.outputs)
    if (o.lit() && !is_virtual(pass.record(), o)) return o.id;
  for (const auto& o : view.outputs)
    if (o.lit()) return o.id;
  return None;
}

DisplayMode shown_mode(const XOutputEntry& output) { return {output.width, output.height, output.refresh, 32}; }

// Being dark is not enough: one of the CRTCs this output can use must be idle too, or there would
// be nothing to drive it.
bool is_free(const XPass& pass, const XOutputEntry& output) {
  const auto& idle = pass.view().idle_crtcs;
  return (!output.connected || kept_for_virtual(pass.record(), output)) && !output.lit() &&
         std::any_of(output.crtcs.begin(), output.crtcs.end(),
                     [&](RRCrtc c) { return std::find(idle.begin(), idle.end(), c) != idle.end(); });
}

// Stays with the recorded output while it is free or already shows the virtual display, so the
// choice holds from one pass to the next. Otherwise the first free output is taken and put in the
// record, with the connected mark cleared because it spoke of the former output. Empty when no
// output is free.
std::string virtual_output_of(XPass& pass) {
  auto& record = pass.record();
  if (const auto* kept = pass.view().output(record.virtual_output);
      kept != nullptr && (is_free(pass, *kept) || (kept->lit() && record.virtual_on)))
    return kept->name;
  for (const auto& o : pass.view().outputs) {
    if (!is_free(pass, o)) continue;
    record.virtual_output = o.name;
    record.virtual_connected = false;
    return o.name;
  }
  return {};
}

bool connected_when_asked(XPass& pass, const std::string& output) {
  Display* display = pass.display();
  // Unlike the "Current" call that reread() uses, this one makes the server probe its outputs, so
  // the reread after it sees a fresh connection state. The answer itself is not needed.
  if (auto* asked = XRRGetScreenResources(display, DefaultRootWindow(display))) XRRFreeScreenResources(asked);
  if (!pass.reread()) return false;
  const auto* o = pass.view().output(output);
  return o != nullptr && o->connected;
}

XLit* lit_entry(XLayout& layout, std::string_view output) {
  for (auto& lit : layout.lit)
    if (lit.output == output) return &lit;
  return nullptr;
}

void drop_lit(XLayout& layout, std::string_view output) {
  std::erase_if(layout.lit, [&](const XLit& l) { return l.output == output; });
}

void place_virtual_beside(XLayout& layout, const XRecord& record) {
  auto* shown = record.virtual_on ? lit_entry(layout, record.virtual_output) : nullptr;
  if (shown == nullptr) return;
  std::int64_t right = 0, top = 0;
  bool any = false;
  for (const auto& lit : layout.lit) {
    if (lit.output == record.virtual_output) continue;
    right = std::max<std::int64_t>(right, std::int64_t{lit.x} + lit.width);
    // The first display sets the top outright. Starting the minimum from 0 would put the virtual
    // display at 0 beside a lone display at y 200.
    top = any ? std::min<std::int64_t>(top, lit.y) : lit.y;
    any = true;
  }
  shown->x = static_cast<std::int32_t>(std::min<std::int64_t>(right, 32767));
  shown->y = static_cast<std::int32_t>(top);
}

// Outputs starting at or past the old right edge move by the change in width. Growing 1920 to 2560
// moves a neighbour at x 1920 to 2560, while one below at x 0 stays. `changed` must be an element
// of `layout.lit`, since it is told apart by address.
void resize_lit(XLayout& layout, XLit& changed, RRMode mode, std::uint32_t width, std::uint32_t height) {
  std::int64_t old_right = std::int64_t{changed.x} + changed.width;
  std::int64_t delta = std::int64_t{width} - changed.width;
  for (auto& other : layout.lit)
    if (&other != &changed && other.x >= old_right)
      other.x = static_cast<std::int32_t>(std::clamp<std::int64_t>(other.x + delta, 0, 32767));
  changed.mode = mode;
  changed.width = width;
  changed.height = height;
}

// Acts only when the server's primary is lit now but left out of the layout; otherwise the
// layout's primary stays as it was.
void keep_a_primary(const XPass& pass, XLayout& layout) {
  const auto& view = pass.view();
  auto primary = std::find_if(view.outputs.begin(), view.outputs.end(),
                              [&](const XOutputEntry& o) { return o.id == view.primary; });
  if (primary == view.outputs.end() || !primary->lit() || lit_entry(layout, primary->name) != nullptr ||
      layout.lit.empty())
    return;
  for (const auto& o : view.outputs)
    if (lit_entry(layout, o.name) != nullptr) {
      layout.primary = o.name;
      return;
    }
}

}  // namespace larkspool::platform::detail
