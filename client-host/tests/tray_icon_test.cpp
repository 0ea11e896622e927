#include "client-host/tray_icon.h"

#include <gtest/gtest.h>

namespace larkspool::client_host {
namespace {

TEST(TrayIcon, RoundedBlackSquareWithAYellowEmblem) {
  auto rgba = tray_icon_rgba();
  ASSERT_EQ(rgba.size(), 16384u);
  auto at = [&](int x, int y) { return &rgba[(static_cast<std::size_t>(y) * 64 + x) * 4]; };
  // 4 + 3 + 2 + 1 clear pixels at each corner.
  int clear = 0;
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) clear += at(x, y)[3] == 0;
  EXPECT_EQ(clear, 40);
  EXPECT_EQ(at(3, 0)[3], 0);
  EXPECT_EQ(at(4, 0)[3], 208);  // the outer edge
  EXPECT_EQ(at(0, 4)[3], 208);
  EXPECT_EQ(at(63, 60)[3], 0);
  EXPECT_EQ(at(10, 10)[3], 255);
  EXPECT_EQ(at(10, 10)[0], 0);  // black inside
  // The emblem: full yellow where it is solid.
  const unsigned char* centre = at(32, 32);
  EXPECT_EQ(centre[0], 255);
  EXPECT_EQ(centre[1], 255);
  EXPECT_GE(centre[2], 49);
  EXPECT_LE(centre[2], 57);
}

}  // namespace
}  // namespace larkspool::client_host
