// The attachment's rumble executor: the page's level and pattern commands and the server's
// vibration requests, one at a time, with bursts of level changes collapsed to their newest.
#pragma once

#include <asio/awaitable.hpp>

#include "client-vh/attachment/haptics/gip_rumble.h"
#include "client-vh/attachment/haptics/server_haptic.h"
#include "client-vh/context/haptic_command.h"
#include "core/async/channel.h"

namespace larkspool::client_vh {

using HapticRequestSender = core::MpscSender<HapticRequest>;
using HapticRequestReceiver = core::MpscReceiver<HapticRequest>;
using HapticCommandReceiver = core::MpscReceiver<HapticCommand>;

// Ends when every sender of the command channel is gone (or when cancelled).
asio::awaitable<void> haptics_executor_task(HapticCommandReceiver commands, HapticRequestReceiver requests,
                                            CompletionReceiver completions, HapticLinks links);

}  // namespace larkspool::client_vh
