// What a saved setting does to the streaming host.
#include "client-vh/web/routes/host_setting_change.h"

#include <algorithm>
#include <string>
#include <vector>

#include "stream-host/state/host_settings.h"

namespace larkspool::client_vh {

namespace sh = stream_host;

// Acts on a saved key by the effect the host gives it: nothing, the stored on/off switch, a change
// to the running host if there is one, or a restart request. Values are stored before notify_one,
// so the woken waiter finds them.
void host_setting_changed(HostSlot& slot, std::string_view key, const core::UserSettings& settings) {
  switch (sh::host_setting_effect(key)) {
    case sh::HostSettingEffect::NotTheHosts: return;
    case sh::HostSettingEffect::OnOff:
      slot.enabled.store(settings.host_enabled);
      slot.restart.notify_one();
      return;
    case sh::HostSettingEffect::Live:
      if (auto running = running_host_controls(slot)) sh::apply_live_host_settings(*running, settings);
      return;
    case sh::HostSettingEffect::Restart: break;
  }
  // Saving the same setting twice before the restart lists its key once.
  slot.later_keys.with([&](std::vector<std::string>& keys) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
  });
  slot.restart_requested.store(true);
  slot.restart.notify_one();
}

}  // namespace larkspool::client_vh
