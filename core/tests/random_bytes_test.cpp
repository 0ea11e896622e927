// Random bytes fill every byte asked for, differ from draw to draw, and a failure comes back as one.
#include "core/random_bytes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

// Sizes around the kernel's 256-byte single-call bound and far past it (where replies can come
// in parts). Two draws of 16 bytes or more being equal, or a 1 KiB tail left at its marker, is a
// fault, not chance.
TEST(RandomBytesTest, FillsEverySizeWithFreshBytes) {
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{256}, std::size_t{257}, std::size_t{4 << 20}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> first(size, 0xA5), second(size, 0xA5);
    ASSERT_TRUE(random_bytes(first));
    ASSERT_TRUE(random_bytes(second));
    if (size >= 16) {
      EXPECT_NE(first, second);
    }
    if (size >= 1024) {
      EXPECT_FALSE(std::all_of(first.end() - 1024, first.end(), [](std::uint8_t b) { return b == 0xA5; }));
    }
  }
}

TEST(RandomBytesTest, ArraysComeFilledAndDistinct) {
  auto a = random_array<32>();
  auto b = random_array<32>();
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
}

// Memory the kernel cannot write to is refused: the caller sees a crypto failure, not bytes.
TEST(RandomBytesTest, AFailedDrawIsAnError) {
  auto drawn = random_bytes(std::span<std::uint8_t>(static_cast<std::uint8_t*>(nullptr), 16));
  ASSERT_FALSE(drawn);
  EXPECT_EQ(drawn.error().code, Errc::crypto);
}

}  // namespace
}  // namespace larkspool::core
