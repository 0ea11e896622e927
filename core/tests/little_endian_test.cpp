/*
 * Checks the little-endian put, append and get helpers against byte sequences written out by hand,
 * then reads the same bytes back, so a mistake shared by writer and reader still shows.
 */
#include "core/little_endian.h"

#include <array>
#include <vector>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

TEST(LittleEndian, LowByteFirst) {
  std::array<std::uint8_t, 14> out{};
  put_le16(out.data(), 0x0102);
  // The fields are packed with no padding, at offsets 0, 2 and 6 (2 + 4 + 8 = 14 bytes), so the
  // wider ones are not aligned.
  put_le32(out.data() + 2, 0x03040506);
  put_le64(out.data() + 6, 0x0708090A0B0C0D0Eull);
  EXPECT_EQ(out, (std::array<std::uint8_t, 14>{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09,
                                               0x08, 0x07}));
  EXPECT_EQ(get_le16(out.data()), 0x0102);
  EXPECT_EQ(get_le32(out.data() + 2), 0x03040506u);
  EXPECT_EQ(get_le64(out.data() + 6), 0x0708090A0B0C0D0Eull);
}

TEST(LittleEndian, HighBitsSurviveAndAppendGrows) {
  std::vector<std::uint8_t> out{0xAA};
  append_le16(out, 0xFFFE);
  append_le32(out, 0x80000001u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xAA, 0xFE, 0xFF, 0x01, 0x00, 0x00, 0x80}));
  // The leading 0xAA shifts the fields to odd offsets, 1 and 3.
  EXPECT_EQ(get_le16(out.data() + 1), 0xFFFE);
  EXPECT_EQ(get_le32(out.data() + 3), 0x80000001u);
  std::array<std::uint8_t, 8> all{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(get_le64(all.data()), UINT64_MAX);
}

}  // namespace
}  // namespace larkspool::core
