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

}  // namespace
}  // namespace larkspool::stream_host
