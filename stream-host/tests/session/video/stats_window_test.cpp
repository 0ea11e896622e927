// The statistics window: its 3-second roll-over, the send gaps, the first-seconds line and what a
// sent frame adds to the stream's counters.
#include "stream-host/session/video/stats_window.h"

#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point run_start{100s};
constexpr std::chrono::nanoseconds slot = 20ms;

SentFrame frame_at(Clock::time_point at, std::uint64_t bytes = 1000, bool key = false) {
  SentFrame f;
  f.sent_at = at;
  f.encode_us = 3000;
  f.send_us = 500;
  f.bytes = bytes;
  f.key = key;
  f.tally.bytes_sent = bytes + 100;
  return f;
}

TEST(VideoStatsWindow, GapsTable) {
  struct Case {
    std::chrono::microseconds gap;
    bool late;
  } cases[] = {{20ms, false}, {30ms, false}, {30'001us, true}, {0us, false}, {200ms, true}};
  VideoStatsWindow stats;
  stats.start(run_start);
  auto at = run_start;
  EXPECT_EQ(stats.sent(frame_at(at), slot), std::nullopt);  // the run's first frame has no gap
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    at += c.gap;
    auto gap = stats.sent(frame_at(at), slot);
    ASSERT_TRUE(gap);
    EXPECT_EQ(gap->us, std::uint32_t(c.gap.count()));
    EXPECT_EQ(gap->late, c.late);
  }
  EXPECT_EQ(stats.window().late_gaps, 2u);
  EXPECT_EQ(stats.window().largest_gap, 200ms);
  EXPECT_EQ(stats.window().frames, 6u);
}

TEST(VideoStatsWindow, RollsOverEveryThreeSeconds) {
  VideoStatsWindow stats;
  stats.start(run_start);
  StatsTotals totals{50, 15308, 3000, 10, 20, 0, 0};
  std::vector<std::string> lines;
  auto at = run_start;
  // 50 frames a second for 7 s, one held-back request and a key frame in the first window.
  for (int n = 0; n < 350; ++n) {
    at += slot;
    if (n == 3) stats.held_back();
    stats.sent(frame_at(at, 2500, n == 0), slot);
    if (auto rolled = stats.roll(at, totals)) {
      lines.push_back(rolled->first);
      EXPECT_EQ(stats.window().frames, 0u);  // the next window starts empty, at this frame
      EXPECT_EQ(stats.window().start, at);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("vídeo: 50.0 fps reales (pedidos 50) · hueco máx 20.0 ms (ideal 20.0, 0 por encima", 0), 0u)
      << lines[0];
  EXPECT_NE(lines[0].find("1.0 Mb/s efectivos (pedidos 15.308) · 1 IDR (1 peticiones frenadas)"), std::string::npos)
      << lines[0];
  // The second window has neither: its figures began again.
  EXPECT_NE(lines[1].find(" · 0 IDR · encode 3 ms"), std::string::npos) << lines[1];
  EXPECT_EQ(stats.window().frames, 50u);
}

TEST(VideoStatsWindow, TheFirstSecondsLineComesOnce) {
  VideoStatsWindow stats;
  stats.start(run_start);
  std::vector<std::string> lines;
  for (std::uint32_t index = 1; index <= 200; ++index) {
    char letter = index == 1 ? 'I' : index == 80 ? 'R' : 'P';
    if (auto line = stats.first_seconds(index, letter, run_start + 20ms * (index - 1))) lines.push_back(*line);
  }
  EXPECT_FALSE(stats.collecting_first_seconds());
  ASSERT_EQ(lines.size(), 1u);
  // Frame 151 is the first at 3 s; it is the line's last.
  EXPECT_EQ(lines[0],
            "vídeo, primeros 3 s (151 fotogramas) — I clave · R recuperación · r P en ola de refresco · P normal: 1:I "
            "2-79:P 80:R 81-151:P");
}

TEST(CountSentFrame, TheStreamCounters) {
  stream_contract::StreamShared shared(20000, 60);
  auto frame = frame_at(run_start, 1000, true);
  frame.tally.dropped = 2;
  // Sent at the run's start: the first frame's time is still at least 1 ms, so never "not yet".
  count_sent_frame(shared.counters, frame, std::nullopt, run_start);
  count_sent_frame(shared.counters, frame_at(run_start + 25ms), SendGap{25'000, false}, run_start);
  count_sent_frame(shared.counters, frame_at(run_start + 60ms), SendGap{35'000, true}, run_start);
  EXPECT_EQ(shared.counters.first_frame_sent_ms.load(), 1u);
  EXPECT_EQ(shared.counters.frames_sent_total.load(), 3u);
  EXPECT_EQ(shared.counters.key_frames_sent.load(), 1u);
  EXPECT_EQ(shared.counters.bytes_sent_total.load(), 3300u);
  EXPECT_EQ(shared.counters.datagrams_dropped.load(), 2u);
  auto second = stream_contract::take_second_figures(shared.counters);
  EXPECT_EQ(second.frames_sent, 3u);
  EXPECT_EQ(second.frames_encoded, 3u);
  EXPECT_EQ(second.frames_timed, 2u);
  EXPECT_EQ(second.gap_min_us, 25'000u);
  EXPECT_EQ(second.gap_max_us, 35'000u);
  EXPECT_EQ(second.gap_sum_us, 60'000u);
  EXPECT_EQ(second.late_gaps, 1u);
  EXPECT_EQ(second.payload_bytes, 3000u);
  EXPECT_EQ(second.sent_bytes, 3300u);
  EXPECT_EQ(second.encode_sum_us, 9000u);
  EXPECT_EQ(stream_contract::take_second_figures(shared.counters).frames_sent, 0u);
}

}  // namespace
}  // namespace larkspool::stream_host
