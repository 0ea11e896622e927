// The main window's geometry arithmetic.
#include "client-host/window_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace larkspool::client_host {

namespace {

// Pure arithmetic on rectangles, sizes and scales: nothing here touches a live window, so the
// caller passes in what it read and applies what comes back. A size change goes through
// dragged_edge and keep_aspect and is then raised to the minimum in unasked_size_correction. A
// placement is made by placement_of, compared by placement_matches and rescaled by
// density_change_size. Computed coordinates are worked out in 64 bits or in double and then
// limited to the 32-bit range, so an extreme value stops at the limit instead of wrapping.
std::int32_t clamp_i32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// std::round already takes halves away from zero; NaN counts as 0.
double rounded(double value) { return std::isnan(value) ? 0.0 : std::round(value); }

}  // namespace

std::int32_t round_to_i32(double value) {
  double r = rounded(value);
  // Casting a double that does not fit the integer type is undefined in C++, so both limits,
  // infinities included, are dealt with before the cast.
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

std::uint32_t round_to_u32(double value) {
  double r = rounded(value);
  if (r <= 0) return 0;
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
    return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// The ratio belongs to the outer size; 16 and 38 come off it to give the client size. On a 1920 ×
// 1080 monitor, 1880 / 1008 is below 1.875, so a is about 1002.7 and 0.8 × 1080 = 864 wins: outer
// 1620 × 864, client 1604 × 826, corner at (150, 108).
InitialGeometry initial_geometry(const MonitorArea& monitor) {
  double w = monitor.width, h_screen = monitor.height;
  double a = (w - 40) / (h_screen - 72) > window_aspect ? h_screen - 72 : (w - 40) / window_aspect;
  double h = std::min(0.8 * h_screen, a);
  // Written as a negation so that NaN would also become 460. The zeros of a failed query give
  // about -21 here, hence a client size of 846.5 × 422.
  if (!(h > 460)) h = 460;
  InitialGeometry g;
  g.client_width = window_aspect * h - 16;
  g.client_height = h - 38;
  // Centred on the outer size, not the client size.
  g.x = monitor.left + (w - window_aspect * h) / 2;
  g.y = monitor.top + (h_screen - h) / 2;
  return g;
}

// Height leads only for a plain top or bottom drag, where the right side follows; otherwise width
// leads and a horizontal side follows. Dragging the right edge to a width of 1500 puts the bottom
// 800 below the top.
PixelRect keep_aspect(PixelRect r, int edge) {
  std::int64_t width = std::int64_t{r.right} - r.left, height = std::int64_t{r.bottom} - r.top;
  std::int64_t by_width = round_to_i32(static_cast<double>(width) / window_aspect);
  switch (static_cast<SizingEdge>(edge)) {
    case SizingEdge::Top:
    case SizingEdge::Bottom:
      r.right = clamp_i32(r.left + std::int64_t{round_to_i32(static_cast<double>(height) * window_aspect)});
      break;
    case SizingEdge::TopLeft:
    case SizingEdge::TopRight: r.top = clamp_i32(r.bottom - by_width); break;
    // Left, right, both bottom corners and unknown numbers end here. SizingEdge has int as its
    // fixed underlying type, so casting an unlisted number to it is well defined.
    default: r.bottom = clamp_i32(r.top + by_width); break;
  }
  return r;
}

SizingEdge dragged_edge(const PixelRect& before, const PixelRect& after) {
  bool wider = after.right - after.left != before.right - before.left;
  bool taller = after.bottom - after.top != before.bottom - before.top;
  if (wider && !taller) return after.left != before.left ? SizingEdge::Left : SizingEdge::Right;
  if (taller && !wider) return after.top != before.top ? SizingEdge::Top : SizingEdge::Bottom;
  // A moved top must be told apart because keep_aspect then holds the bottom still and moves the
  // top. A rectangle whose size did not change also gets this far and is classed by its corner
  // alone.
  if (after.top != before.top) return after.left != before.left ? SizingEdge::TopLeft : SizingEdge::TopRight;
  return after.left != before.left ? SizingEdge::BottomLeft : SizingEdge::BottomRight;
}

std::optional<PixelRect> unasked_size_correction(const PixelRect& before, const PixelRect& got, PixelSize minimum,
                                                 bool maximized_or_tiled) {
  if (maximized_or_tiled) return std::nullopt;
  PixelRect fixed = keep_aspect(got, static_cast<int>(dragged_edge(before, got)));
  // The minimum grows the far sides, as the system's own limit does.
  fixed.right = clamp_i32(std::max<std::int64_t>(fixed.right, std::int64_t{fixed.left} + minimum.width));
  // The minimum comes after the ratio and each side is raised separately, so it wins where the two
  // disagree: with a minimum of 900 × 500, a rectangle of 800 × 427 becomes 900 × 500, not 900 ×
  // 480.
  fixed.bottom = clamp_i32(std::max<std::int64_t>(fixed.bottom, std::int64_t{fixed.top} + minimum.height));
  if (fixed == got) return std::nullopt;
  return fixed;
}

// A window larger than the area has negative free space: 2000 wide in an area from 0 to 1920 gives
// x = -40, or 0 with floor_at_area.
PixelPoint centre_in(const PixelRect& area, PixelSize window, bool floor_at_area) {
  std::int64_t free_width = std::int64_t{area.right} - area.left - window.width;
  std::int64_t free_height = std::int64_t{area.bottom} - area.top - window.height;
  std::int64_t x = area.left + free_width / 2, y = area.top + free_height / 2;  // truncated toward zero
  if (floor_at_area) {
    x = std::max<std::int64_t>(x, area.left);
    y = std::max<std::int64_t>(y, area.top);
  }
  return {clamp_i32(x), clamp_i32(y)};
}

std::optional<WindowPlacement> placement_of(const WindowSnapshot& window) {
  if (!window.visible) return std::nullopt;
  // Rejects zero, negative and NaN scales before the divisions below. The limits are inclusive: at
  // scale 1.5, a client of 1515 × 810 px is exactly 1010 × 540 and is kept.
  if (!(window.scale > 0)) return std::nullopt;
  if (window.client_width / window.scale < placement_min_width ||
      window.client_height / window.scale < placement_min_height)
    return std::nullopt;
  return WindowPlacement{window.outer_left, window.outer_top, window.maximized,
                         static_cast<std::uint32_t>(std::max(window.client_width, 0)),
                         static_cast<std::uint32_t>(std::max(window.client_height, 0))};
}

bool placement_matches(const WindowPlacement& placement, const WindowSnapshot& window) {
  if (placement.maximized) return window.maximized;
  if (window.maximized) return false;
  // The 64-bit parameters let the unsigned remembered sizes be subtracted from the signed live
  // ones without wrapping. A difference of 4 still matches, 5 does not.
  auto near = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) <= placement_tolerance; };
  return near(window.client_width, placement.client_width) && near(window.client_height, placement.client_height) &&
         near(window.outer_left, placement.x) && near(window.outer_top, placement.y);
}

