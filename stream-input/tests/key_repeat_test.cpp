// The key repeater on a clock the test hands out tick by tick.
#include "stream-input/key_repeat.h"

#include <gtest/gtest.h>

#include <mutex>

#include "testkit/manual_clock.h"

namespace larkspool::stream_input {
namespace {

class KeyRepeatClock : public ::testing::Test {
 protected:
  void SetUp() override {
    KeyRepeatOptions options;
    options.clock = &ticks_;
    options.inject = [this](const stream_contract::InputEvent& event) {
      std::lock_guard lock(mutex_);
      injected_.push_back({ticks_.now() - start_, event});
    };
    repeat_ = spawn_key_repeat_thread(std::move(options), core::program_log());
  }
  void TearDown() override {
    ticks_.release_threads();
    repeat_.reset();
  }

  // Milliseconds since the start at which each repeat came, and of which key.
  std::vector<std::pair<long, std::uint16_t>> repeats() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<long, std::uint16_t>> out;
    for (const auto& [at, event] : injected_) {
      EXPECT_EQ(event.kind(), stream_contract::InputEvent::Key);
      EXPECT_EQ(event.u8(1), 1);  // the repeater only ever presses
      out.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(at).count(), event.u16(2));
    }
    return out;
  }

  testkit::ManualClock ticks_;  // each tick waits for the test
  std::chrono::steady_clock::time_point start_ = ticks_.now();
  std::mutex mutex_;
  std::vector<std::pair<std::chrono::steady_clock::duration, stream_contract::InputEvent>> injected_;
  std::unique_ptr<KeyRepeat> repeat_;
};

TEST_F(KeyRepeatClock, HeldKeyRepeatsAfterHalfASecondEvery40Ms) {
  ASSERT_TRUE(ticks_.step_thread());
  track_key_repeat(*repeat_, 0x41, true);  // at 10 ms
  ASSERT_TRUE(ticks_.step_thread(99));     // to 1000 ms: held for 990 ms
  track_key_repeat(*repeat_, 0x41, false);
  ASSERT_TRUE(ticks_.step_thread(60));
  auto got = repeats();
  ASSERT_EQ(got.size(), 13u);  // 510, 550, …, 990
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, 510 + 40 * static_cast<long>(i));
    EXPECT_EQ(got[i].second, 0x41);
  }
}

TEST_F(KeyRepeatClock, ModifiersNeitherRepeatNorStopTheHeldKey) {
  track_key_repeat(*repeat_, 0x41, true);
  ASSERT_TRUE(ticks_.step_thread(20));
  track_key_repeat(*repeat_, 0x10, true);  // shift down
  ASSERT_TRUE(ticks_.step_thread(20));
  track_key_repeat(*repeat_, 0x10, false);  // shift up
  ASSERT_TRUE(ticks_.step_thread(10));      // 500 ms
  ASSERT_EQ(repeats().size(), 1u);
  track_key_repeat(*repeat_, 0x42, true);  // B replaces A
  ASSERT_TRUE(ticks_.step_thread(50));
  auto got = repeats();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (std::pair<long, std::uint16_t>{1000, 0x42}));
  track_key_repeat(*repeat_, 0x41, false);  // not the held key: B goes on
  ASSERT_TRUE(ticks_.step_thread(4));
  EXPECT_EQ(repeats().size(), 3u);
}

TEST_F(KeyRepeatClock, AHeldUpThreadCatchesUpOnePerTick) {
  track_key_repeat(*repeat_, 0x41, true);
  ASSERT_TRUE(ticks_.step_thread_late(std::chrono::milliseconds(620)));  // at 630: due at 500, 540, 580, 620
  EXPECT_EQ(repeats().size(), 1u);
  ASSERT_TRUE(ticks_.step_thread(3));
  EXPECT_EQ(repeats().size(), 4u);
  ASSERT_TRUE(ticks_.step_thread());  // 670: the next is due at 660
  EXPECT_EQ(repeats().size(), 5u);
  ASSERT_TRUE(ticks_.step_thread());
  EXPECT_EQ(repeats().size(), 5u);
}

// A release tracked while a repeat is being injected waits for it: no repeat comes after it.
TEST(KeyRepeat, NoRepeatAfterTheRelease) {
  std::mutex mutex;
  std::vector<stream_contract::InputEvent> order;
  testkit::ManualClock ticks;
  KeyRepeatOptions options;
  options.clock = &ticks;
  options.inject = [&](const stream_contract::InputEvent& event) {
    std::lock_guard lock(mutex);
    order.push_back(event);
  };
  auto repeat = spawn_key_repeat_thread(std::move(options), core::program_log());
  track_key_repeat(*repeat, 0x41, true);
  ASSERT_TRUE(ticks.step_thread(60));
  track_key_repeat(*repeat, 0x41, false);
  {
    std::lock_guard lock(mutex);
    order.push_back(stream_contract::key_event(0x41, false));  // the producer's own release, injected after tracking
  }
  ASSERT_TRUE(ticks.step_thread(20));
  ticks.release_threads();
  repeat.reset();
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.back(), stream_contract::key_event(0x41, false));
}

}  // namespace
}  // namespace larkspool::stream_input
