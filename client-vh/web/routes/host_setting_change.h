// What a saved setting does to the streaming host, through the slot the page reaches the host by:
// the settings routes and whatever else saves a setting hand it the key, and need no host task.
#pragma once

#include <string_view>

#include "client-vh/context/bridge_context.h"
#include "core/settings/settings.h"

namespace larkspool::client_vh {

// A setting the page saved, as the host says it acts (stream_host::host_setting_effect):
// host_enabled starts or stops the host; the input switches reach the running host's sessions at
// once; any other host setting restarts the host, at once when no session streams, else when the
// session ends (the status lists it as waiting meanwhile). A setting not the host's changes nothing.
void host_setting_changed(HostSlot& slot, std::string_view key, const core::UserSettings& settings);

}  // namespace larkspool::client_vh
