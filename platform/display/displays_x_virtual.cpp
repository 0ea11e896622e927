// The virtual display's output on X: modes made from the CVT timing, added and removed again.
#include "platform/display/detail/x_virtual_output.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/display/detail/cvt_timing.h"

namespace larkspool::platform::detail {

// The pointer reaches into res and dies with it; an id the list does not hold gives nullptr.
const XRRModeInfo* find_mode_info(const XRRScreenResources* res, RRMode id) {
  for (int i = 0; i < res->nmode; ++i)
    if (res->modes[i].id == id) return &res->modes[i];
  return nullptr;
}

// On a match the caller owns *info_out and must free it with XRRFreeOutputInfo. On None it is left
// unwritten, so callers start it at nullptr.
RROutput output_named(Display* d, XRRScreenResources* res, const std::string& name, XRROutputInfo** info_out) {
  for (int o = 0; o < res->noutput; ++o) {
    XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[o]);
    if (info == nullptr) continue;
    if (std::string(info->name, static_cast<std::size_t>(info->nameLen)) == name) {
      *info_out = info;
      return res->outputs[o];
    }
    XRRFreeOutputInfo(info);
  }
  return None;
}

// The name is how a mode is recognised later, both for reuse and for removal: 1920 by 1080 gives
// "larkspool-1920x1080". The refresh is not part of it.
std::string virtual_mode_name(std::uint32_t width, std::uint32_t height) {
  return fmt::format("larkspool-{}x{}", width, height);
}

EmulatedDevice* virtual_device_on(EmulatedDisplaySystem& state, const std::string& output) {
  for (auto& device : state.devices)
    if (device.from_virtual_driver && device.x_output == output) return &device;
  return nullptr;
}

// Tries the modes the output already lists, then one of that name elsewhere on the server, and
// only then creates one. Size alone decides; wanted.refresh is not looked at. None means the
// server reported an error.
RRMode virtual_output_mode(EmulatedDisplaySystem& state, XConnection& connection, XRRScreenResources* res,
                           RROutput output, XRROutputInfo* info, const EmulatedMode& wanted) {
  Display* d = connection.get();
  for (int m = 0; m < info->nmode; ++m) {
    const auto* one = find_mode_info(res, info->modes[m]);
    if (one != nullptr && one->width == wanted.width && one->height == wanted.height) return one->id;
  }
  std::string name = virtual_mode_name(wanted.width, wanted.height);
  RRMode mode = None;
  // A mode can exist on the server without being attached to this output, and creating a second
  // one under the same name would be refused.
  for (int i = 0; i < res->nmode && mode == None; ++i)
    if (std::string_view(res->modes[i].name, res->modes[i].nameLength) == name) mode = res->modes[i].id;
  if (mode == None) {
    auto timing = cvt_timing(wanted.width, wanted.height, 60);
    XRRModeInfo made{};
    made.width = wanted.width;
    made.height = wanted.height;
    made.dotClock = timing.clock_hz;
    made.hSyncStart = timing.h_sync_start;
    made.hSyncEnd = timing.h_sync_end;
    made.hTotal = timing.h_total;
    made.vSyncStart = timing.v_sync_start;
    made.vSyncEnd = timing.v_sync_end;
    made.vTotal = timing.v_total;
    made.name = name.data();
    made.nameLength = static_cast<unsigned>(name.size());
    made.modeFlags = RR_HSyncNegative | RR_VSyncPositive;
    mode = XRRCreateMode(d, DefaultRootWindow(d), &made);
    if (connection.sync_error() != 0) return None;
  }
  auto& added = state.virtual_driver.x_added_modes;
  // Listed before it is attached: if XRRAddOutputMode fails, tidy_virtual_output still knows the
  // mode and can destroy it.
  if (std::find(added.begin(), added.end(), name) == added.end()) added.push_back(name);
  XRRAddOutputMode(d, output, mode);
  if (connection.sync_error() != 0) return None;
  return mode;
}

// With switch_off the output goes dark and every added mode is up for removal; without it the mode
// of the size now shown is kept.
void tidy_virtual_output(EmulatedDisplaySystem& state, XConnection& connection, bool switch_off) {
  auto& driver = state.virtual_driver;
  if (driver.x_output.empty()) return;
  Display* d = connection.get();
  // Fetched anew, since a list read earlier in the pass lacks modes created after it.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d));
  if (res == nullptr) return;
  XRROutputInfo* info = nullptr;
  RROutput output = output_named(d, res, driver.x_output, &info);
  const EmulatedDevice* shown = virtual_device_on(state, driver.x_output);
  // After a change from 1920x1080 to 1280x720, in_use is "larkspool-1280x720", so the larger mode
  // is removed and the smaller stays.
  std::string in_use = shown != nullptr && shown->attached && !switch_off
                           ? virtual_mode_name(shown->current.width, shown->current.height)
                           : std::string();
  // Dark before the removal below, because the server refuses to delete a mode that a CRTC is
  // showing.
  if (output != None && switch_off && info->crtc != None)
    (void)XRRSetCrtcConfig(d, res, info->crtc, CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0);
  connection.take_error();
  std::vector<std::string> left;
  for (const auto& name : driver.x_added_modes) {
    if (name == in_use) {
      left.push_back(name);
      continue;
    }
    // A name the server no longer has matches nothing here, so no request is made and it drops off
    // the list.
    for (int i = 0; i < res->nmode; ++i) {
      if (std::string_view(res->modes[i].name, res->modes[i].nameLength) != name) continue;
      // Detached first: a mode still attached to an output cannot be destroyed.
      if (output != None) XRRDeleteOutputMode(d, output, res->modes[i].id);
      XRRDestroyMode(d, res->modes[i].id);
    }
    // A mode something else still uses stays on the list, to be removed on a later pass.
    if (connection.sync_error() != 0) left.push_back(name);
  }
  driver.x_added_modes = std::move(left);
  if (info != nullptr) XRRFreeOutputInfo(info);
  XRRFreeScreenResources(res);
}

}  // namespace larkspool::platform::detail