std::optional<ClientSize> density_change_size(const std::optional<WindowPlacement>& placement, double new_scale,
                                              double window_scale) {
  if (!placement || placement->maximized) return std::nullopt;
  if (!(window_scale > 0)) return std::nullopt;
  // Scales the remembered size, not the live one, so the logical size stays put: 1500 × 800 going
  // from scale 1.25 to 1.5 becomes 1800 × 960.
  double ratio = new_scale / window_scale;
  return ClientSize{round_to_u32(placement->client_width * ratio), round_to_u32(placement->client_height * ratio)};
}

std::string density_change_line(double new_scale, std::uint32_t proposed_width, std::uint32_t proposed_height) {
  return fmt::format("ventana: cambia la densidad de la pantalla a {:.2f} · el gestor de ventanas propone {}×{} px",
                     new_scale, proposed_width, proposed_height);
}

std::string geometry_line(std::string_view label, const WindowSnapshot& window) {
  double scale = window.scale;
  return fmt::format(
      "ventana: {} · {}×{} px (escala {:.2f} → {:.0f}×{:.0f} lógicos) · en {},{} · pantalla {}×{} · maximizada {} · "
      "visible {}",
      label, window.client_width, window.client_height, scale, window.client_width / scale,
      window.client_height / scale, window.outer_left, window.outer_top, window.monitor_width, window.monitor_height,
      window.maximized ? "true" : "false", window.visible ? "true" : "false");
}

}  // namespace larkspool::client_host
