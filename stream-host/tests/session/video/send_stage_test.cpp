// The send stage between encode and the network: every frame handed on leaves once and in order,
// a frame is handed on only once the one before has left (one frame in flight), and each way the
// run ends (the encode side stops or fails with a frame still leaving, the send side throws) lets
// that frame leave and ends the stage's thread.
#include "stream-host/session/video/send_stage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;

// Simulated work of one stage for one frame.
void send_stage_work(std::chrono::microseconds length) {
  if (length.count() > 0) std::this_thread::sleep_for(length);
}

enum class SendEnd { Never, Throws };

struct SendCase {
  const char* name;
  std::chrono::microseconds encode_work, send_work;
  std::uint64_t frames;  // the encode side hands on this many, then stops the stage
  SendEnd end;
  std::uint64_t throws_at;  // the send side throws on this frame when `end` says so
  bool finish;              // the encode side waits for its last frame to leave before it stops the stage
  // Before its work the encode side says its frame comes this long after now (none: it says nothing).
  std::optional<std::chrono::microseconds> expect = std::nullopt;
};

TEST(SendStage, EveryFrameOnceInOrderOneInFlightAndEveryEndJoins) {
  const SendCase cases[] = {
      {"send slower than encode", 0us, 300us, 200, SendEnd::Never, 0, true},
      {"encode slower than send", 300us, 0us, 200, SendEnd::Never, 0, true},
      {"both at once", 0us, 0us, 2000, SendEnd::Never, 0, true},
      {"the encode side stops while its last frame still leaves", 0us, 20'000us, 3, SendEnd::Never, 0, false},
      {"the send side throws", 0us, 100us, 1'000'000, SendEnd::Throws, 30, false},
      {"the send side throws on the last frame", 0us, 1'000us, 5, SendEnd::Throws, 4, true},
      {"the send side throws on the first frame", 0us, 0us, 1'000'000, SendEnd::Throws, 0, false},
      // The send thread watches for the frame from shortly before the time said, wherever that is.
      {"each frame when said", 2'000us, 0us, 50, SendEnd::Never, 0, true, 2'000us},
      {"each frame long after it was said", 6'000us, 0us, 30, SendEnd::Never, 0, true, 0us},
      {"each frame long before it was said", 0us, 0us, 200, SendEnd::Never, 0, true, 50'000us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> body_running{false};
    std::atomic<std::uint64_t> left{0};  // frames whose send ended
    std::vector<std::uint64_t> sent;     // the send side's, read once it is joined
    bool thrown = false;
    std::uint64_t handed = 0;
    {
      SendStage<std::uint64_t> stage;
      stage.start([&](std::uint64_t& frame) {
        EXPECT_FALSE(body_running.exchange(true));
        send_stage_work(c.send_work);
        if (c.end == SendEnd::Throws && frame == c.throws_at) {
          body_running = false;
          throw std::runtime_error("roto");
        }
        sent.push_back(frame);
        body_running = false;
        ++left;
      });
      try {
        for (std::uint64_t n = 0; n < c.frames; ++n) {
          if (c.expect) stage.expect(std::chrono::steady_clock::now() + *c.expect);
          send_stage_work(c.encode_work);
          ASSERT_TRUE(stage.hand_on(n));
          ++handed;
          // The frame before has left: never two between the stages.
          EXPECT_GE(left.load(), n);
        }
        if (c.finish) stage.finish();
      } catch (const std::runtime_error& e) {
        thrown = std::string(e.what()) == "roto";
      }
      stage.stop();
      EXPECT_FALSE(body_running.load());
    }
    EXPECT_EQ(thrown, c.end == SendEnd::Throws);
    std::uint64_t expected = c.end == SendEnd::Throws ? c.throws_at : c.frames;
    EXPECT_EQ(handed, std::min(c.frames, c.end == SendEnd::Throws ? c.throws_at + 1 : c.frames));
    ASSERT_EQ(sent.size(), expected);
    for (std::uint64_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], i);
  }
}

// Destroyed while its thread waits for a frame, or with a frame handed on and not yet taken: the
// destructor lets the frame leave, then ends and joins the thread.
TEST(SendStage, TheDestructorEndsAWaitingThread) {
  for (int frames : {0, 1}) {
    SCOPED_TRACE(frames);
    std::atomic<int> sent{0};
    std::atomic<bool> started{false};
    {
      SendStage<int> stage;
      stage.start([&](int&) { ++sent; }, [&] { started = true; });
      for (int n = 0; n < frames; ++n) ASSERT_TRUE(stage.hand_on(n));
    }
    EXPECT_TRUE(started.load());
    EXPECT_EQ(sent.load(), frames);
  }
}

// A stop ends the thread whether it sleeps before the time said or already watches for the frame.
TEST(SendStage, AStopEndsAThreadWaitingForAFrameSaidToCome) {
  for (auto ahead : {std::chrono::microseconds(10'000'000), std::chrono::microseconds(0)}) {
    SCOPED_TRACE(ahead.count());
    std::atomic<bool> started{false};
    SendStage<int> stage;
    stage.start([](int&) {}, [&] { started = true; });
    while (!started) std::this_thread::yield();
    stage.expect(std::chrono::steady_clock::now() + ahead);
    stage.stop();
    EXPECT_FALSE(stage.hand_on(1));
  }
}

// Once stopped, the stage takes no more frames.
TEST(SendStage, AStoppedStageRefusesFrames) {
  int sent = 0;
  SendStage<int> stage;
  stage.start([&](int&) { ++sent; });
  ASSERT_TRUE(stage.hand_on(1));
  stage.stop();
  EXPECT_FALSE(stage.hand_on(2));
  EXPECT_EQ(sent, 1);
}

}  // namespace
}  // namespace larkspool::stream_host
