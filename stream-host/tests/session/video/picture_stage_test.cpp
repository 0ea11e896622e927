// The picture stage between capture and encode: every picture reaches the encode stage once and in
// order, a buffer is never written while the encoder holds it or its picture waits to be taken
// (with two buffers, the next picture is written while the encoder holds the one before), and
// each way the run ends (the stream stops, the encode side fails, the capture side fails or
// throws) ends the stage's thread.
#include "stream-host/session/video/picture_stage.h"

#include <gtest/gtest.h>

#include <array>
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
  std::size_t buffers;
  std::chrono::microseconds capture_work, compose_work, encode_work;
  std::uint64_t pictures;  // the capture side makes this many, then ends as `end` says
  CaptureEnd end;
  std::uint64_t taken;  // the encode side takes this many, then stops the stage itself
};

TEST(PictureStage, EveryPictureOnceInOrderAndEveryEndJoins) {
  const StageCase cases[] = {
      {"encode slower than capture", 1, 0us, 0us, 300us, 200, CaptureEnd::Stopped, 200},
      {"encode slower than capture and compose, two buffers", 2, 0us, 100us, 300us, 200, CaptureEnd::Stopped, 200},
      {"capture slower than encode", 1, 300us, 0us, 0us, 200, CaptureEnd::Stopped, 200},
      {"compose slower than encode, two buffers", 2, 0us, 300us, 0us, 200, CaptureEnd::Stopped, 200},
      {"both at once", 1, 0us, 0us, 0us, 2000, CaptureEnd::Stopped, 2000},
      {"both at once, two buffers", 2, 0us, 0us, 0us, 2000, CaptureEnd::Stopped, 2000},
      {"the encode side stops while the capture side waits for the buffer", 1, 0us, 0us, 200us, 1'000'000,
       CaptureEnd::Stopped, 50},
      {"the encode side stops while the capture side waits, two buffers", 2, 0us, 0us, 200us, 1'000'000,
       CaptureEnd::Stopped, 50},
      {"the capture side fails", 1, 100us, 0us, 0us, 30, CaptureEnd::Fails, 1'000'000},
      {"the capture side fails, two buffers", 2, 0us, 100us, 50us, 30, CaptureEnd::Fails, 1'000'000},
      {"the capture side throws", 1, 0us, 0us, 100us, 30, CaptureEnd::Throws, 1'000'000},
      {"the capture side throws, two buffers", 2, 0us, 50us, 100us, 30, CaptureEnd::Throws, 1'000'000},
  };
  constexpr std::uint64_t writing = ~std::uint64_t{0};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Per buffer: the number of the picture written into it (`writing` while it is written).
    std::array<std::atomic<std::uint64_t>, PictureStage<std::uint64_t>::max_buffers> buffers{};
    std::atomic<bool> encoder_holds{false};
    std::atomic<std::uint64_t> written_while_held{0};
    std::atomic<bool> body_running{false};
    std::vector<std::uint64_t> received;
    std::optional<stream_contract::VideoError> failure;
    bool thrown = false;
    {
      PictureStage<std::uint64_t> stage;
      stage.start(
          [&](PictureStage<std::uint64_t>& s) -> core::Expected<void, stream_contract::VideoError> {
            body_running = true;
            struct Leave {
              std::atomic<bool>& running;
              ~Leave() { running = false; }
            } leave{body_running};
            for (std::uint64_t n = 0; n < c.pictures; ++n) {
              if (s.stopping()) return {};
              work(c.capture_work);
              auto buffer = s.wait_for_buffer();
              if (!buffer) return {};
              EXPECT_LT(*buffer, c.buffers);
              if (encoder_holds) ++written_while_held;
              buffers[*buffer] = writing;
              work(c.compose_work);
              buffers[*buffer] = n;
              s.hand_on(*buffer, n);
            }
            if (c.end == CaptureEnd::Fails) return std::unexpected(stream_contract::video_rebuild("perdida"));
            if (c.end == CaptureEnd::Throws) throw std::runtime_error("roto");
            return {};
          },
          c.buffers);
      try {
        while (received.size() < c.taken) {
          auto taken = stage.take(Clock::now());
          if (!taken.picture) {
            if (!taken.ended) failure = taken.ended.error();
            break;
          }
          encoder_holds = true;
          // The buffer holds this picture from the take until the release: the stage neither
          // wrote it after the hand-on nor writes it now.
          auto& buffer = buffers[taken.buffer];
          EXPECT_EQ(buffer.load(), *taken.picture);
          work(c.encode_work);
          EXPECT_EQ(buffer.load(), *taken.picture);
          received.push_back(*taken.picture);
          encoder_holds = false;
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
    if (failure) {
      EXPECT_TRUE(failure->rebuild);
    }
    EXPECT_EQ(thrown, c.end == CaptureEnd::Throws);
    // One buffer is written only once the encoder gave it back; with two, the next picture is
    // written while the encoder holds the one before (the encode side's 300 us leave it time to).
    if (c.buffers == 1) {
      EXPECT_EQ(written_while_held.load(), 0u);
    }
    if (c.buffers == 2 && c.encode_work >= 300us) {
      EXPECT_GT(written_while_held.load(), 0u);
    }
  }
}

// Destroyed while its thread waits for the buffer the encode side still holds: the destructor
// ends and joins it.
TEST(PictureStage, TheDestructorEndsAWaitingThread) {
  std::atomic<bool> ended{false};
  {
    PictureStage<int> stage;
    stage.start([&](PictureStage<int>& s) -> core::Expected<void, stream_contract::VideoError> {
      s.hand_on(0, 1);
      ended = !s.wait_for_buffer();
      return {};
    });
    auto taken = stage.take(Clock::now());
    ASSERT_TRUE(taken.picture);
  }
  EXPECT_TRUE(ended.load());
}

// The release estimate: none before the first hold, then the shortest of the last four holds from
// the take.
TEST(PictureStage, TheExpectedReleaseFollowsTheShortestRecentHold) {
  PictureStage<int> stage;
  auto t = Clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds hold, shortest_after;
  } steps[] = {{5ms, 5ms}, {9ms, 5ms}, {7ms, 5ms}, {12ms, 5ms}, {8ms, 7ms}, {4ms, 4ms}};
  std::optional<std::chrono::milliseconds> usual;  // expected hold after the holds so far
  for (const auto& step : steps) {
    stage.hand_on(0, 1);
    // Waiting to be taken: from now; taken: from the take.
    EXPECT_EQ(stage.expected_release(t), usual ? std::optional(t + *usual) : std::nullopt);
    ASSERT_TRUE(stage.take(t).picture);
    EXPECT_EQ(stage.expected_release(t + 1ms), usual ? std::optional(t + *usual) : std::nullopt);
    t += step.hold;
    stage.release(t);
    EXPECT_FALSE(stage.expected_release(t));  // the buffer is free
    usual = step.shortest_after;
  }
}

// Two buffers, step by step on the test's thread: the stage is given the buffer the encoder does
// not hold, the one handed on last when both are free (it holds the latest picture), and the
// encoder is expected ready for the next picture once it is through every picture held or waiting,
// each taking as long as the shortest of the last holds.
TEST(PictureStage, TwoBuffersGiveTheFreeOneAndCountEveryPictureAhead) {
  PictureStage<int> stage;
  stage.start([](PictureStage<int>&) -> core::Expected<void, stream_contract::VideoError> { return {}; }, 2);
  auto t = Clock::time_point{} + 1h;
  EXPECT_EQ(stage.wait_for_buffer(), 0u);
  stage.hand_on(0, 10);
  auto taken = stage.take(t);
  ASSERT_TRUE(taken.picture);
  EXPECT_EQ(taken.buffer, 0u);
  EXPECT_FALSE(stage.expected_release(t));  // no hold known yet
  EXPECT_EQ(stage.wait_for_buffer(), 1u);   // 0 is the encoder's
  stage.hand_on(1, 11);
  stage.release(t + 5ms);
  // 11 waits: it is the encoder's next, 5 ms from its take.
  EXPECT_EQ(stage.expected_release(t + 6ms), t + 11ms);
  taken = stage.take(t + 6ms);
  EXPECT_EQ(*taken.picture, 11);
  EXPECT_EQ(taken.buffer, 1u);
  EXPECT_EQ(stage.wait_for_buffer(), 0u);
  stage.hand_on(0, 12);
  // 11 held and 12 waiting: two holds from 11's take.
  EXPECT_EQ(stage.expected_release(t + 7ms), t + 16ms);
  stage.release(t + 11ms);
  EXPECT_EQ(stage.expected_release(t + 12ms), t + 17ms);
  taken = stage.take(t + 12ms);
  EXPECT_EQ(*taken.picture, 12);
  EXPECT_EQ(taken.buffer, 0u);
  stage.release(t + 17ms);
  EXPECT_FALSE(stage.expected_release(t + 17ms));
  EXPECT_EQ(stage.wait_for_buffer(), 0u);  // both free: the one handed on last
  stage.stop();
}

}  // namespace
}  // namespace larkspool::stream_host
