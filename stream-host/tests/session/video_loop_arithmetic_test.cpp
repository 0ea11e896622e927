// The frame loop's arithmetic: intervals, missed slots, rates and frame rates, its log lines.
#include "stream-host/session/video_loop.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(VideoLoopArithmetic, Intervals) {
  // The interval is cut to whole microseconds, not rounded: 1,000,000 / 60 is 16,666.67 and gives
  // 16,666.
  EXPECT_EQ(frame_interval_for(60), 16'666us);
  EXPECT_EQ(frame_interval_for(30), 33'333us);
  // A rate of 0 counts as 1 fps, so the division never meets a zero.
  EXPECT_EQ(frame_interval_for(0), 1s);
  EXPECT_EQ(frame_interval_for(1), 1s);
}

TEST(VideoLoopArithmetic, ALateWakeSkipsTheMissedSlots) {
  Clock::time_point deadline{1s};
  // At 16,666 us, three intervals take 49,998 us, so a wake 50 ms late is only just past the
  // third.
  auto interval = frame_interval_for(60);
  // 50 ms late is three whole intervals: the deadline moves four on.
  EXPECT_EQ(skip_missed_slots(deadline, deadline + 50ms, interval), deadline + 4 * interval);
  // A wake exactly on the deadline uses that slot up and moves on by one; a wake before it leaves
  // the deadline alone.
  EXPECT_EQ(skip_missed_slots(deadline, deadline, interval), deadline + interval);
  EXPECT_EQ(skip_missed_slots(deadline, deadline - 1ms, interval), deadline);
}

TEST(VideoLoopArithmetic, RatesTable) {
  struct Case {
    std::uint32_t requested, negotiated, repair, channels, target, encoder;
  } cases[] = {
      {20000, 20000, 20, 2, 20000, 15308}, {300, 20000, 20, 2, 500, 500},
      {30000, 20000, 20, 2, 20000, 15308},  // never above the negotiated rate
      {10000, 20000, 20, 2, 10000, 7308},  {2000, 20000, 60, 8, 2000, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(target_kbps(c.requested, c.negotiated), c.target);
    // The repair share comes off first, then the sound's: 20,000 less 20 % is 16,000, and 692 for
    // two channels leaves 15,308. For a target of 500 the sound's share exceeds the 400 left, so
    // the result must stop at 500 rather than wrap below zero.
    EXPECT_EQ(encoder_kbps_for(c.target, c.repair, c.channels), c.encoder);
  }
}

TEST(VideoLoopArithmetic, FrameRateTable) {
  // The floor of 10 fps gives way to a lower negotiated rate: with 8 negotiated, requests for 1
  // and for 20 both give 8.
  struct Case {
    std::uint32_t requested, negotiated, want;
  } cases[] = {{5, 60, 10}, {120, 60, 60}, {30, 60, 30}, {5, 5, 5}, {1, 8, 8}, {20, 8, 8}};
  for (const auto& c : cases) EXPECT_EQ(frame_rate_in_effect(c.requested, c.negotiated), c.want);
}

TEST(VideoLoopArithmetic, FirstSecondsLine) {
  // Neighbouring frames with the same letter join into one range, and a lone frame stands without
  // one.
  std::vector<std::pair<std::uint32_t, char>> entries = {{1, 'I'}, {2, 'P'}, {3, 'P'}, {4, 'R'}, {5, 'P'}};
  EXPECT_EQ(first_seconds_line(entries),
            "vídeo, primeros 3 s (5 fotogramas) — I clave · R recuperación · r P en ola de refresco · P normal: 1:I "
            "2-3:P 4:R 5:P");
}

TEST(VideoLoopArithmetic, StatsLines) {
  StatsWindow w;
  w.frames = 180;
  w.bytes = 3'000'000;
  w.key_frames = 2;
  w.held_back = 3;
  w.largest_gap = 17'500us;
  w.capture_us = 1200;
  w.encode_us = 3456;
  w.packetize_us = 100;
  w.send_us = 900;
  w.iteration_us = 6000;
  StatsTotals t{60, 15308, 3456, 100, 80, 5, 0};
  // Over 3 s, 180 frames make 60.0 fps, and 3,000,000 bytes make 24 Mbit, or 8.0 Mb/s.
  auto [first, second] = stats_lines(w, 3s, t);
  // No whole-screen copy was taken, so none is counted.
  EXPECT_EQ(first,
            "vídeo: 60.0 fps reales (pedidos 60) · hueco máx 17.5 ms (ideal 16.7, 0 por encima de vez y media) · 8.0 "
            "Mb/s efectivos (pedidos 15.308) · 2 IDR (3 peticiones frenadas) · encode 3 ms · imágenes nuevas 100 · "
            "repetidas 80 · solo cursor 5");
  t.screen_snapshots = 1;
  EXPECT_TRUE(stats_lines(w, 3s, t).first.ends_with("· solo cursor 5 · copias sueltas de la pantalla 1"));
  // The whole iteration is its own measurement, not a sum: the four parts add up to only 5.656 ms,
  // against 6.0.
  EXPECT_EQ(second,
            "vídeo (peor vuelta): captura 1.2 · componer+codificar 3.5 · trocear 0.1 · enviar 0.9 · vuelta entera "
            "6.0 ms (el intervalo es 16.7)");
}

}  // namespace
}  // namespace larkspool::stream_host
