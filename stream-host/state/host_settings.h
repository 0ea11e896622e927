// Which of the user's settings are the streaming host's, and what saving one does to a host that
// runs: switched on or off, applied live, or taken at the next start (at once with no session, else
// when the session ends). The settings file only keeps them; the host alone knows what they change,
// and whatever saves a setting hands it here.
#pragma once

#include <string_view>

#include "core/settings/settings.h"
#include "stream-host/controls/host_controls.h"
#include "stream-host/controls/host_slot.h"

namespace larkspool::stream_host {

enum class HostSettingEffect {
  NotTheHosts,  // another part of the program reads it
  OnOff,        // the host runs or not
  Live,         // reaches the running host's sessions at once
  Restart,      // applied at the host's next start: at once with no session, else at its end
  ShownOnly,    // on the host's screen, read by the phone's own gamepad: the host has nothing to do
};

HostSettingEffect host_setting_effect(std::string_view key);

// Hands the running host what its Live settings say now.
void apply_live_host_settings(HostControls& running, const core::UserSettings& settings);

// A setting was saved: does to the host what the setting asks, through the slot the host's life
// reads; a setting not the host's changes nothing.
void host_setting_saved(HostSlot& slot, std::string_view key, const core::UserSettings& settings);

}  // namespace larkspool::stream_host
