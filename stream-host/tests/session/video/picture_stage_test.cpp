// The picture stage between capture and encode: every picture reaches the encode stage once and in
// order, the buffer is never written while the encoder holds it, and each way the run ends (the
// stream stops, the encode side fails, the capture side fails or throws) ends the stage's thread.
#include "stream-host/session/video/picture_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Simulated work of one stage for one picture.
void work(std::chrono::microseconds length) {
  if (length.count() > 0) std::this_thread::sleep_for(length);
}

enum class CaptureEnd { Stopped, Fails, Throws };

struct StageCase {
  const char* name;
  std::chrono::microseconds capture_work, encode_work;
  std::uint64_t pictures;  // the capture side makes this many, then ends as `end` says
  CaptureEnd end;
  std::uint64_t taken;  // the encode side takes this many, then stops the stage itself
};

TEST(PictureStage, EveryPictureOnceInOrderAndEveryEndJoins) {
  const StageCase cases[] = {
      {"encode slower than capture", 0us, 300us, 200, CaptureEnd::Stopped, 200},
      {"capture slower than encode", 300us, 0us, 200, CaptureEnd::Stopped, 200},
      {"both at once", 0us, 0us, 2000, CaptureEnd::Stopped, 2000},
      {"the encode side stops while the capture side waits for the buffer", 0us, 200us, 1'000'000, CaptureEnd::Stopped,
       50},
      {"the capture side fails", 100us, 0us, 30, CaptureEnd::Fails, 1'000'000},
      {"the capture side throws", 0us, 100us, 30, CaptureEnd::Throws, 1'000'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> buffer{0};  // the number of the picture written into the buffer
    std::atomic<bool> body_running{false};
    std::vector<std::uint64_t> received;
    std::optional<VideoError> failure;
    bool thrown = false;
    {
      PictureStage<std::uint64_t> stage;
      stage.start([&](PictureStage<std::uint64_t>& s) -> core::Expected<void, VideoError> {
        body_running = true;
        struct Leave {
          std::atomic<bool>& running;
          ~Leave() { running = false; }
        } leave{body_running};
        for (std::uint64_t n = 0; n < c.pictures; ++n) {
          if (s.stopping()) return {};
          work(c.capture_work);
          if (!s.wait_for_buffer()) return {};
          buffer = n;
          s.hand_on(n);
        }
        if (c.end == CaptureEnd::Fails) return std::unexpected(VideoError{"capture.rebuild", "perdida"});
        if (c.end == CaptureEnd::Throws) throw std::runtime_error("roto");
        return {};
      });
      try {
        while (received.size() < c.taken) {
          auto taken = stage.take(Clock::now());
          if (!taken.picture) {
            if (!taken.ended) failure = taken.ended.error();
            break;
          }
          // The buffer holds this picture from the take until the release.
          EXPECT_EQ(buffer.load(), *taken.picture);
          work(c.encode_work);
          EXPECT_EQ(buffer.load(), *taken.picture);
          received.push_back(*taken.picture);
          stage.release(Clock::now());
        }
      } catch (const std::runtime_error& e) {
        thrown = std::string(e.what()) == "roto";
      }
      stage.stop();
      EXPECT_FALSE(body_running.load());
    }
    std::uint64_t expected = std::min(c.pictures, c.taken);
    ASSERT_EQ(received.size(), expected);
    for (std::uint64_t i = 0; i < received.size(); ++i) ASSERT_EQ(received[i], i);
    EXPECT_EQ(failure.has_value(), c.end == CaptureEnd::Fails);
    if (failure) EXPECT_EQ(failure->key, "capture.rebuild");
    EXPECT_EQ(thrown, c.end == CaptureEnd::Throws);
  }
}

// Destroyed while its thread waits for the buffer the encode side still holds: the destructor
// ends and joins it.
TEST(PictureStage, TheDestructorEndsAWaitingThread) {
  std::atomic<bool> ended{false};
  {
    PictureStage<int> stage;
    stage.start([&](PictureStage<int>& s) -> core::Expected<void, VideoError> {
      s.hand_on(1);
      bool got = s.wait_for_buffer();
      ended = !got;
      return {};
    });
    auto taken = stage.take(Clock::now());
    ASSERT_TRUE(taken.picture);
  }
  EXPECT_TRUE(ended.load());
}

// The release estimate: none before the first hold, then the upper middle of the last four holds
// from the take.
TEST(PictureStage, TheExpectedReleaseFollowsTheUsualHold) {
  PictureStage<int> stage;
  auto t = Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds hold, usual_after;
  } steps[] = {{5ms, 5ms}, {9ms, 9ms}, {7ms, 7ms}, {12ms, 9ms}, {8ms, 9ms}, {4ms, 8ms}};
  std::optional<std::chrono::milliseconds> usual;  // after the holds so far
  for (const auto& step : steps) {
    stage.hand_on(1);
    // Waiting to be taken: from now; taken: from the take.
    EXPECT_EQ(stage.expected_release(t), usual ? std::optional(t + *usual) : std::nullopt);
    ASSERT_TRUE(stage.take(t).picture);
    EXPECT_EQ(stage.expected_release(t + 1ms), usual ? std::optional(t + *usual) : std::nullopt);
    t += step.hold;
    stage.release(t);
    EXPECT_FALSE(stage.expected_release(t));  // the buffer is free
    usual = step.usual_after;
  }
}

}  // namespace
}  // namespace larkspool::stream_host
