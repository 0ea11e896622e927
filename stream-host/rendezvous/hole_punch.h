// UDP hole punching: short probes from the host's three media sockets toward a calling phone's
// candidates, so the devices on the path let the phone's datagrams in.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>

#include <asio/awaitable.hpp>

#include "core/async/awaiting_clock.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "stream-host/rendezvous/remote_status.h"
#include "stream-host/rendezvous/rendezvous_host.h"

namespace larkspool::stream_host {

constexpr std::string_view punch_probe = "LSPUNCH1";

struct PunchCounts {
  std::uint32_t rounds = 0;
  std::uint32_t packets = 0;
};

// What the punching runs of one rendezvous client share, so that knocks cannot make the host a
// source of datagrams toward addresses they name: the runs going on, the addresses they probe (one
// run at a time per address) and when the recent runs started.
struct PunchLedger {
  std::mutex mutex;
  int running = 0;
  std::set<asio::ip::address> busy;
  std::deque<core::SteadyClock::time_point> starts;
};

// Rounds every 200 ms for 5 s, each sending video, control and audio probes to every candidate
// whose ip parses; logs a start line and an end line. The caller entered the run in `ledger` with
// the candidates' addresses; the run takes both out again when it ends.
asio::awaitable<PunchCounts> punch_holes(std::vector<Candidate> candidates, std::string summary, StatusCallback status,
                                         MediaSockets sockets, std::shared_ptr<core::AwaitingClock> clock,
                                         std::shared_ptr<PunchLedger> ledger);

}  // namespace larkspool::stream_host
