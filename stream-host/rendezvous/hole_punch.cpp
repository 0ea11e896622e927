// UDP hole punching.
#include "stream-host/rendezvous/hole_punch.h"

#include <fmt/format.h>

#include "stream-host/rendezvous/ip_text.h"
#include "stream-host/rendezvous/rendezvous_limits.h"

namespace larkspool::stream_host {

// Sends small probes on a fixed time grid and reports how many were handed over. The run's entry
// in the ledger, made by the caller beforehand, is taken out by a local guard, so it goes
// whichever way the coroutine ends. candidates is the coroutine's own copy, which the guard can
// refer to across the waits. The counts tell what was sent, not whether a path opened.
asio::awaitable<PunchCounts> punch_holes(std::vector<Candidate> candidates, std::string summary, StatusCallback status,
                                         MediaSockets sockets, std::shared_ptr<core::AwaitingClock> clock,
                                         std::shared_ptr<PunchLedger> ledger) {
  struct Release {
    std::shared_ptr<PunchLedger> ledger;
    const std::vector<Candidate>& candidates;
    ~Release() {
      if (!ledger) return;
      std::lock_guard lock(ledger->mutex);
      --ledger->running;
      for (const auto& candidate : candidates) {
        if (auto address = parse_ip_text(candidate.ip)) ledger->busy.erase(*address);
      }
    }
  } release{std::move(ledger), candidates};
  (*status)(RemoteStatus::log(fmt::format(
      "fuera de casa: perforando hacia {} (cada {} ms durante {} s, desde los sockets de vídeo, control y audio)",
      summary, punch_period.count(), punch_duration.count())));
  PunchCounts counts;
  auto deadline = clock->now() + punch_duration;
  auto tick = clock->now();
  // The time is tested before the wait, so a tick at the deadline itself still sends: with prompt
  // ticks, 0, 200 and so on to 5000 ms make 26 rounds.
  while (clock->now() < deadline) {
    co_await clock->sleep_until(tick);
    // A late tick comes at once; the next stays on the 200 ms grid.
    tick += punch_period;
    ++counts.rounds;
    for (const auto& candidate : candidates) {
      auto address = parse_ip_text(candidate.ip);
      if (!address) continue;
      const std::uint16_t ports[3] = {candidate.video, candidate.control, candidate.audio};
      for (std::size_t i = 0; i < 3; ++i) {
        asio::error_code ec;
        sockets[i]->send_to(asio::buffer(punch_probe.data(), punch_probe.size()),
                            asio::ip::udp::endpoint(*address, ports[i]), 0, ec);
        // A failed send is left out of the count and does not end the run.
        if (!ec) ++counts.packets;
      }
    }
  }
  (*status)(RemoteStatus::log(
      fmt::format("fuera de casa: perforación terminada ({} rondas, {} paquetes). Si el móvil no aparece a partir de "
                  "aquí, el camino no se abrió",
                  counts.rounds, counts.packets)));
  co_return counts;
}

}  // namespace larkspool::stream_host
