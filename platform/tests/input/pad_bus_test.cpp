// The pad bus on uinput, which runs only where /dev/uinput opens.
#include "platform/input/pad_bus.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/input/gamepad_rumble.h"

namespace larkspool::platform {
namespace {

bool uinput_opens() {
  int fd = open("/dev/uinput", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(UinputPadBus, WithoutTheNodeTheBusIsUnavailable) {
  if (uinput_opens()) GTEST_SKIP() << "/dev/uinput opens here";
  auto bus = open_pad_bus("/dev/uinput");
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().code, core::Errc::unavailable);
  EXPECT_NE(bus.error().detail.find("/dev/uinput"), std::string::npos);
}

TEST(UinputPadBus, PlugsBothKindsAndTakesReports) {
  if (!uinput_opens()) GTEST_SKIP() << "/dev/uinput does not open here";
  auto bus = open_pad_bus("/dev/uinput");
  ASSERT_TRUE(bus) << bus.error().detail;
  auto x360 = (*bus)->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(x360) << x360.error().detail;
  EXPECT_TRUE((*x360)->submit(XusbReport{0x1000, 255, 0, -32768, 32767, 0, 0}));
  auto listener = (*x360)->listen_motors();
  EXPECT_TRUE(listener);
  auto ds4 = (*bus)->plug(PadKind::DualShock4, 0x054C, 0x05C4);
  ASSERT_TRUE(ds4) << ds4.error().detail;
  EXPECT_NE((*ds4)->serial(), (*x360)->serial());
  EXPECT_TRUE((*ds4)->submit(Ds4Report{128, 127, 128, 127, 0x0008, 0, 0, 0}));
  x360->reset();
  if (listener) {
    EXPECT_FALSE((*listener)->next()) << "unplugging ends the listener";
  }
}

// A game's rumble on the plugged pad's event node, as the rumble test sets it, reaches the pad's
// listener: the two uinput backends meet through the kernel.
TEST(UinputPadBus, AGamesRumbleReachesTheListener) {
  if (!uinput_opens()) GTEST_SKIP() << "/dev/uinput does not open here";
  auto before = first_rumble_gamepad();
  ASSERT_TRUE(before) << before.error().detail;
  if (*before) GTEST_SKIP() << "another pad that can rumble is plugged in";
  before->reset();

  auto bus = open_pad_bus("/dev/uinput");
  ASSERT_TRUE(bus) << bus.error().detail;
  auto pad = (*bus)->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(pad) << pad.error().detail;
  auto listener = (*pad)->listen_motors();
  ASSERT_TRUE(listener) << listener.error().detail;
  auto heard = std::async(std::launch::async, [&] { return (*listener)->next(); });
  // However the test ends, the waiting listener is let go before its thread is joined.
  struct Release {
    MotorListener& listener;
    ~Release() { listener.cancel(); }
  } release{**listener};

  // The event node comes with the device; look until it is there.
  std::unique_ptr<RumbleGamepad> gamepad;
  auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!gamepad && std::chrono::steady_clock::now() < guard) {
    auto found = first_rumble_gamepad();
    ASSERT_TRUE(found) << found.error().detail;
    gamepad = std::move(*found);
    if (!gamepad) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(gamepad) << "no event node for the plugged pad";
  EXPECT_TRUE(gamepad->set_vibration({200.0 / 255.0, 10.0 / 255.0, 0, 0}));
  ASSERT_EQ(heard.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto levels = heard.get();
  ASSERT_TRUE(levels) << levels.error().detail;
  EXPECT_EQ(*levels, (MotorLevels{200, 10}));
  // The gamepad removes its effect as it goes, which the kernel asks the listener to confirm.
  auto rest = std::async(std::launch::async, [&] { return (*listener)->next(); });
  gamepad.reset();
  (*listener)->cancel();
  EXPECT_EQ(rest.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

}  // namespace
}  // namespace larkspool::platform
