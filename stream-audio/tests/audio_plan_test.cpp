// The plan of the stream's audio path: channels, frame, bitrate and the queue's bounds.
#include "stream-audio/audio_plan.h"

#include <gtest/gtest.h>

namespace larkspool::stream_audio {
namespace {

// Checks plan_audio against nine rows, including channel counts (0, 3, 9) and a frame length (15
// ms) that are expected to fall back to 2 channels and 5 ms.
TEST(PlanAudio, Table) {
  struct Case {
    std::uint32_t requested, frame_ms;
    bool high;
    std::uint32_t channels, want_ms, bitrate;
    std::size_t f, q;
  };
  // Frame sizes count samples across channels at 48 per millisecond: 6 channels × 10 ms × 48 =
  // 2880. Each queue bound equals 40 ms, here 11520.
  const Case cases[] = {
      {6, 10, false, 6, 10, 288000, 2880, 11520}, {3, 5, false, 2, 5, 96000, 480, 3840},
      {0, 5, false, 2, 5, 96000, 480, 3840},      {9, 20, false, 2, 20, 96000, 1920, 3840},
      {2, 15, false, 2, 5, 96000, 480, 3840},     {2, 5, true, 2, 5, 512000, 480, 3840},
      {8, 5, true, 8, 5, 2048000, 1920, 15360},   {1, 5, false, 1, 5, 96000, 240, 1920},
      {8, 5, false, 8, 5, 384000, 1920, 15360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.requested << " ch, " << c.frame_ms << " ms");
    auto plan = plan_audio(c.requested, c.frame_ms, c.high);
    EXPECT_EQ(plan.channels, c.channels);
    EXPECT_EQ(plan.frame_ms, c.want_ms);
    EXPECT_EQ(plan.bitrate, c.bitrate);
    EXPECT_EQ(plan.frame_samples, c.f);
    EXPECT_EQ(plan.queue_cap, c.q);
  }
}

}  // namespace
}  // namespace larkspool::stream_audio
