// UDP hole punching: short probes from the host's three media sockets toward a calling phone's
// candidates, so the devices on the path let the phone's datagrams in.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "stream-host/rendezvous/remote_status.h"
#include "core/async/awaiting_clock.h"
#include "stream-host/rendezvous/rendezvous_message.h"
#include "stream-host/state/host_shared.h"

namespace larkspool::stream_host {

constexpr std::string_view punch_probe = "LSPUNCH1";

struct PunchCounts {
  std::uint32_t rounds = 0;
  std::uint32_t packets = 0;
};

// Rounds every 200 ms for 5 s, each sending video, control and audio probes to every candidate
// whose ip parses; logs a start line and an end line. `running` is released when it ends.
asio::awaitable<PunchCounts> punch_holes(std::vector<Candidate> candidates, std::string summary, StatusCallback status,
                                         MediaSockets sockets, std::shared_ptr<core::AwaitingClock> clock,
                                         std::shared_ptr<std::atomic<int>> running);

}  // namespace larkspool::stream_host
