// How long the pad's reports take from the phone to the PC: the clock offset between the two,
// estimated from round-trip probes, turns the server's send times into one-way trip times, and
// every second the last 5 s of them become statistics for the server and the page.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/link/byte_stream.h"
#include "core/async/awaiting_clock.h"
#include "core/locked.h"
#include "core/result.h"

namespace larkspool::client_vh {

struct SharedLinkWriter;

constexpr std::uint64_t latency_window_us = 5'000'000;
constexpr std::uint64_t clock_estimate_lifetime_us = 60'000'000;
constexpr std::size_t max_pending_arrivals = 16;
constexpr std::uint8_t clock_echo_type = 0x44;
constexpr std::uint8_t latency_stats_type = 0x45;
constexpr std::uint8_t send_time_type = 0x46;

struct ClockEstimate {
  std::uint64_t taken_at_us = 0;
  std::uint64_t rtt_us = 0;
  std::int64_t offset_us = 0;  // PC clock minus server clock
};

struct PendingArrival {
  std::uint64_t key = 0;  // the completion's correlation id
  std::uint64_t arrival_us = 0;
};

struct LatencySample {
  std::uint64_t time_us = 0;
  std::uint32_t latency_us = 0;
};

// One per attachment, shared by the pump and the latency task under one short lock.
struct ClockState {
  std::optional<ClockEstimate> estimate;
  std::deque<PendingArrival> pending;  // oldest first, at most 16
  std::deque<LatencySample> samples;   // oldest first, the last 5 s
  std::uint32_t delivered = 0;         // completions noted since the last statistics pass
};

using SharedClockState = core::Locked<ClockState>;

struct LatencyStats {
  std::uint16_t sample_count = 0;
  std::uint32_t median_us = 0;
  std::uint32_t p95_us = 0;
  std::uint32_t max_us = 0;
  std::uint32_t rtt_min_us = 0;
  std::int64_t offset_us = 0;
  std::uint32_t delivered = 0;

  bool operator==(const LatencyStats&) const = default;
};

// Times are PC microseconds on the link clock (client_vh::link_clock_us), passed in so that tests
// choose them.
void clock_offset_sample(ClockState& state, std::uint64_t echoed_pc_us, std::uint64_t server_us, std::uint64_t now_us);
void record_latency_sample(ClockState& state, std::uint64_t key, std::uint64_t server_send_us, std::uint64_t now_us);
void note_completion_arrival(ClockState& state, std::uint64_t key, std::uint64_t now_us);
// The statistics of the last 5 s; none without an estimate or without a recent sample.
// `delivered` is taken (reset to 0) whenever an estimate exists.
std::optional<LatencyStats> latency_statistics_pass(ClockState& state, std::uint64_t now_us);

// The 65-byte 0x45 message.
Bytes build_latency_report(std::uint32_t device_id, const LatencyStats& stats);
// {"medianUs":..,"p95Us":..,"maxUs":..,"rttMinUs":..,"samples":..,"windowMs":5000}
std::string latency_event_json(const LatencyStats& stats);

struct LatencyTaskOptions {
  std::shared_ptr<core::AwaitingClock> clock = core::steady_awaiting_clock();
  std::function<std::uint64_t()> now_us;  // empty: client_vh::link_clock_us
};

// What the statistics task uses of the bridge: the page's events and whether its window shows.
struct LatencyTaskParts : PartsOf<part::Events, part::WindowShown> {
  using PartsOf::PartsOf;
};

// Probes, then a statistics pass every second, until a link write fails (its error) or the task
// is cancelled. The "latency" event goes to the page while its window shows.
asio::awaitable<core::Result<void>> latency_stats_task(std::shared_ptr<SharedLinkWriter> writer,
                                                       std::shared_ptr<SharedClockState> clock_state,
                                                       LatencyTaskParts page, std::uint32_t device_id,
                                                       LatencyTaskOptions options = {});

}  // namespace larkspool::client_vh
