// The display calls on XRandR. Each locked pass over the state reads the X display's outputs into
// it (devices, targets and paths with stable \\.\DISPLAYn names kept in the state), and once the
// pass is done puts the state's layout back on the server when it changed: CRTC modes and
// positions, the screen size that holds them (its millimetres kept from rest) and the primary
// output. The virtual display is an output without a monitor, switched on with a mode of its size
// (made from the CVT timing when the output lacks one) and off again, its made modes removed.
// X keeps no registry mode, so the state keeps it: an output's mode when it was first seen, or the
// last one set with cds_updateregistry.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "platform/detail/x_connection.h"
#include "platform/display/detail/displays_state.h"
#include "platform/display/detail/x_virtual_output.h"
#include "platform/display/displays.h"
#include "platform/display/displays_emulated.h"
#include "platform/options.h"

namespace larkspool::platform {

namespace detail {

namespace {

// One connection for the display layer's passes (they are serialised by the state file's lock, and
// this mutex keeps threads of one process off it together).
std::mutex x_mutex;
// Never destroyed: the process's last X calls may come after static destructors have run.
std::unique_ptr<XConnection>& x_connection = *new std::unique_ptr<XConnection>;
std::string& x_connection_display = *new std::string;
std::map<std::string, std::pair<int, int>> randr_versions;  // by display, once RandR 1.5 was found
DisplayBackendChoice last_choice;

// The open connection to that display, or none; a lost one is opened again.
XConnection* connection_for(const std::string& display) {
  if (x_connection && (x_connection->lost() || x_connection_display != display)) x_connection.reset();
  if (!x_connection) {
    x_connection = XConnection::open(display);
    x_connection_display = display;
  }
  return x_connection.get();
}

DisplayBackendChoice decide(const EmulatedDisplaySystem& state) {
  auto options = platform_options();
  auto forced = options.displays;
  auto display = options.x_display;
  if (forced == "emulated") return {DisplayBackend::Emulated, "lo pide LARKSPOOL_DISPLAYS", {}};
  if (display.empty()) return {DisplayBackend::Emulated, "no hay DISPLAY", {}};
  if (forced != "x") {
    bool emulated = std::any_of(state.devices.begin(), state.devices.end(),
                                [](const EmulatedDevice& d) { return d.x_output.empty() && !d.from_virtual_driver; });
    if (emulated)
      return {
          DisplayBackend::Emulated,
          fmt::format("el archivo de estado {} describe pantallas emuladas", emulated_display_state_path().string()),
          {}};
  }
  if (auto known = randr_versions.find(display); known != randr_versions.end() && connection_for(display) != nullptr)
    return {DisplayBackend::XRandr,
            fmt::format("{} tiene RandR {}.{}", display, known->second.first, known->second.second), display};
  auto* connection = connection_for(display);
  if (connection == nullptr)
    return {DisplayBackend::Emulated, fmt::format("no se pudo abrir el display X {}", display), {}};
  Display* d = connection->get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor))
    return {DisplayBackend::Emulated, fmt::format("el display X {} no tiene RandR", display), {}};
  if (major < 1 || (major == 1 && minor < 5))
    return {DisplayBackend::Emulated,
            fmt::format("el display X {} tiene RandR {}.{} y hacen falta monitores (1.5)", display, major, minor),
            {}};
  if (ScreenCount(d) != 1)
    return {DisplayBackend::Emulated,
            fmt::format("el display X {} tiene {} pantallas X y solo se lleva una", display, ScreenCount(d)),
            {}};
  randr_versions[display] = {major, minor};
  return {DisplayBackend::XRandr, fmt::format("{} tiene RandR {}.{}", display, major, minor), display};
}

std::uint32_t mode_refresh(const XRRModeInfo& mode) {
  double total = double(mode.hTotal) * double(mode.vTotal);
  if (mode.dotClock == 0 || total == 0) return 0;
  if ((mode.modeFlags & RR_DoubleScan) != 0) total *= 2;
  if ((mode.modeFlags & RR_Interlace) != 0) total /= 2;
  return static_cast<std::uint32_t>(std::lround(double(mode.dotClock) / total));
}

std::uint32_t free_device_number(const EmulatedDisplaySystem& state) {
  std::uint32_t number = 1;
  while (std::any_of(state.devices.begin(), state.devices.end(),
                     [&](const EmulatedDevice& d) { return device_number(d.device) == number; }))
    ++number;
  return number;
}

// What the X server shows, as far as the state says it: compared before and after a pass.
struct Placed {
  std::string key;  // the output's name
  bool attached = false, primary = false;
  std::int32_t x = 0, y = 0;
  EmulatedMode mode;
  bool operator==(const Placed&) const = default;
};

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

void remove_device(EmulatedDisplaySystem& state, const std::string& device) {
  std::vector<std::uint32_t> targets;
  for (const auto& path : state.paths)
    if (path.source == device) targets.push_back(path.target_id);
  std::erase_if(state.paths, [&](const EmulatedPath& p) { return p.source == device; });
  std::erase_if(state.targets, [&](const EmulatedTarget& t) {
    return std::find(targets.begin(), targets.end(), t.id) != targets.end();
  });
  std::erase_if(state.devices, [&](const EmulatedDevice& d) { return d.device == device; });
}

void set_path_active(EmulatedDisplaySystem& state, const std::string& device, bool active) {
  for (auto& path : state.paths)
    if (path.source == device) path.active = active;
}

// Xlib keeps the screen's size (millimetres included) as it last heard of it: the changes other
// clients made since reach it as events, read here before the size is used.
void catch_up_screen_size(Display* d) {
  XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    XRRUpdateConfiguration(&event);
  }
}

