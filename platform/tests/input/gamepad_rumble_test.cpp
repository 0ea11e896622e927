// The rumble gamepad: the in-process bus's first plugged pad, or none.
#include "platform/input/gamepad_rumble.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/input/pad_bus_emulated.h"

namespace larkspool::platform {
namespace {

TEST(GamepadRumble, TheEmulatedBusOffersItsFirstPluggedPad) {
  emulated_pad_bus::reset();
  auto none = first_rumble_gamepad(true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto bus = open_pad_bus(true);
  ASSERT_TRUE(bus);
  auto pad = (*bus)->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(pad);
  auto gamepad = first_rumble_gamepad(true);
  ASSERT_TRUE(gamepad && *gamepad);
  VibrationLevels levels{0.0, 1.0, 0.0, 0.0};
  EXPECT_TRUE((*gamepad)->set_vibration(levels));
  auto pads = emulated_pad_bus::pads();
  ASSERT_EQ(pads.size(), 1u);
  ASSERT_EQ(pads[0].vibrations.size(), 1u);
  EXPECT_EQ(pads[0].vibrations[0], levels);
  pad->reset();
  EXPECT_FALSE((*gamepad)->set_vibration(levels)) << "the pad is gone";
  emulated_pad_bus::reset();
}

TEST(GamepadRumble, NoInputDevicesMeansNoGamepad) {
  if (std::filesystem::exists("/dev/input")) GTEST_SKIP() << "this machine has input devices";
  auto gamepad = first_rumble_gamepad(false);
  ASSERT_TRUE(gamepad);
  EXPECT_EQ(*gamepad, nullptr);
}

}  // namespace
}  // namespace larkspool::platform
