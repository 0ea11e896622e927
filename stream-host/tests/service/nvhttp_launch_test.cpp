// The query fields of /launch and /resume.
#include "stream-host/service/nvhttp_launch.h"

#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

TEST(MapGetU32, NotTrimmed) {
  std::map<std::string, std::string> map{{"a", " 5"}, {"b", "+5"}, {"c", "4294967296"}};
  EXPECT_EQ(map_get_u32(map, "a"), std::nullopt);
  EXPECT_EQ(map_get_u32(map, "b"), 5u);
  EXPECT_EQ(map_get_u32(map, "c"), std::nullopt);
  EXPECT_EQ(map_get_u32(map, "d"), std::nullopt);
}

struct KeyIdCase {
  const char* text;
  std::optional<std::uint32_t> want;
};

// Clients print the id as a signed int, so half of them send a minus sign; the unsigned text of
// the same bits is the same id.
constexpr KeyIdCase key_id_cases[] = {
    {"1", 1u},
    {"+7", 7u},
    {"0", 0u},
    {"-0", 0u},
    {"-1", 0xFFFFFFFFu},
    {"4294967295", 0xFFFFFFFFu},  // the unsigned form of -1
    {"-123456", 0xFFFE1DC0u},
    {"4294843840", 0xFFFE1DC0u},  // the unsigned form of -123456
    {"2147483647", 0x7FFFFFFFu},
    {"-2147483648", 0x80000000u},  // the lowest int
    {"2147483648", 0x80000000u},
    {"-2147483649", std::nullopt},  // below the lowest int
    {"4294967296", std::nullopt},   // above the highest unsigned
    {"-4294967295", std::nullopt},
    {"99999999999999999999999", std::nullopt},
    {"", std::nullopt},
    {"-", std::nullopt},
    {"+", std::nullopt},
    {"--5", std::nullopt},
    {"-+5", std::nullopt},
    {"+-5", std::nullopt},
    {" 5", std::nullopt},
    {"5 ", std::nullopt},
    {"0x10", std::nullopt},
    {"1e3", std::nullopt},
    {"abc", std::nullopt},
};

TEST(ParseKeyId, SignedOrUnsignedThirtyTwoBits) {
  for (const auto& c : key_id_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_key_id(c.text), c.want);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
