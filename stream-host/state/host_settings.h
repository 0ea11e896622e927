// Which of the user's settings are the streaming host's, and what saving one does to a host that
// runs. The settings file only keeps them; the host alone knows what they change.
#pragma once

#include <string_view>

#include "core/settings/settings.h"
#include "stream-host/controls/host_controls.h"

namespace larkspool::stream_host {

enum class HostSettingEffect {
  NotTheHosts,  // another part of the program reads it
  OnOff,        // the host runs or not
  Live,         // reaches the running host's sessions at once
  Restart,      // applied at the host's next start
};

HostSettingEffect host_setting_effect(std::string_view key);

// Hands the running host what its Live settings say now.
void apply_live_host_settings(HostControls& running, const core::UserSettings& settings);

}  // namespace larkspool::stream_host