// The CRTCs that show no output: where an output without one may be lit.
std::vector<RRCrtc> idle_crtcs(Display* d, XRRScreenResources* res) {
  std::vector<RRCrtc> idle;
  for (int c = 0; c < res->ncrtc; ++c) {
    if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, res->crtcs[c])) {
      if (crtc->noutput == 0) idle.push_back(res->crtcs[c]);
      XRRFreeCrtcInfo(crtc);
    }
  }
  return idle;
}

// A virtual display from before it had an output of its own was a RandR monitor that nothing
// scans: the monitor and the device go, and the driver shows it again on an output.
void drop_unscanned_virtual_displays(DisplayTransaction& tx, Display* d, Window root) {
  auto& state = tx.state;
  std::vector<std::string> stale;
  for (const auto& device : state.devices)
    if (device.from_virtual_driver && device.x_output.empty()) stale.push_back(device.device);
  if (!stale.empty()) {
    Atom old_monitor = XInternAtom(d, "LARKSPOOL-VIRTUAL", True);
    if (old_monitor != None) XRRDeleteMonitor(d, root, old_monitor);
    XSync(d, False);
  }
  for (const auto& device : stale) {
    remove_device(state, device);
    state.virtual_driver.shown = false;
    tx.note(fmt::format("pantalla virtual sin salida X retirada: {}", device));
    tx.x_screen_stale = true;
  }
}

// What a lit CRTC shows: its mode and where. None when it shows nothing.
struct CrtcShown {
  EmulatedMode mode;
  std::int32_t x = 0, y = 0;
};

std::optional<CrtcShown> crtc_shown(Display* d, XRRScreenResources* res, RRCrtc crtc) {
  if (crtc == None) return std::nullopt;
  std::optional<CrtcShown> shown;
  if (XRRCrtcInfo* info = XRRGetCrtcInfo(d, res, crtc)) {
    if (const auto* mode = info->mode != None ? find_mode_info(res, info->mode) : nullptr)
      shown = CrtcShown{EmulatedMode{mode->width, mode->height, mode_refresh(*mode), 32}, info->x, info->y};
    XRRFreeCrtcInfo(info);
  }
  return shown;
}

// What one pull reads once for every output.
struct OutputScan {
  Display* d = nullptr;
  XRRScreenResources* res = nullptr;
  RROutput primary = None;
  std::vector<RRCrtc> idle;
  std::string kept;  // the output kept for the virtual display
  std::vector<std::string> seen;
};

