// Key-frame and reference decisions, with the encoder played by the test: it makes a key frame
// when told to and keeps every picture it is asked to mark.
#include "stream-host/session/video/key_frame_policy.h"

#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point t0{10s};

// One picture through the policy as the loop takes it.
FramePlan picture(KeyFramePolicy& policy, const FrameAsks& asks, Clock::time_point now, std::uint32_t index) {
  auto plan = policy.plan(asks, now, index);
  bool key = plan.decision.force_key;
  policy.encoded(plan, key, plan.decision.mark);
  policy.handed_on();
  if (key) policy.key_frame_sent(now);
  return plan;
}

// A run's key frame (frame 1 at t0) and frames 2..20 after it: with long-term references, frames
// 5, 9, 13 and 17 are kept.
void opening(KeyFramePolicy& policy) {
  ASSERT_TRUE(picture(policy, {.first_frame = true}, t0, 1).decision.force_key);
  for (std::uint32_t index = 2; index <= 20; ++index)
    ASSERT_FALSE(picture(policy, {}, t0 + 1ms * index, index).decision.force_key) << index;
}

struct PolicyCase {
  const char* name;
  std::uint32_t slots;
  bool encoder_forgets;
  FrameAsks asks;                   // for frame 21
  std::chrono::milliseconds after;  // frame 21's time after the key frame
  bool key, recovery;
  std::uint32_t use_bitmap;
  bool ask_again, loss_kept, say_losses;
};

