// The vibration panel shared by the page and the phone: the attachment's settings (motor, mode,
// availability, the way rumble goes, the pad-as-mouse mode), mirrored to the phone as notes, and
// the phone's remote-control actions carried out here (patterns on the real pad included).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "client-vh/attachment/haptics/gip_rumble.h"
#include "client-vh/context/phone_notes_item.h"

namespace larkspool::client_vh {

// The value of the first "key=value" piece (';'-separated, both sides trimmed) whose key is `key`.
std::optional<std::string> settings_value_lookup(std::string_view text, std::string_view key);

struct VibrationSettings {
  std::string motor = "lm";
  std::string mode = "off";
  bool available = true;
  std::string via = "bridge";
  bool pad_mouse = false;
};
// vibration.motor=lm;vibration.mode=off;vibration.available=1;vibration.via=bridge;pad.mouse=0
std::string settings_line(const VibrationSettings& settings);

// Ends when every sender of the phone-notes channel is gone (or when cancelled).
asio::awaitable<void> vibration_control_task(core::MpscReceiver<PhoneNotesItem> items, CompletionReceiver completions,
                                             HapticLinks links);

}  // namespace larkspool::client_vh
