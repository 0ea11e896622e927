// The push side of a pass on XRandR: the state's layout onto the X server (CRTC modes and
// positions, the screen size that holds them with its millimetres kept from rest, the primary
// output), and the layout compared before and after a pass.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "platform/display/detail/displays_state.h"
#include "platform/display/detail/x_layout.h"
#include "platform/display/detail/x_virtual_output.h"

namespace larkspool::platform::detail {

namespace {

// Millimetres for a size in pixels at the screen's dots per inch at rest.
std::uint32_t millimetres(std::uint32_t pixels, std::uint32_t rest_pixels, std::uint32_t rest_mm) {
  if (rest_pixels == 0 || rest_mm == 0)
    return std::max(1u, static_cast<std::uint32_t>(std::lround(pixels * 25.4 / 96.0)));
  return std::max(1u, static_cast<std::uint32_t>(std::lround(double(pixels) * rest_mm / rest_pixels)));
}

// The extent of the state's lit outputs, and which are lit.
struct DesktopExtent {
  std::int64_t min_x = 0, min_y = 0, max_x = 0, max_y = 0;
  bool any = false;         // an output lit
  bool any_output = false;  // an output at all
  bool virtual_on = false;  // the virtual display's output lit
};

DesktopExtent desktop_extent(const EmulatedDisplaySystem& state) {
  DesktopExtent e;
  for (const auto& dev : state.devices) {
    if (dev.x_output.empty()) continue;
    e.any_output = true;
    if (!dev.attached) continue;
    if (dev.from_virtual_driver && dev.x_output == state.virtual_driver.x_output) e.virtual_on = true;
    std::int64_t right = std::int64_t{dev.x} + dev.current.width, bottom = std::int64_t{dev.y} + dev.current.height;
    e.min_x = e.any ? std::min<std::int64_t>(e.min_x, dev.x) : dev.x;
    e.min_y = e.any ? std::min<std::int64_t>(e.min_y, dev.y) : dev.y;
    e.max_x = e.any ? std::max(e.max_x, right) : right;
    e.max_y = e.any ? std::max(e.max_y, bottom) : bottom;
    e.any = true;
  }
  return e;
}

// The size at rest is what the screen had before this program first changed it: sizes in between
// keep its dots per inch, and the size at rest gets its own millimetres back.
XScreenRest screen_rest(EmulatedDisplaySystem& state, Display* d, int old_w, int old_h) {
  int screen = DefaultScreen(d);
  if (!state.x_screen_rest)
    state.x_screen_rest = XScreenRest{static_cast<std::uint32_t>(old_w), static_cast<std::uint32_t>(old_h),
                                      static_cast<std::uint32_t>(std::max(0, DisplayWidthMM(d, screen))),
                                      static_cast<std::uint32_t>(std::max(0, DisplayHeightMM(d, screen)))};
  return *state.x_screen_rest;
}

void set_screen_size(Display* d, const XScreenRest& rest, int w, int h) {
  bool at_rest = std::uint32_t(w) == rest.width && std::uint32_t(h) == rest.height && rest.mm_width > 0 &&
                 rest.mm_height > 0;
  auto mm_w = at_rest ? rest.mm_width : millimetres(std::uint32_t(w), rest.width, rest.mm_width);
  auto mm_h = at_rest ? rest.mm_height : millimetres(std::uint32_t(h), rest.height, rest.mm_height);
  XRRSetScreenSize(d, DefaultRootWindow(d), w, h, static_cast<int>(mm_w), static_cast<int>(mm_h));
}

// The output's own mode of that size and refresh; None when it lists none.
RRMode listed_mode(XRRScreenResources* res, const XRROutputInfo& info, const EmulatedMode& wanted) {
  for (int m = 0; m < info.nmode; ++m) {
    const auto* one = find_mode_info(res, info.modes[m]);
    if (one != nullptr && one->width == wanted.width && one->height == wanted.height &&
        mode_refresh(*one) == wanted.refresh)
      return one->id;
  }
  return None;
}

// The output's CRTC, else one of its CRTCs that shows nothing and no output of this push took.
RRCrtc crtc_for(Display* d, XRRScreenResources* res, const XRROutputInfo& info, const std::vector<RRCrtc>& taken) {
  RRCrtc crtc = info.crtc;
  for (int c = 0; c < info.ncrtc && crtc == None; ++c) {
    if (std::find(taken.begin(), taken.end(), info.crtcs[c]) != taken.end()) continue;
    if (XRRCrtcInfo* candidate = XRRGetCrtcInfo(d, res, info.crtcs[c])) {
      if (candidate->noutput == 0) crtc = info.crtcs[c];
      XRRFreeCrtcInfo(candidate);
    }
  }
  return crtc;
}

// The output alone on that CRTC at the mode and place; a CRTC already so is left alone.
bool show_on_crtc(Display* d, XRRScreenResources* res, RRCrtc crtc, RRMode mode, const EmulatedDevice& dev,
                  RROutput output) {
  bool same = false;
  if (XRRCrtcInfo* now = XRRGetCrtcInfo(d, res, crtc)) {
    same = now->mode == mode && now->x == dev.x && now->y == dev.y && now->noutput == 1 && now->outputs[0] == output;
    XRRFreeCrtcInfo(now);
  }
  return same ||
         XRRSetCrtcConfig(d, res, crtc, CurrentTime, dev.x, dev.y, mode, RR_Rotate_0, &output, 1) == RRSetConfigSuccess;
}

// One display's output dark, or lit at its mode and place. False when the server would not take it.
bool place_output(EmulatedDisplaySystem& state, XConnection& connection, XRRScreenResources* res,
                  const EmulatedDevice& dev, std::vector<RRCrtc>& taken, RROutput& primary_output) {
  Display* d = connection.get();
  XRROutputInfo* info = nullptr;
  RROutput output = output_named(d, res, dev.x_output, &info);
  if (output == None) return true;  // gone since the pass began: the next pass drops it
  if (dev.primary && dev.attached) primary_output = output;
  bool ok = true;
  if (!dev.attached) {
    ok = info->crtc == None ||
         XRRSetCrtcConfig(d, res, info->crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0) == RRSetConfigSuccess;
    XRRFreeOutputInfo(info);
    return ok;
  }
  RRMode mode = dev.from_virtual_driver ? virtual_output_mode(state, connection, res, output, info, dev.current)
                                        : listed_mode(res, *info, dev.current);
  RRCrtc crtc = crtc_for(d, res, *info, taken);
  if (mode == None || crtc == None) {
    ok = false;
  } else {
    taken.push_back(crtc);
    ok = show_on_crtc(d, res, crtc, mode, dev, output);
  }
  XRRFreeOutputInfo(info);
  return ok;
}

// Every display's output placed. False when the server would not take one of them.
bool place_outputs(EmulatedDisplaySystem& state, XConnection& connection, XRRScreenResources* res,
                   RROutput& primary_output) {
  bool ok = true;
  std::vector<RRCrtc> taken;
  for (const auto& dev : state.devices)
    if (!dev.x_output.empty() && !place_output(state, connection, res, dev, taken, primary_output)) ok = false;
  return ok;
}

}  // namespace

std::vector<Placed> layout_of(const EmulatedDisplaySystem& state) {
  std::vector<Placed> placed;
  std::int32_t min_x = 0, min_y = 0;
  bool first = true;
  for (const auto& d : state.devices) {
    if (d.x_output.empty()) continue;
    if (d.attached) {
      min_x = first ? d.x : std::min(min_x, d.x);
      min_y = first ? d.y : std::min(min_y, d.y);
      first = false;
    }
  }
  for (const auto& d : state.devices) {
    if (d.x_output.empty()) continue;
    Placed p{d.x_output, d.attached, d.primary && d.attached};
    if (d.attached) {
      p.x = desktop_position(std::int64_t{d.x} - min_x);
      p.y = desktop_position(std::int64_t{d.y} - min_y);
      p.mode = d.current;
      p.mode.bits = 32;
    }
    placed.push_back(p);
  }
  std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) { return a.key < b.key; });
  return placed;
}