TEST(KeyFramePolicy, DecisionsTable) {
  const PolicyCase cases[] = {
      {"an ordinary picture", 4, true, {}, 100ms, false, false, 0, false, false, false},
      {"a request 200 ms after the key frame",
       4,
       true,
       {.key_frame_wanted = true},
       200ms,
       true,
       false,
       0,
       false,
       false,
       false},
      {"a request within 200 ms waits",
       4,
       true,
       {.key_frame_wanted = true},
       199ms,
       false,
       false,
       0,
       true,
       false,
       false},
      {"the run's first picture, whatever the time",
       4,
       true,
       {.first_frame = true},
       1ms,
       true,
       false,
       0,
       false,
       false,
       false},
      // 17 came after the loss; 13, in slot 2, is the newest picture the client still holds.
      {"a loss after a kept reference: recovery from it",
       4,
       true,
       {.loss = {1, 15, 18}},
       100ms,
       false,
       true,
       1u << 2,
       false,
       true,
       false},
      {"a loss before every kept reference: a key frame",
       4,
       true,
       {.loss = {1, 3, 4}},
       200ms,
       true,
       false,
       0,
       false,
       true,
       false},
      {"a loss with a key frame already forced is dropped",
       4,
       true,
       {.key_frame_wanted = true, .loss = {1, 15, 18}},
       300ms,
       true,
       false,
       0,
       false,
       false,
       false},
      {"a loss on a one-reference client: a key frame",
       0,
       true,
       {.loss = {1, 15, 18}},
       200ms,
       true,
       false,
       0,
       false,
       true,
       false},
      {"a loss on an encoder that cannot forget: a key frame, said",
       0,
       false,
       {.loss = {1, 15, 18}},
       200ms,
       true,
       false,
       0,
       false,
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFramePolicy policy(c.slots, c.encoder_forgets);
    opening(policy);
    auto plan = policy.plan(c.asks, t0 + c.after, 21);
    EXPECT_EQ(plan.decision.force_key, c.key);
    EXPECT_EQ(plan.decision.recovery, c.recovery);
    EXPECT_EQ(plan.decision.use_bitmap, c.use_bitmap);
    EXPECT_EQ(plan.ask_again, c.ask_again);
    EXPECT_EQ(plan.loss.pending != 0, c.loss_kept);
    EXPECT_EQ(plan.say_losses_cost_key_frames, c.say_losses);
    auto control = policy.control(plan, 7);
    EXPECT_EQ(control.force_idr, c.key);
    EXPECT_EQ(control.use_ltr, c.recovery);
    EXPECT_EQ(control.timestamp, 7u);
  }
}

// A report at frame 21 (frame 1 the key frame, 5, 9, 13 and 17 kept): answered with a recovery
// picture, a key frame, later (a key frame within the spacing of the last), or not at all.
TEST(KeyFramePolicy, LossReportsTable) {
  enum class Answer { Recovery, Key, Held, Ignored };
  struct Case {
    const char* name;
    std::uint32_t first, last;
    std::chrono::milliseconds after;
    Answer answer;
  } cases[] = {
      {"after a kept picture", 15, 18, 300ms, Answer::Recovery},
      {"the last frame sent", 20, 20, 300ms, Answer::Recovery},
      {"after a kept picture, soon after the key frame", 15, 18, 100ms, Answer::Recovery},
      {"before every kept picture", 3, 4, 300ms, Answer::Key},
      {"reaching frame 0", 0, 20, 300ms, Answer::Key},
      {"before every kept picture, within the spacing", 3, 4, 100ms, Answer::Held},
      {"reaching frame 0, within the spacing", 0, 20, 199ms, Answer::Held},
      {"only frames the key frame replaced", 0, 0, 300ms, Answer::Ignored},
      {"reversed", 18, 15, 300ms, Answer::Ignored},
      {"reaching the frame not sent yet", 19, 21, 300ms, Answer::Ignored},
      {"beyond the last frame sent", 30, 40, 300ms, Answer::Ignored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFramePolicy policy(4, true);
    opening(policy);
    auto plan = policy.plan({.loss = {1, c.first, c.last}}, t0 + c.after, 21);
    EXPECT_EQ(plan.decision.recovery, c.answer == Answer::Recovery);
    EXPECT_EQ(plan.decision.force_key, c.answer == Answer::Key);
    EXPECT_EQ(plan.loss_held, (c.answer == Answer::Held ? stream_contract::Invalidation{1, c.first, c.last}
                                                        : stream_contract::Invalidation{}));
    EXPECT_EQ(plan.loss_ignored, c.answer == Answer::Ignored);
  }
}

// 50 reports a second reaching frame 0, over 433 pictures at 60 fps: a key frame at most every
// 200 ms, each held report raised again until then.
TEST(KeyFramePolicy, AFloodOfLossReportsKeepsTheKeyFrameSpacing) {
  KeyFramePolicy policy(4, true);
  ASSERT_TRUE(picture(policy, {.first_frame = true}, t0, 1).decision.force_key);
  stream_contract::Invalidation pending;
  std::vector<std::uint32_t> keys;
  for (std::uint32_t index = 2; index <= 433; ++index) {
    auto now = t0 + 16'667us * (index - 1);
    if (index % 6 == 0) pending = {1, 0, index - 1};
    auto plan = picture(policy, {.loss = std::exchange(pending, {})}, now, index);
    if (plan.loss_held.pending != 0) pending = plan.loss_held;
    if (plan.decision.force_key) keys.push_back(index);
  }
  ASSERT_GE(keys.size(), 30u);
  EXPECT_LE(keys.size(), 37u);
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) EXPECT_GE(keys[i + 1] - keys[i], 12u) << keys[i];
}

TEST(KeyFramePolicy, LossesCostingKeyFramesAreSaidOnce) {
  KeyFramePolicy policy(0, false);
  opening(policy);
  EXPECT_TRUE(picture(policy, {.loss = {1, 15, 18}}, t0 + 100ms, 21).say_losses_cost_key_frames);
  EXPECT_FALSE(picture(policy, {.loss = {1, 19, 21}}, t0 + 400ms, 22).say_losses_cost_key_frames);
}

// A key frame the encoder made on its own (nothing it held to recover from) clears the slots: a
// loss after it has no reference left to answer from.
TEST(KeyFramePolicy, AKeyFrameTheEncoderChoseClearsTheSlots) {
  KeyFramePolicy policy(4, true);
  opening(policy);
  auto plan = policy.plan({.loss = {1, 15, 18}}, t0 + 100ms, 21);
  ASSERT_TRUE(plan.decision.recovery);
  policy.encoded(plan, true, false);
  policy.handed_on();
  EXPECT_EQ(policy.frames_since_key(), 1u);
  EXPECT_TRUE(policy.plan({.loss = {1, 22, 22}}, t0 + 400ms, 23).decision.force_key);
}

TEST(KeyFramePolicy, ARebuildForgetsTheReferences) {
  KeyFramePolicy policy(4, true);
  opening(policy);
  policy.forget_all();
  EXPECT_TRUE(policy.plan({.loss = {1, 15, 18}}, t0 + 200ms, 21).decision.force_key);
}

// The first-seconds letters of a one-reference client whose encoder opened with intra refresh
// every 60 pictures, 3 pictures a wave.
TEST(KeyFramePolicy, RefreshWaveLetters) {
  stream_encode::EncoderParams opened;
  opened.intra_refresh_period = 60;
  opened.intra_refresh_count = 3;
  KeyFramePolicy policy(0, true);
  std::string letters;
  for (std::uint32_t index = 1; index <= 130; ++index) {
    auto plan = policy.plan({.first_frame = index == 1}, t0 + 16ms * index, index);
    policy.encoded(plan, plan.decision.force_key, false);
    letters += policy.letter(plan.decision.force_key, plan, opened);
    policy.handed_on();
  }
  EXPECT_EQ(letters, "I" + std::string(59, 'P') + "rrr" + std::string(57, 'P') + "rrr" + std::string(7, 'P'));
  opened.intra_refresh_period = 0;
  EXPECT_FALSE(in_refresh_wave(opened, 60));
  FramePlan recovery;
  recovery.decision.recovery = true;
  EXPECT_EQ(policy.letter(false, recovery, opened), 'R');
}

}  // namespace
}  // namespace larkspool::stream_host
