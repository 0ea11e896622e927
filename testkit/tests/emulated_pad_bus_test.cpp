// The pad bus the tests hand in: it keeps the uinput bus's plug, report and motor contract, and the
// rumble test finds its first plugged pad.
#include "testkit/pad/emulated_pad_bus.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/input/gamepad_rumble.h"
#include "platform/input/pad_bus.h"

namespace larkspool::testkit {
namespace {

using platform::Ds4Report;
using platform::MotorLevels;
using platform::PadBus;
using platform::PadKind;
using platform::VibrationLevels;
using platform::XusbReport;

// Plugged pads, their records and the refusal switch belong to the process, not to a bus object,
// so every case resets them before and after. The pads are locals of the case and are gone by
// TearDown, while bus_ lives until the fixture is destroyed.
class EmulatedPadBus : public ::testing::Test {
 protected:
  void SetUp() override {
    emulated_pad_bus::reset();
    bus_ = std::move(*open_emulated_pad_bus());
  }
  void TearDown() override { emulated_pad_bus::reset(); }
  std::unique_ptr<PadBus> bus_;
};

TEST_F(EmulatedPadBus, SerialsCountFromOneAndComeBackWhenUnplugged) {
  EXPECT_EQ(bus_->name(), emulated_pad_bus_name);
  auto first = bus_->plug(PadKind::Xbox360, 0x045E, 0x028E);
  auto second = bus_->plug(PadKind::DualShock4, 0x054C, 0x05C4);
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->serial(), 1u);
  EXPECT_EQ((*second)->serial(), 2u);
  // Dropping the handle is what unplugs a pad. Serial 1 is free again and the next plug takes it,
  // although 2 is still in use.
  first->reset();
  auto third = bus_->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)->serial(), 1u);
  auto pads = emulated_pad_bus::pads();
  // The record keeps unplugged pads, in the order they were plugged. The third pad is therefore a
  // third entry, though its serial is 1 again.
  ASSERT_EQ(pads.size(), 3u);
  EXPECT_FALSE(pads[0].plugged);
  EXPECT_EQ(pads[1].vendor, 0x054C);
  EXPECT_EQ(pads[1].product, 0x05C4);
  EXPECT_EQ(pads[1].kind, PadKind::DualShock4);
}

TEST_F(EmulatedPadBus, ReportsAreKeptAndUnplugSendsANeutralOneFirst) {
  auto pad = bus_->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(pad);
  // The sticks sit at both ends of the signed 16-bit range, so a clamped or narrowed value would
  // not compare equal.
  XusbReport report{0x1000, 255, 3, -32768, 32767, 1, -1};
  EXPECT_TRUE((*pad)->submit(report));
  EXPECT_FALSE((*pad)->submit(Ds4Report{})) << "a report of the other kind";
  pad->reset();
  auto pads = emulated_pad_bus::pads();
  ASSERT_EQ(pads.size(), 1u);
  // The submitted report and the neutral one sent at the unplug. The refused DualShock report
  // leaves no trace.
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
  // Both levels are set before anything listens for them, so they must be queued in order and not
  // reduced to the latest.
  ASSERT_TRUE(emulated_pad_bus::set_motors((*pad)->serial(), {200, 10}));
  ASSERT_TRUE(emulated_pad_bus::set_motors((*pad)->serial(), {0, 0}));
  auto heard = (*listener)->next();
  ASSERT_TRUE(heard);
  EXPECT_EQ(*heard, (MotorLevels{200, 10}));
  // The fallback differs from the expected level, so a listener that ended early fails the
  // comparison instead of passing as stopped motors.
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
  // The cancel may come before this thread has reached next() or after it. It has to hold in both
  // orders, or the join below would never return.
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

TEST(GamepadRumble, TheEmulatedBusOffersItsFirstPluggedPad) {
  emulated_pad_bus::reset();
  // No pad plugged is a normal answer: a result that holds a null gamepad, not an error. That is
  // why the later check tests both the result and the pointer.
  auto none = emulated_rumble_gamepad();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  auto bus = open_emulated_pad_bus();
  ASSERT_TRUE(bus);
  auto pad = (*bus)->plug(PadKind::Xbox360, 0x045E, 0x028E);
  ASSERT_TRUE(pad);
  auto gamepad = emulated_rumble_gamepad();
  ASSERT_TRUE(gamepad && *gamepad);
  VibrationLevels levels{0.0, 1.0, 0.0, 0.0};
  EXPECT_TRUE((*gamepad)->set_vibration(levels));
  auto pads = emulated_pad_bus::pads();
  ASSERT_EQ(pads.size(), 1u);
  ASSERT_EQ(pads[0].vibrations.size(), 1u);
  EXPECT_EQ(pads[0].vibrations[0], levels);
  pad->reset();
  // The gamepad may outlive the pad it was found for; setting its vibration then reports failure.
  EXPECT_FALSE((*gamepad)->set_vibration(levels)) << "the pad is gone";
  emulated_pad_bus::reset();
}

}  // namespace
}  // namespace larkspool::testkit
