/*
 * Checks LtrState as a plain state machine, with no encoder behind it. The tests either write the
 * slots directly or run the cycle one picture at a time: decide() with a force flag, an optional
 * first lost frame and the picture's own index, then encoded() with whether the picture was kept,
 * then handed_on(). What they compare is the decision returned and the slots left after it.
 */
#include "stream-encode/ltr_state.h"

#include <gtest/gtest.h>

namespace larkspool::stream_encode {
namespace {

// Fills from slot 0 up, so bit i of a bitmap stands for entry i of the list. The state has three
// slots: pass at most three frames.
LtrState with_slots(std::initializer_list<std::uint32_t> frames) {
  LtrState state(3);
  std::size_t i = 0;
  for (auto f : frames) state.slots()[i++] = {true, f};
  return state;
}

TEST(LtrState, LossesAnsweredFromAnOlderSlotOrWithAKeyFrame) {
  struct Case {
    std::initializer_list<std::uint32_t> slots;
    bool key, recovery;
    std::uint32_t bitmap;
  } cases[] = {
      {{40, 80, 120}, false, true, 1u << 1},  // 120 is lost too; 80 is the newest before 100
      {{120}, true, false, 0},
      {{80, 40}, false, true, 1u << 0},
  };
  for (const auto& c : cases) {
    auto state = with_slots(c.slots);
    auto d = state.decide(false, 100, 130);
    EXPECT_EQ(d.force_key, c.key);
    EXPECT_EQ(d.recovery, c.recovery);
    EXPECT_EQ(d.use_bitmap, c.bitmap);
    for (const auto& slot : state.slots())
      if (slot.valid) {
        EXPECT_LT(slot.frame_index, 100u);
      }
  }
}

TEST(LtrState, WithoutSlotsEveryLossIsAKeyFrame) {
  LtrState state(0);
  auto d = state.decide(false, 5, 9);
  EXPECT_TRUE(d.force_key);
  EXPECT_FALSE(d.mark);
}

TEST(LtrState, AForcedKeyFrameDropsTheInvalidationAndClearsTheSlots) {
  auto state = with_slots({40, 80, 120});
  auto d = state.decide(true, 100, 130);
  EXPECT_TRUE(d.force_key);
  EXPECT_FALSE(d.recovery);
  for (const auto& slot : state.slots()) EXPECT_FALSE(slot.valid);
  EXPECT_EQ(state.next_slot(), 0u);
}

TEST(LtrState, TheFirstMarkIsTheFourthFrameAfterTheKeyFrame) {
  LtrState state(3);
  std::vector<std::uint32_t> marked;
  for (std::uint32_t index = 1; index <= 13; ++index) {
    auto d = state.decide(index == 1, std::nullopt, index);
    state.encoded(true);
    if (d.mark) marked.push_back(index);
    state.handed_on();
  }
  EXPECT_EQ(marked, (std::vector<std::uint32_t>{5, 9, 13}));
  // Frames 5, 9 and 13 fill slots 0 to 2 in turn, so the next slot wraps round to 0.
  EXPECT_EQ(state.slots()[0].frame_index, 5u);
  EXPECT_EQ(state.slots()[2].frame_index, 13u);
  EXPECT_EQ(state.next_slot(), 0u);
}

TEST(LtrState, APictureTheEncoderDidNotKeepTakesNoSlot) {
  LtrState state(2);
  state.decide(false, std::nullopt, 1);
  state.encoded(false);
  EXPECT_FALSE(state.slots()[0].valid);
  EXPECT_EQ(state.next_slot(), 0u);
}

}  // namespace
}  // namespace larkspool::stream_encode
