// The phone note queue: prebuilt 0x48 notes, first in first out, the oldest giving way at 16.
#include "client-vh/link/phone_notes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client-vh/link/link_message.h"
#include "core/tests/temp_data_env.h"
#include "testkit/log/captured_log.h"

namespace larkspool::client_vh {
namespace {

// The text length sits at bytes 37 and 38, low byte first, and the text starts at 39. "nota 1" has
// 6 bytes, so its note is 45 bytes long.
std::string note_text(const Bytes& note) {
  EXPECT_GE(note.size(), 39u);
  std::size_t length = note[37] | note[38] << 8;
  EXPECT_EQ(note.size(), 39 + length);
  return std::string(note.begin() + 39, note.end());
}

class PhoneNotes : public ::testing::Test {
 protected:
  core::test_support::TempPlaces env_;
  PhoneNoteQueue queue_;
  testkit::CapturedLog log_;
};

TEST_F(PhoneNotes, OldestGivesWayAtSixteenWithOneLogLine) {
  // The 17th note pushes out "nota 0", which leaves 1 to 16 in order. Only that overflow writes to
  // the log.
  for (int i = 0; i < 17; ++i) queue_phone_note(queue_, "nota " + std::to_string(i), log_.log());
  auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("estado hacia el móvil: la cola se llena y nadie la vacía; se descarta lo viejo"),
            std::string::npos);
  for (int i = 1; i < 17; ++i) {
    auto note = phone_queue_pop(queue_);
    ASSERT_TRUE(note);
    EXPECT_EQ(note_text(*note), "nota " + std::to_string(i));
  }
  EXPECT_EQ(phone_queue_pop(queue_), std::nullopt);
}

TEST_F(PhoneNotes, BuiltAsA0x48WithBothWordsZero) {
  queue_phone_note(queue_, "mic.available=0", log_.log());
  auto note = phone_queue_pop(queue_);
  ASSERT_TRUE(note);
  auto header = LinkMessageHeader::parse(*note);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->type, 0x48);
  EXPECT_EQ(header->device_token, 0u);
  // The payload is counted from byte 33: four zero bytes, two of length and the 15 of the text, 21
  // in all.
  EXPECT_EQ(header->payload_length, 6u + 15u);
  EXPECT_TRUE(std::all_of(note->begin() + 33, note->begin() + 37, [](auto b) { return b == 0; }));
  EXPECT_EQ(note_text(*note), "mic.available=0");
}

TEST_F(PhoneNotes, LongTextCutTo512BytesOnACharacterBoundary) {
  queue_phone_note(queue_, std::string(600, 'a'), log_.log());
  auto note = phone_queue_pop(queue_);
  ASSERT_TRUE(note);
  // 39 bytes ahead of the text plus the 512 that are kept.
  EXPECT_EQ(note->size(), 551u);

  // 511 ASCII bytes and then "ñ": the character would end at byte 513, so it stays out whole.
  queue_phone_note(queue_, std::string(511, 'a') + "ñ", log_.log());
  // "ñ" takes two bytes in UTF-8. Cutting at exactly 512 would keep only its first byte and leave
  // the note with invalid text.
  note = phone_queue_pop(queue_);
  ASSERT_TRUE(note);
  EXPECT_EQ(note_text(*note), std::string(511, 'a'));
}

TEST_F(PhoneNotes, ClearDropsEverything) {
  queue_phone_note(queue_, "a", log_.log());
  queue_phone_note(queue_, "b", log_.log());
  clear_phone_queue(queue_);
  EXPECT_EQ(phone_queue_pop(queue_), std::nullopt);
}

}  // namespace
}  // namespace larkspool::client_vh