// The virtual display's output is never one of the PC's displays, lit or not.
void read_virtual_output(DisplayTransaction& tx, OutputScan& scan, const XRROutputInfo& info, RROutput output,
                         const std::string& name) {
  EmulatedDevice* device = virtual_device_on(tx.state, name);
  if (device == nullptr) {
    tx.x_virtual_stray = tx.x_virtual_stray || info.crtc != None;
    return;
  }
  auto shown = crtc_shown(scan.d, scan.res, info.crtc);
  if (shown) {
    // Its modes are the driver's list, each at 60 Hz: a mode made from a timing keeps that.
    if (device->current.width != shown->mode.width || device->current.height != shown->mode.height)
      device->current = shown->mode;
    device->x = shown->x;
    device->y = shown->y;
  }
  bool attached = shown.has_value();
  device->attached = attached;
  if (scan.primary != None) device->primary = attached && output == scan.primary;
  set_path_active(tx.state, device->device, attached);
  scan.seen.push_back(name);
}

// The PC's display on that output, added with a free device name and a target of its own when new.
EmulatedDevice& own_device_on(EmulatedDisplaySystem& state, const std::string& name, bool& is_new) {
  auto found = std::find_if(state.devices.begin(), state.devices.end(), [&](const EmulatedDevice& dev) {
    return dev.x_output == name && !dev.from_virtual_driver;
  });
  is_new = found == state.devices.end();
  if (!is_new) return *found;
  EmulatedDevice device;
  device.device = fmt::format("\\\\.\\DISPLAY{}", free_device_number(state));
  device.device_string = name;
  device.x_output = name;
  std::uint32_t target_id = 1;
  for (const auto& target : state.targets) target_id = std::max(target_id, target.id + 1);
  state.targets.push_back({target_id, name, EmulatedHdr{}});
  state.paths.push_back({device.device, target_id, false, true});
  state.devices.push_back(std::move(device));
  return state.devices.back();
}

// The output's modes, each size and refresh once.
std::vector<EmulatedMode> output_modes(XRRScreenResources* res, const XRROutputInfo& info) {
  std::vector<EmulatedMode> modes;
  for (int m = 0; m < info.nmode; ++m) {
    if (const auto* mode = find_mode_info(res, info.modes[m])) {
      EmulatedMode one{mode->width, mode->height, mode_refresh(*mode), 32};
      if (std::find(modes.begin(), modes.end(), one) == modes.end()) modes.push_back(one);
    }
  }
  return modes;
}

void read_own_output(EmulatedDisplaySystem& state, OutputScan& scan, const XRROutputInfo& info, RROutput output,
                     const std::string& name) {
  scan.seen.push_back(name);
  bool is_new = false;
  auto& device = own_device_on(state, name, is_new);
  device.modes = output_modes(scan.res, info);
  bool attached = false;
  bool moved_outside = false;
  if (auto shown = crtc_shown(scan.d, scan.res, info.crtc)) {
    attached = true;
    moved_outside = !device.attached || !(device.current == shown->mode);
    device.current = shown->mode;
    device.x = shown->x;
    device.y = shown->y;
  }
  // The kept mode is the output's mode when first seen, and whatever mode someone else (the
  // desktop's own settings) gives it later: only what this program changed goes back.
  if (is_new)
    device.registry = attached ? device.current : (device.modes.empty() ? EmulatedMode{} : device.modes.front());
  else if (attached && moved_outside)
    device.registry = device.current;
  device.attached = attached;
  if (scan.primary != None) device.primary = attached && output == scan.primary;
  set_path_active(state, device.device, attached);
}

void read_output(DisplayTransaction& tx, OutputScan& scan, RROutput output) {
  XRROutputInfo* info = XRRGetOutputInfo(scan.d, scan.res, output);
  if (info == nullptr) return;
  bool has_crtc = info->crtc != None;
  std::string name(info->name, static_cast<std::size_t>(info->nameLen));
  // The kept output stays free for the virtual display whatever it says of a monitor since: a
  // driver may call an output connected once it was lit (the dummy driver does).
  bool free = (info->connection != RR_Connected || name == scan.kept) && !has_crtc &&
              std::any_of(info->crtcs, info->crtcs + info->ncrtc, [&](RRCrtc c) {
                return std::find(scan.idle.begin(), scan.idle.end(), c) != scan.idle.end();
              });
  if (free) tx.x_free_outputs.push_back(name);
  if (!scan.kept.empty() && name == scan.kept)
    read_virtual_output(tx, scan, *info, output, name);
  else if (info->connection == RR_Connected || has_crtc)
    read_own_output(tx.state, scan, *info, output, name);
  XRRFreeOutputInfo(info);
}

