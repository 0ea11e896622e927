// Link latency and clock offset.
#include "client-vh/attachment/link_latency.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "client-vh/attachment/attachment_shared.h"
#include "client-vh/context/cells.h"
#include "core/little_endian.h"

namespace larkspool::client_vh {

namespace {

using namespace std::chrono_literals;
// With the spacing below, the opening burst takes about 400 ms. Several probes give
// clock_offset_sample a choice of round trips to keep the shortest from.
constexpr int start_probes = 8;
constexpr auto probe_spacing = 50ms;
constexpr auto stats_period = 1s;
constexpr int probe_every_ticks = 5;
constexpr std::uint16_t window_ms = 5000;
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// The first comparison guards the unsigned subtraction: a sample stamped after now_us would
// otherwise wrap to a huge age and be dropped. A sample exactly 5 s old is kept.
bool older_than_window(const LatencySample& sample, std::uint64_t now_us) {
  return now_us > sample.time_us && now_us - sample.time_us > latency_window_us;
}

void drop_old_samples(ClockState& state, std::uint64_t now_us) {
  while (!state.samples.empty() && older_than_window(state.samples.front(), now_us)) state.samples.pop_front();
}

// The index nearest to share/100 × (n − 1), a half rounded up (the values are never negative).
std::size_t nearest_index(std::size_t n, std::size_t share_percent) { return (share_percent * (n - 1) + 50) / 100; }

asio::awaitable<core::Result<void>> send_probe(SharedLinkWriter& writer, const std::function<std::uint64_t()>& now_us) {
  auto held = co_await writer.lock.lock();
  // The time is read after the lock is held, so waiting for other writers does not count as part
  // of the round trip.
  co_return co_await send_clock_probe(*writer.writer, now_us());
}

}  // namespace

// Takes the server's stamp as made halfway through the round trip. Sent at 1000, stamped 400 by
// the server, back at 1200: rtt is 200 and the offset 1000 + 100 - 400 = 700. A server clock that
// is ahead wraps the unsigned sum, and the cast turns it into a negative offset.
void clock_offset_sample(ClockState& state, std::uint64_t echoed_pc_us, std::uint64_t server_us, std::uint64_t now_us) {
  if (now_us < echoed_pc_us) return;  // an echo from the future
  std::uint64_t rtt = now_us - echoed_pc_us;
  auto offset = static_cast<std::int64_t>(echoed_pc_us + rtt / 2 - server_us);
  if (state.estimate) {
    const auto& kept = *state.estimate;
    // An estimate taken later than now_us counts as young, which also keeps the subtraction from
    // wrapping. A young estimate yields only to a shorter round trip; after 60 s any new one
    // replaces it, so the offset can follow clock drift.
    bool young = now_us < kept.taken_at_us || now_us - kept.taken_at_us < clock_estimate_lifetime_us;
    if (young && rtt >= kept.rtt_us) return;
  }
  state.estimate = ClockEstimate{now_us, rtt, offset};
}

// Needs both an offset estimate and an arrival noted under the same key; otherwise the send time
// is dropped. With offset 700, a send at 400 is 1100 on the PC clock, so an arrival at 1150 gives
// 50 us.
void record_latency_sample(ClockState& state, std::uint64_t key, std::uint64_t server_send_us, std::uint64_t now_us) {
  if (!state.estimate) return;
  // Searches from the newest, so a reused key finds its latest arrival. The entry stays in the
  // queue until newer arrivals push it out.
  auto match = std::find_if(state.pending.rbegin(), state.pending.rend(),
                            [&](const PendingArrival& entry) { return entry.key == key; });
  if (match == state.pending.rend()) return;
  auto latency = static_cast<std::int64_t>(match->arrival_us -
                                           (server_send_us + static_cast<std::uint64_t>(state.estimate->offset_us)));
  // An error in the estimated offset can put the arrival before the send; that counts as 0 instead
  // of wrapping to a huge latency.
  std::uint32_t clamped = latency < 0                       ? 0
                          : latency > std::int64_t{u32_max} ? u32_max
                                                            : static_cast<std::uint32_t>(latency);
  state.samples.push_back(LatencySample{now_us, clamped});
  drop_old_samples(state, now_us);
}

void note_completion_arrival(ClockState& state, std::uint64_t key, std::uint64_t now_us) {
  if (state.pending.size() >= max_pending_arrivals) state.pending.pop_front();
  state.pending.push_back(PendingArrival{key, now_us});
  // Stops at the maximum, so a long spell without a statistics pass cannot wrap the count to a
  // small number.
  if (state.delivered != u32_max) ++state.delivered;
}

std::optional<LatencyStats> latency_statistics_pass(ClockState& state, std::uint64_t now_us) {
  if (!state.estimate) return std::nullopt;
  LatencyStats stats;
  stats.offset_us = state.estimate->offset_us;
  stats.rtt_min_us = static_cast<std::uint32_t>(std::min<std::uint64_t>(state.estimate->rtt_us, u32_max));
  // Taken before the check for samples, so a pass that returns nothing also clears the count.
  stats.delivered = std::exchange(state.delivered, 0);
  drop_old_samples(state, now_us);
  // Must precede the index arithmetic and back(), which need at least one value.
  if (state.samples.empty()) return std::nullopt;
  std::vector<std::uint32_t> values;
  values.reserve(state.samples.size());
  for (const auto& sample : state.samples) values.push_back(sample.latency_us);
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  // For 20 sorted values the median is index (50 * 19 + 50) / 100 = 10 and p95 is (95 * 19 + 50) /
  // 100 = 18. A single value gives index 0 for both.
  stats.median_us = values[nearest_index(n, 50)];
  stats.p95_us = values[nearest_index(n, 95)];
  stats.max_us = values.back();
  stats.sample_count = static_cast<std::uint16_t>(std::min<std::size_t>(n, 65535));
  return stats;
}

Bytes build_latency_report(std::uint32_t device_id, const LatencyStats& stats) {
  // The fields fill the 32 bytes without gaps: two of 2 bytes, four of 4, the 8-byte offset at 20
  // and the count at 28. A change of one width moves all that follow.
  std::array<std::uint8_t, 32> payload{};
  core::put_le16(payload.data(), window_ms);
  core::put_le16(payload.data() + 2, stats.sample_count);
  core::put_le32(payload.data() + 4, stats.median_us);
  core::put_le32(payload.data() + 8, stats.p95_us);
  core::put_le32(payload.data() + 12, stats.max_us);
  core::put_le32(payload.data() + 16, stats.rtt_min_us);
  core::put_le64(payload.data() + 20, static_cast<std::uint64_t>(stats.offset_us));
  core::put_le32(payload.data() + 28, stats.delivered);
  return build_link_message(LinkMessageHeader{.type = latency_stats_type, .device_token = device_id}, payload);
}

std::string latency_event_json(const LatencyStats& stats) {
  return fmt::format(R"({{"medianUs":{},"p95Us":{},"maxUs":{},"rttMinUs":{},"samples":{},"windowMs":{}}})",
                     stats.median_us, stats.p95_us, stats.max_us, stats.rtt_min_us, stats.sample_count, window_ms);
}

asio::awaitable<core::Result<void>> latency_stats_task(std::shared_ptr<SharedLinkWriter> writer,
                                                       std::shared_ptr<SharedClockState> clock_state,
                                                       LatencyTaskParts page, std::uint32_t device_id,
                                                       LatencyTaskOptions options) {
  auto now_us = options.now_us ? options.now_us : std::function<std::uint64_t()>(client_vh::link_clock_us);
  auto& clock = *options.clock;
  for (int i = 0; i < start_probes; ++i) {
    if (auto sent = co_await send_probe(*writer, now_us); !sent) co_return sent;
    co_await clock.sleep_for(probe_spacing);
  }
  // Counting from 1 puts the first probe of this loop at the fifth tick, well after the opening
  // burst.
  for (std::uint64_t tick = 1;; ++tick) {
    co_await clock.sleep_for(stats_period);
    if (tick % probe_every_ticks == 0) {
      if (auto sent = co_await send_probe(*writer, now_us); !sent) co_return sent;
    }
    // The state's lock covers only the pass. Building and writing the report happen outside it, so
    // a slow link does not hold up whoever records arrivals.
    auto pass = clock_state->with([&](ClockState& state) { return latency_statistics_pass(state, now_us()); });
    // Either level of the optional may be empty: the outer from the locked access, the inner from
    // the statistics. Both just skip this tick.
    if (!pass || !*pass) continue;
    const LatencyStats& stats = **pass;
    const Bytes report = build_latency_report(device_id, stats);
    {
      auto held = co_await writer->lock.lock();
      if (auto sent = co_await write_wire_frame(*writer->writer, report); !sent) co_return sent;
    }
    if (page.window_shown->load(std::memory_order_relaxed))
      page.events.send(UiEvent{"latency", latency_event_json(stats)});
  }
}

}  // namespace larkspool::client_vh
