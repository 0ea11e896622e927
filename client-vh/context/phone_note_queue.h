// Notes waiting for the phone: prebuilt 0x48 messages, oldest first. The link sends them as it can;
// the login, the attachment and the interface queue them.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "core/locked.h"

namespace larkspool::client_vh {

using PhoneNoteQueue = core::Locked<std::deque<std::vector<std::uint8_t>>>;

}  // namespace larkspool::client_vh