// The displays whose outputs the pull did not see: the PC's gone, the virtual display detached.
void drop_unseen_outputs(DisplayTransaction& tx, const OutputScan& scan) {
  auto& state = tx.state;
  std::vector<std::string> gone;
  for (auto& device : state.devices) {
    if (device.x_output.empty() || std::find(scan.seen.begin(), scan.seen.end(), device.x_output) != scan.seen.end())
      continue;
    // The virtual display whose output is dark is detached, not gone: the driver still has it.
    if (device.from_virtual_driver) {
      device.attached = false;
      device.primary = false;
      set_path_active(state, device.device, false);
    } else {
      gone.push_back(device.device);
    }
  }
  // Modes made for the virtual display that it no longer shows are left to remove.
  const EmulatedDevice* shown = scan.kept.empty() ? nullptr : virtual_device_on(state, scan.kept);
  for (const auto& mode : state.virtual_driver.x_added_modes)
    if (shown == nullptr || !shown->attached || mode != virtual_mode_name(shown->current.width, shown->current.height))
      tx.x_virtual_stray = true;
  for (const auto& device : gone) {
    remove_device(state, device);
    tx.note(fmt::format("salida X desaparecida: {}", device));
  }
}

// An X desktop without a primary output has its first output serve as one.
void first_output_as_primary(EmulatedDisplaySystem& state) {
  bool first = true;
  for (auto& device : state.devices) {
    if (device.x_output.empty()) continue;
    device.primary = device.attached && first;
    if (device.attached) first = false;
  }
}

// The outputs into the state. False when the server cannot be read.
bool pull(DisplayTransaction& tx, Display* d) {
  auto& state = tx.state;
  auto before = emulated_displays_text(state);
  catch_up_screen_size(d);
  Window root = DefaultRootWindow(d);
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);
  if (res == nullptr) return false;
  OutputScan scan{d, res, XRRGetOutputPrimary(d, root), idle_crtcs(d, res), state.virtual_driver.x_output, {}};
  tx.x_free_outputs.clear();
  tx.x_virtual_stray = false;
  drop_unscanned_virtual_displays(tx, d, root);
  for (int o = 0; o < res->noutput; ++o) read_output(tx, scan, res->outputs[o]);
  XRRFreeScreenResources(res);
  scan.res = nullptr;
  drop_unseen_outputs(tx, scan);
  if (scan.primary == None) first_output_as_primary(state);
  for (auto& target : state.targets) target.hdr = EmulatedHdr{};
  if (emulated_displays_text(state) != before) tx.touch();
  return true;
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

// Millimetres for a size in pixels at the screen's dots per inch at rest.
std::uint32_t millimetres(std::uint32_t pixels, std::uint32_t rest_pixels, std::uint32_t rest_mm) {
  if (rest_pixels == 0 || rest_mm == 0)
    return std::max(1u, static_cast<std::uint32_t>(std::lround(pixels * 25.4 / 96.0)));
  return std::max(1u, static_cast<std::uint32_t>(std::lround(double(pixels) * rest_mm / rest_pixels)));
}