// The output the layout makes primary; empty when none.
std::string primary_key(const std::vector<Placed>& layout) {
  for (const auto& placed : layout)
    if (placed.primary) return placed.key;
  return {};
}

// Moves the state's desktop so that its top-left corner is at 0, 0, where X puts it.
void to_screen_origin(EmulatedDisplaySystem& state) {
  std::int64_t min_x = 0, min_y = 0;
  bool any = false;
  for (const auto& dev : state.devices) {
    if (!dev.attached || dev.x_output.empty()) continue;
    min_x = any ? std::min<std::int64_t>(min_x, dev.x) : dev.x;
    min_y = any ? std::min<std::int64_t>(min_y, dev.y) : dev.y;
    any = true;
  }
  if (!any || (min_x == 0 && min_y == 0)) return;
  for (auto& dev : state.devices) {
    if (dev.x_output.empty()) continue;
    dev.x = desktop_position(std::int64_t{dev.x} - min_x);
    dev.y = desktop_position(std::int64_t{dev.y} - min_y);
  }
}

// The state's layout onto the server; the state's positions become the server's (the desktop's
// top-left corner at 0, 0: X has no negative positions). False when the server would not take it.
bool push_layout(EmulatedDisplaySystem& state, XConnection& connection, const std::string& primary_before,
                 bool& touched) {
  Display* d = connection.get();
  Window root = DefaultRootWindow(d);
  int screen = DefaultScreen(d);
  connection.take_error();

  const auto extent = desktop_extent(state);
  // Never the last output: a screen shown on nothing is a dark PC.
  if (extent.any_output && !extent.any) return false;
  if (!extent.any) return true;
  to_screen_origin(state);
  int width = static_cast<int>(std::min<std::int64_t>(extent.max_x - extent.min_x, 32767));
  int height = static_cast<int>(std::min<std::int64_t>(extent.max_y - extent.min_y, 32767));
  int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
  if (!XRRGetScreenSizeRange(d, root, &min_w, &min_h, &max_w, &max_h)) return false;
  if (width > max_w || height > max_h || width < min_w || height < min_h) return false;

  catch_up_screen_size(d);
  int old_w = DisplayWidth(d, screen), old_h = DisplayHeight(d, screen);
  const XScreenRest rest = screen_rest(state, d, old_w, old_h);
  // Grown first so every CRTC fits while it moves, cut to size at the end.
  int grown_w = std::max(old_w, width), grown_h = std::max(old_h, height);
  touched = true;
  // The virtual display's output goes dark first: its CRTC may be what another output needs.
  if (!extent.virtual_on) tidy_virtual_output(state, connection, true);
  if (grown_w != old_w || grown_h != old_h) set_screen_size(d, rest, grown_w, grown_h);
  if (connection.sync_error() != 0) return false;

  // Read after the resize: a CRTC change carries the configuration's time stamp.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (res == nullptr) return false;
  RROutput primary_output = None;
  bool ok = place_outputs(state, connection, res, primary_output);
  XRRFreeScreenResources(res);
  if (connection.sync_error() != 0) ok = false;
  // Modes made for the virtual display at another size go once it shows the new one.
  if (extent.virtual_on) tidy_virtual_output(state, connection, false);

  // The primary is touched only when the state moved it: an X desktop may well have none.
  if (primary_key(layout_of(state)) != primary_before && XRRGetOutputPrimary(d, root) != primary_output)
    XRRSetOutputPrimary(d, root, primary_output);
  catch_up_screen_size(d);
  bool mm_off = std::uint32_t(width) == rest.width && std::uint32_t(height) == rest.height &&
                (DisplayWidthMM(d, screen) != int(rest.mm_width) || DisplayHeightMM(d, screen) != int(rest.mm_height));
  if (width != grown_w || height != grown_h || mm_off) set_screen_size(d, rest, width, height);
  if (connection.sync_error() != 0 || connection.lost()) ok = false;
  // Back at rest, the record is done with: the next change starts from what the screen has then.
  if (ok && std::uint32_t(width) == rest.width && std::uint32_t(height) == rest.height) state.x_screen_rest.reset();
  return ok;
}

}  // namespace larkspool::platform::detail
