// The display calls on XRandR: which system serves, and the pull of each locked pass. Each pass
// reads the X display's outputs into the state (devices, targets and paths with stable
// \\.\DISPLAYn names kept in the state), and once the pass is done puts the state's layout back on
// the server when it changed (displays_x_layout.cpp). The virtual display is an output without a
// monitor, switched on with a mode of its size (made from the CVT timing when the output lacks one)
// and off again, its made modes removed. X keeps no mode of its own to return to, so the state
// keeps one: an output's mode when it was first seen, or the last one kept on purpose.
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
#include "platform/display/detail/x_layout.h"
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

std::uint32_t free_device_number(const EmulatedDisplaySystem& state) {
  std::uint32_t number = 1;
  while (std::any_of(state.devices.begin(), state.devices.end(),
                     [&](const EmulatedDevice& d) { return device_number(d.device) == number; }))
    ++number;
  return number;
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

}  // namespace

std::uint32_t mode_refresh(const XRRModeInfo& mode) {
  double total = double(mode.hTotal) * double(mode.vTotal);
  if (mode.dotClock == 0 || total == 0) return 0;
  if ((mode.modeFlags & RR_DoubleScan) != 0) total *= 2;
  if ((mode.modeFlags & RR_Interlace) != 0) total /= 2;
  return static_cast<std::uint32_t>(std::lround(double(mode.dotClock) / total));
}

void catch_up_screen_size(Display* d) {
  XRRSelectInput(d, DefaultRootWindow(d), RRScreenChangeNotifyMask);
  XSync(d, False);
  while (XPending(d) > 0) {
    XEvent event;
    XNextEvent(d, &event);
    XRRUpdateConfiguration(&event);
  }
}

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
  if (!push_layout(tx.state, *pass.connection, primary_key(pass.seen), touched)) {
    // Whatever part was taken goes back, so the server shows what the state file still says.
    bool again = false;
    if (touched) (void)push_layout(pass.before, *pass.connection, primary_key(layout_of(tx.state)), again);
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
