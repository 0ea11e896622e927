// The phone's microphone player against a stand-in cable: what is played, concealed, counted lost
// or dropped, when a stream opens and closes, and what a malformed message does.
#include <gtest/gtest.h>

#include <vector>

#include "client-vh/devices/mic_player.h"
#include "client-vh/tests/devices/devices_test_support.h"
#include "core/log/log.h"
#include "testkit/log/captured_log.h"
#include "testkit/phone/phone_microphone.h"

namespace larkspool::client_vh {
namespace {

using test_support::HeardCable;

class MicPlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mic = testkit::PhoneMicrophone::start(440);
    ASSERT_TRUE(mic) << mic.error().detail;
    phone_mic_ = std::move(*mic);
  }
  Bytes frame(std::uint32_t sequence, std::uint8_t flags = 0) {
    return testkit::phone_mic_message(sequence, flags, phone_mic_->next_packet());
  }
  bool play(std::uint32_t sequence, std::uint8_t flags = 0) { return play_phone_mic(frame(sequence, flags), player_); }

  testkit::CapturedLog log_;
  std::shared_ptr<HeardCable> heard_ = std::make_shared<HeardCable>();
  MicPlayer player_{test_support::stand_in_cable(heard_), log_.log()};
  std::unique_ptr<testkit::PhoneMicrophone> phone_mic_;
};

TEST_F(MicPlayerTest, GapsAreCountedAndConcealedAtMostThreeFrames) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> sequences;
    std::uint64_t lost;
    std::size_t writes;  // every one a whole 20 ms frame
  };
  const Case cases[] = {
      {"10 then 11", {10, 11}, 0, 2},
      {"10 then 15", {10, 15}, 4, 5},
      {"10 then 10", {10, 10}, 0, 2},
      {"the wrap", {4294967295u, 0}, 0, 2},
      // The phone started its numbering again: a reset, not four thousand million losses.
      {"backwards", {10, 5, 6}, 0, 3},
      {"a long gap", {10, 100}, 89, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    heard_->writes.clear();
    bool first = true;
    for (auto sequence : c.sequences) {
      EXPECT_TRUE(play(sequence, first ? testkit::phone_mic_flag::first : 0));
      first = false;
    }
    EXPECT_EQ(player_.counts().lost, c.lost);
    EXPECT_EQ(player_.counts().dropped, 0u);
    EXPECT_EQ(heard_->written(), std::vector<std::size_t>(c.writes, mic_frame_samples));
  }
}

TEST_F(MicPlayerTest, MalformedMessagesAreTakenAndDropped) {
  Bytes short_one = frame(1);
  short_one.resize(42);
  Bytes too_long = frame(2);
  too_long[41] = 0xFC;  // 1276
  too_long[42] = 0x04;
  too_long.resize(43 + 1276, 0);
  Bytes cut = frame(3);
  cut.pop_back();
  for (const auto& m : {short_one, too_long, cut}) EXPECT_TRUE(play_phone_mic(m, player_));
  EXPECT_EQ(heard_->opens(), 0);
  EXPECT_FALSE(player_.playing());

  Bytes other = frame(4);
  other[0] = 0x50;
  EXPECT_FALSE(play_phone_mic(other, player_));
  EXPECT_FALSE(play_phone_mic(Bytes{}, player_));
  EXPECT_EQ(heard_->opens(), 0);

  // An empty packet plays as a missing one: the decoder fills the frame.
  EXPECT_TRUE(play_phone_mic(testkit::phone_mic_message(5, 0, {}), player_));
  EXPECT_EQ(heard_->written(), std::vector<std::size_t>{mic_frame_samples});
}

TEST_F(MicPlayerTest, OpeningReplacingAndClosing) {
  ASSERT_TRUE(play(10));
  EXPECT_TRUE(log_.contains("micrófono del móvil: abierto; se oye en el PC como «Line 1 (Virtual Audio Cable)»"));
  ASSERT_TRUE(play(15));
  EXPECT_EQ(player_.counts().lost, 4u);

  // A new stream replaces the old one quietly, its counts starting again.
  ASSERT_TRUE(play(40, testkit::phone_mic_flag::first));
  EXPECT_EQ(heard_->opens(), 2);
  EXPECT_EQ(player_.counts().lost, 0u);
  EXPECT_FALSE(log_.contains("cerrado"));

  // A full buffer drops the frame; the last flag closes with both counts.
  ASSERT_TRUE(play(42));
  heard_->full = true;
  ASSERT_TRUE(play(43, testkit::phone_mic_flag::last));
  EXPECT_TRUE(log_.contains("micrófono del móvil: cerrado (1 tramas perdidas, 1 descartadas por retraso)"));
  EXPECT_FALSE(player_.playing());
  EXPECT_FALSE(player_.last_packet_at().has_value());

  // The next packet opens a new stream with no gap counted against the old numbering.
  heard_->full = false;
  ASSERT_TRUE(play(90));
  EXPECT_EQ(heard_->opens(), 3);
  EXPECT_TRUE(player_.playing());
  EXPECT_EQ(player_.counts().lost, 0u);
}

TEST_F(MicPlayerTest, WithoutACableEveryPacketSaysSo) {
  heard_->absent = true;
  const std::string line =
      "micrófono del móvil: no hay dónde reproducirlo (ni un cable virtual ni el micrófono virtual de PulseAudio se "
      "abren); no se oirá";
  for (std::uint32_t sequence = 1; sequence <= 3; ++sequence) {
    EXPECT_TRUE(play(sequence));
    EXPECT_FALSE(player_.playing());
  }
  EXPECT_EQ(heard_->tried, 3) << "each packet looks for a cable again";
  EXPECT_TRUE(log_.contains(line));
  EXPECT_TRUE(heard_->written().empty());

  // A cable that appears is found by the next packet.
  heard_->absent = false;
  EXPECT_TRUE(play(4));
  EXPECT_TRUE(player_.playing());
}

}  // namespace
}  // namespace larkspool::client_vh
