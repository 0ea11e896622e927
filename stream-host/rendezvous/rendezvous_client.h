// The rendezvous client: keeps the host registered with the rendezvous server over one TCP
// connection at a time, beats every 30 s, hands each server line to the message handling and
// writes its replies and the relay channels' messages; reconnects with a growing delay.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/awaiting_clock.h"

namespace larkspool::stream_host {

struct HostShared;

struct RendezvousOptions {
  std::shared_ptr<core::AwaitingClock> clock;  // none: the steady clock
  std::function<void(std::string)> log;    // none: the program log
};

// Ends by itself only when remote access is off (after one "apagado" line); otherwise runs
// until cancelled. Must run on a strand.
asio::awaitable<void> rendezvous_client(std::shared_ptr<HostShared> shared, RendezvousOptions options = {});

}  // namespace larkspool::stream_host
