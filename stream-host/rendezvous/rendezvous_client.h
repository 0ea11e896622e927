// The rendezvous client: keeps the host registered with the rendezvous server over one TCP
// connection at a time, beats every 30 s, hands each server line to the message handling and
// writes its replies and the relay channels' messages; reconnects with a growing delay.
#pragma once

#include <string_view>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "stream-host/rendezvous/remote_status.h"

namespace larkspool::core {
class NameLookup;
}

namespace larkspool::stream_host {

struct RendezvousHost;

struct RendezvousOptions {
  std::shared_ptr<core::AwaitingClock> clock;  // none: the steady clock
  // Each report as it is made, after its line is written: what waits on the client's state
  // (registered, offline and why) watches this rather than the wording of the log.
  std::function<void(const RemoteStatus&)> observer;
  // The wait after the first failed session (doubled after each, up to `max_delay`); none: 10 s
  // and 300 s. Tests shorten them to see reconnects without long waits.
  std::optional<std::chrono::milliseconds> first_delay;
  std::optional<std::chrono::milliseconds> max_delay;
  // The server, as the program's start names it; unset, a refused loopback port: a host that is
  // not told where registers nowhere.
  RendezvousEndpoint endpoint{"127.0.0.1", 1};
  // The program's, which outlives the client; none: the client's own.
  core::NameLookup* lookup = nullptr;
};

// Ends by itself only when remote access is off (after one "apagado" line); otherwise runs
// until cancelled. Must run on a strand. Its lines go to `log` (the host start hands the host's).
asio::awaitable<void> rendezvous_client(std::shared_ptr<const RendezvousHost> host, core::Log log,
                                        RendezvousOptions options = {});

// A name under the reserved top-level domain "invalid", which no resolver ever answers: a server
// named so is never asked for, only said to be missing.
bool name_never_resolves(std::string_view host);

}  // namespace larkspool::stream_host
