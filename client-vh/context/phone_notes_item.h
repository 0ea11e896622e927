// One item of the phone-notes channel that the attachment's vibration control reads: a state text
// of the PC side (the page's panel, the pad-as-mouse mode ...) or a remote-control action that the
// phone started.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/async/channel.h"

namespace larkspool::client_vh {

// key=value pieces separated by ';'.
struct UiStateText {
  std::string text;
};

// From the server's 0x47: key=value pieces and the action id its answers repeat.
struct PhoneActionItem {
  std::string text;
  std::uint32_t action_id = 0;
};

using PhoneNotesItem = std::variant<UiStateText, PhoneActionItem>;
using PhoneNotesSender = core::MpscSender<PhoneNotesItem>;

}  // namespace larkspool::client_vh
