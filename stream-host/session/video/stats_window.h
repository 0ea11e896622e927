// The frame loop's figures: the window it logs every 3 s, the line of the run's first 3 s, and what
// each sent frame adds to the stream's per-second counters.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream-contract/stream_shared.h"
#include "stream-host/media/datagram_sender.h"

namespace larkspool::stream_host {

inline constexpr std::chrono::seconds stats_every{3};

// The figures of one window.
struct StatsWindow {
  std::chrono::steady_clock::time_point start{};
  std::uint64_t frames = 0, bytes = 0, key_frames = 0, held_back = 0, late_gaps = 0;
  std::chrono::nanoseconds largest_gap{0};
  std::uint32_t capture_us = 0, encode_us = 0, packetize_us = 0, send_us = 0, iteration_us = 0;
};
struct StatsTotals {
  std::uint32_t applied_fps = 0;
  std::uint32_t encoder_kbps = 0;
  std::uint64_t last_encode_us = 0;
  std::uint64_t new_images = 0, repeated = 0, cursor_only = 0, screen_snapshots = 0;
};
// The two lines of a window `elapsed` long.
std::pair<std::string, std::string> stats_lines(const StatsWindow& window, std::chrono::nanoseconds elapsed,
                                                const StatsTotals& totals);
// The first-3-seconds line from (frame index, letter) entries.
std::string first_seconds_line(const std::vector<std::pair<std::uint32_t, char>>& entries);

// One frame that went out, its stages in microseconds.
struct SentFrame {
  std::chrono::steady_clock::time_point sent_at{};
  std::uint32_t encode_us = 0, packetize_us = 0, send_us = 0, iteration_us = 0;
  std::uint64_t bytes = 0;  // the encoded frame
  bool key = false;
  SendTally tally;  // what its datagrams came to
};

// The time between the ends of two frames' sends.
struct SendGap {
  std::uint32_t us = 0;
  bool late = false;  // over one and a half frame intervals
};

class VideoStatsWindow {
 public:
  // The run and the first window start at `at`.
  void start(std::chrono::steady_clock::time_point at);
  // A key-frame request held back by the spacing.
  void held_back() { ++window_.held_back; }
  // The worst capture and encode times count for every picture encoded or tried.
  void captured(std::uint32_t us) { keep_max(window_.capture_us, us); }
  void encoded(std::uint32_t us) { keep_max(window_.encode_us, us); }
  // A frame that went out; its gap since the last one (none for the run's first).
  std::optional<SendGap> sent(const SentFrame& frame, std::chrono::nanoseconds interval);
  // The two lines once the window is 3 s old at `now`; the next window starts at `now`.
  std::optional<std::pair<std::string, std::string>> roll(std::chrono::steady_clock::time_point now,
                                                          const StatsTotals& totals);
  // Notes a picture's letter while the run is in its first 3 s; the line once they are over.
  std::optional<std::string> first_seconds(std::uint32_t frame_index, char letter,
                                           std::chrono::steady_clock::time_point now);
  bool collecting_first_seconds() const { return collecting_; }

  const StatsWindow& window() const { return window_; }

 private:
  static void keep_max(std::uint32_t& slot, std::uint32_t value) { slot = std::max(slot, value); }

  StatsWindow window_;
  std::chrono::steady_clock::time_point run_started_at_{};
  std::optional<std::chrono::steady_clock::time_point> previous_send_end_;
  std::vector<std::pair<std::uint32_t, char>> first_seconds_;
  bool collecting_ = true;
};

// Adds a sent frame (and its gap) to the stream's per-second figures, which the control channel
// takes, and to its totals; the first frame of the stream also sets its time since `run_started_at`.
void count_sent_frame(stream_contract::StreamCounters& counters, const SentFrame& frame,
                      const std::optional<SendGap>& gap, std::chrono::steady_clock::time_point run_started_at);

}  // namespace larkspool::stream_host
