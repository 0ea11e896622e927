// The pad bus: the in-process bus keeps the plug, report and motor contract; the uinput bus runs
// only where /dev/uinput opens.
#include "platform/input/pad_bus.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/input/gamepad_rumble.h"
#include "platform/input/pad_bus_emulated.h"

namespace larkspool::platform {
namespace {

class EmulatedPadBus : public ::testing::Test {
 protected:
  void SetUp() override {
    emulated_pad_bus::reset();
    auto opened = open_pad_bus(true);
    ASSERT_TRUE(opened) << opened.error().detail;
    bus_ = std::move(*opened);
  }
  void TearDown() override { emulated_pad_bus::reset(); }
  std::unique_ptr<PadBus> bus_;
};

TEST_F(EmulatedPadBus, SerialsCountFromOneAndComeBackWhenUnplugged) {
  auto first = bus_->plug(PadKind::Xbox360, 0x045E, 0x028E);
  auto second = bus_->plug(PadKind::DualShock4, 0x054C, 0x05C4);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->serial(), 1u);
  EXPECT_EQ((*second)->serial(), 2u);
  first->reset();
  auto third = bus_->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->serial(), 1u);
  auto pads = emulated_pad_bus::pads();
  ASSERT_EQ(pads.size(), 3u);
  EXPECT_FALSE(pads[0].plugged);
  EXPECT_EQ(pads[1].vendor, 0x054C);
  EXPECT_EQ(pads[1].product, 0x05C4);
  EXPECT_EQ(pads[1].kind, PadKind::DualShock4);
}

TEST_F(EmulatedPadBus, ReportsAreKeptAndUnplugSendsANeutralOneFirst) {
  auto pad = bus_->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(pad);
  XusbReport report{0x1000, 255, 3, -32768, 32767, 1, -1};
  EXPECT_TRUE((*pad)->submit(report));
  EXPECT_FALSE((*pad)->submit(Ds4Report{})) << "a report of the other kind";
  pad->reset();
  auto pads = emulated_pad_bus::pads();
  ASSERT_EQ(pads.size(), 1u);
  ASSERT_EQ(pads[0].reports.size(), 2u);
  EXPECT_EQ(std::get<XusbReport>(pads[0].reports[0]), report);
  EXPECT_EQ(std::get<XusbReport>(pads[0].reports[1]), XusbReport{});
  EXPECT_FALSE(pads[0].plugged);
}

TEST_F(EmulatedPadBus, MotorsReachTheListenerUntilThePadGoes) {
  auto pad = bus_->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(pad);
  auto listener = (*pad)->listen_motors();
  ASSERT_TRUE(listener);
  ASSERT_TRUE(emulated_pad_bus::set_motors((*pad)->serial(), {200, 10}));
  ASSERT_TRUE(emulated_pad_bus::set_motors((*pad)->serial(), {0, 0}));
  auto heard = (*listener)->next();
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, (MotorLevels{200, 10}));
  EXPECT_EQ((*listener)->next().value_or(MotorLevels{1, 1}), (MotorLevels{0, 0}));
  pad->reset();
  EXPECT_FALSE((*listener)->next()) << "the pad is gone";
  EXPECT_FALSE(emulated_pad_bus::set_motors(1, {1, 1}));
}

TEST_F(EmulatedPadBus, AWaitingListenerWakesWhenCancelledOrUnplugged) {
  auto pad = bus_->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(pad);
  auto listener = (*pad)->listen_motors();
  ASSERT_TRUE(listener);
  std::atomic<bool> ended{false};
  std::thread waiting([&] {
    EXPECT_FALSE((*listener)->next());
    ended = true;
  });
  (*listener)->cancel();
  waiting.join();
  EXPECT_TRUE(ended);
}

TEST_F(EmulatedPadBus, APlayStationPadHasNoMotorsAndARefusingBusPlugsNothing) {
  auto pad = bus_->plug(PadKind::DualShock4, 0x054C, 0x05C4);
  ASSERT_TRUE(pad);
  EXPECT_FALSE((*pad)->listen_motors());
  emulated_pad_bus::refuse_plugs(true);
  auto refused = bus_->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, core::Errc::refused);
}

bool uinput_opens() {
  int fd = open("/dev/uinput", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

TEST(UinputPadBus, WithoutTheNodeTheBusIsUnavailable) {
  if (uinput_opens()) GTEST_SKIP() << "/dev/uinput opens here";
  auto bus = open_pad_bus(false);
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().code, core::Errc::unavailable);
  EXPECT_NE(bus.error().detail.find("/dev/uinput"), std::string::npos);
}

TEST(UinputPadBus, PlugsBothKindsAndTakesReports) {
  if (!uinput_opens()) GTEST_SKIP() << "/dev/uinput does not open here";
  auto bus = open_pad_bus(false);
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
  auto before = first_rumble_gamepad(false);
  ASSERT_TRUE(before) << before.error().detail;
  if (*before) GTEST_SKIP() << "another pad that can rumble is plugged in";
  before->reset();

  auto bus = open_pad_bus(false);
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
    auto found = first_rumble_gamepad(false);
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
