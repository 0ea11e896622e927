// The CVT timings of the modes made for a virtual display, against what X's `cvt` tool prints for
// the same sizes at 60 Hz.
#include <gtest/gtest.h>

#include "platform/display/detail/cvt_timing.h"

namespace larkspool::platform::detail {
namespace {

struct CvtCase {
  std::uint32_t width, height;
  CvtTiming want;
};

constexpr CvtCase cvt_cases[] = {
    {1280, 720, {74'500'000, 1344, 1472, 1664, 723, 728, 748}},
    {1920, 1080, {173'000'000, 2048, 2248, 2576, 1083, 1088, 1120}},
    {2560, 1440, {312'250'000, 2752, 3024, 3488, 1443, 1448, 1493}},
    {1024, 768, {63'500'000, 1072, 1176, 1328, 771, 775, 798}},  // 4:3, four sync lines
    {1280, 800, {83'500'000, 1352, 1480, 1680, 803, 809, 831}},  // 16:10, six
    // 5:4, seven; the sync is 8 % of the line rounded down to the cell, 136 pixels (the tool
    // prints 128 here, against its own rounding elsewhere).
    {1280, 1024, {109'000'000, 1360, 1496, 1712, 1027, 1034, 1063}},
    {3440, 1440, {419'500'000, 3696, 4064, 4688, 1443, 1453, 1493}},  // no standard ratio: ten
    {1000, 700, {56'000'000, 1048, 1144, 1288, 703, 713, 727}},
    // A width off the 8-pixel cell keeps its pixels; the blanking is the rounded width's.
    {1366, 768, {85'250'000, 1440, 1576, 1784, 771, 781, 798}},
    {1001, 700, {56'500'000, 1056, 1152, 1296, 703, 713, 727}},
};

TEST(CvtTiming, MatchesTheCvtTool) {
  for (const auto& c : cvt_cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    EXPECT_EQ(cvt_timing(c.width, c.height, 60), c.want);
  }
}

}  // namespace
}  // namespace larkspool::platform::detail