// The output the layout makes primary; empty when none.
std::string primary_key(const std::vector<Placed>& layout) {
  for (const auto& placed : layout)
    if (placed.primary) return placed.key;
  return {};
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

// The state's layout onto the server; the state's positions become the server's (the desktop's
// top-left corner at 0, 0: X has no negative positions). False when the server would not take it.
bool push(EmulatedDisplaySystem& state, XConnection& connection, const std::string& primary_before, bool& touched) {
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

}  // namespace

class XPass {
 public:
  std::unique_lock<std::mutex> lock;
  XConnection* connection = nullptr;
  std::vector<Placed> seen;
  EmulatedDisplaySystem before;  // what the server showed, to go back to when it refuses part of a change
};

void XPassDeleter::operator()(XPass* pass) const { delete pass; }

std::unique_ptr<XPass, XPassDeleter> begin_x_pass(DisplayTransaction& tx) {
  std::unique_lock lock(x_mutex);
  last_choice = decide(tx.state);
  if (last_choice.backend != DisplayBackend::XRandr) return nullptr;
  auto* connection = connection_for(last_choice.x_display);
  // A server that went away (and one that came back on the same display) shows at the first request.
  if (connection != nullptr && (!pull(tx, connection->get()) || connection->lost()))
    connection = connection_for(last_choice.x_display);
  if (connection == nullptr || connection->lost() || !pull(tx, connection->get()) || connection->lost()) {
    last_choice = {DisplayBackend::Emulated, fmt::format("se perdió el display X {}", last_choice.x_display), {}};
    return nullptr;
  }
  tx.x_serves = true;
  std::unique_ptr<XPass, XPassDeleter> pass(new XPass);
  pass->seen = layout_of(tx.state);
  pass->before = tx.state;
  pass->connection = connection;
  pass->lock = std::move(lock);
  return pass;
}

bool finish_x_pass(XPass& pass, DisplayTransaction& tx) {
  for (auto& target : tx.state.targets) target.hdr = EmulatedHdr{};
  if (layout_of(tx.state) == pass.seen && !tx.x_virtual_stray && !tx.x_screen_stale) {
    auto before = emulated_displays_text(tx.state);
    to_screen_origin(tx.state);
    if (emulated_displays_text(tx.state) != before) tx.touch();
    return true;
  }
  bool touched = false;
  if (!push(tx.state, *pass.connection, primary_key(pass.seen), touched)) {
    // Whatever part was taken goes back, so the server shows what the state file still says.
    bool again = false;
    if (touched) (void)push(pass.before, *pass.connection, primary_key(layout_of(tx.state)), again);
    return false;
  }
  tx.touch();
  return true;
}

DisplayBackendChoice last_backend_choice() {
  std::lock_guard lock(x_mutex);
  return last_choice;
}

}  // namespace detail

DisplayBackendChoice display_backend() {
  detail::with_display_state([](detail::DisplayTransaction&) {});
  return detail::last_backend_choice();
}

std::string display_backend_line(const DisplayBackendChoice& choice) {
  if (choice.backend == DisplayBackend::XRandr)
    return fmt::format("pantalla: las pantallas son las salidas de X en {} por XRandR ({})", choice.x_display,
                       choice.why);
  return fmt::format("pantalla: las pantallas son las del sistema emulado ({})", choice.why);
}

std::vector<std::string> restore_kept_display_modes() {
  std::vector<std::string> restored;
  detail::with_display_state([&](detail::DisplayTransaction& tx) {
    if (!tx.x_serves) return;
    for (auto& device : tx.state.devices) {
      if (device.x_output.empty() || device.from_virtual_driver || !device.attached ||
          device.current == device.registry)
        continue;
      device.current = device.registry;
      restored.push_back(fmt::format("{} a {}×{}@{}", device.device, device.registry.width, device.registry.height,
                                     device.registry.refresh));
      tx.note(fmt::format("{} vuelve a su modo guardado", device.device));
    }
  });
  return restored;
}

std::optional<std::string> virtual_display_unavailable() {
  std::optional<std::string> why;
  detail::with_display_state([&](detail::DisplayTransaction& tx) {
    if (!tx.x_serves || !tx.x_free_outputs.empty() || tx.x_virtual_stray) return;
    for (const auto& device : tx.state.devices)
      if (device.from_virtual_driver) return;
    why = std::string(no_x_output_for_virtual_display);
  });
  return why;
}

XDisplayLayout x_display_layout() {
  XDisplayLayout layout;
  detail::with_display_state([&](detail::DisplayTransaction& tx) {
    if (!tx.x_serves) return;
    for (const auto& device : tx.state.devices) {
      if (!device.attached || device.x_output.empty()) continue;
      layout.regions.push_back({device.device, device.x_output, device.x, device.y, device.current.width,
                                device.current.height, device.primary});
    }
  });
  if (!layout.regions.empty()) layout.x_display = detail::last_backend_choice().x_display;
  std::stable_sort(layout.regions.begin(), layout.regions.end(),
                   [](const DisplayRegion& a, const DisplayRegion& b) { return a.primary && !b.primary; });
  return layout;
}

}  // namespace larkspool::platform
