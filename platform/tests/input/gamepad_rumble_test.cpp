// The rumble gamepad: the first event node that can rumble, or none.
#include "platform/input/gamepad_rumble.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace larkspool::platform {
namespace {

TEST(GamepadRumble, NoInputDevicesMeansNoGamepad) {
  if (std::filesystem::exists("/dev/input")) GTEST_SKIP() << "this machine has input devices";
  auto gamepad = first_rumble_gamepad();
  ASSERT_TRUE(gamepad);
  EXPECT_EQ(*gamepad, nullptr);
}

}  // namespace
}  // namespace larkspool::platform
