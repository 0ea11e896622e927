// The streaming host's input injection task: each record of the session's input channel to the
// injector, in arrival order.
#pragma once

#include <asio/awaitable.hpp>

#include "stream-contract/input_event.h"
#include "stream-input/injector.h"

namespace larkspool::stream_input {

// Ends when the channel is closed and empty. At a ProducerEnded record and at its end it lets go
// of every key and button the session still holds, every finger and the pen. `injector` outlives it.
asio::awaitable<void> input_injection_task(stream_contract::InputEventReceiver receiver, InputInjector& injector);

}  // namespace larkspool::stream_input
