// The page's rumble test on the in-process pad bus; its pauses are recorded and run out at once.
#include "client-vh/devices/rumble_test.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/manual_clock.h"
#include "testkit/pad/emulated_pad_bus.h"

namespace larkspool::client_vh {
namespace {

using namespace std::chrono_literals;
namespace bus = testkit::emulated_pad_bus;
using platform::VibrationLevels;

// Runs the rumble test against a pad on the emulated bus. The bus keeps its state outside the
// fixture, so it is reset before and after each test.
class RumbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::reset();
    parts_.find_gamepad = [] { return testkit::emulated_rumble_gamepad(); };
    // `parts_` holds a plain pointer while `clock_` owns the clock. A test that replaces `clock_`
    // must set this pointer again, or it would dangle.
    parts_.clock = clock_.get();
  }
  void TearDown() override { bus::reset(); }

  // The caller owns the pad and keeps it in a local for as long as the rumble test runs.
  std::unique_ptr<platform::PadTarget> plug() {
    auto b = testkit::open_emulated_pad_bus();
    EXPECT_TRUE(b);
    auto pad = (*b)->plug(platform::PadKind::Xbox360, 0x045E, 0x028E);
    EXPECT_TRUE(pad);
    return std::move(*pad);
  }
  // Reads the first pad on the bus, so a test must plug one before calling this.
  std::vector<VibrationLevels> settings() { return bus::pads().at(0).vibrations; }

  using Pauses = std::vector<testkit::ManualClock::duration>;
  // Each pause the test asked for; the clock runs each out at once.
  Pauses sleeps() const { return clock_->sleeps(); }

  std::unique_ptr<testkit::ManualClock> clock_ = std::make_unique<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  RumbleTestParts parts_;
};

// The pulse alternates 1 and 0 seven times, beginning and ending with 1, and the stop adds the
// eighth entry, a 0. There is a 100 ms pause after each of the seven settings and none after the
// stop, 700 ms in all.
TEST_F(RumbleTest, PulseOnTheRightMotorIsSevenSettingsAndAStop) {
  auto pad = plug();
  ASSERT_TRUE(wgi_rumble_test("rm", "pulso", parts_));
  std::vector<double> right;
  for (const auto& v : settings()) {
    // The other three levels are summed, so one check shows that the pulse did not spill onto
    // another motor.
    EXPECT_EQ(v.left_motor + v.left_trigger + v.right_trigger, 0.0);
    right.push_back(v.right_motor);
  }
  EXPECT_EQ(right, (std::vector<double>{1, 0, 1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(sleeps(), Pauses(7, 100ms));
}

TEST_F(RumbleTest, EachMotorAndPatternDrivesItsOwnField) {
  struct Case {
    const char* motor;
    const char* pattern;
    // The levels stand in the order left motor, right motor, left trigger, right trigger, so "lt"
    // with "suave" puts 0.35 in the third place.
    VibrationLevels first;
    std::chrono::milliseconds held;
  };
  const Case cases[] = {{"lt", "suave", {0, 0, 0.35, 0}, 600ms},
                        {"rt", "fuerte", {0, 0, 0, 1}, 600ms},
                        {"lm", "rafaga", {1, 0, 0, 0}, 120ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.motor);
    bus::reset();
    // A new clock starts with an empty list of pauses; otherwise the pauses of the earlier rows
    // would still be counted.
    clock_ = std::make_unique<testkit::ManualClock>(testkit::ManualClock::Sleeps::run);
    parts_.clock = clock_.get();
    auto pad = plug();
    ASSERT_TRUE(wgi_rumble_test(c.motor, c.pattern, parts_));
    // The empty levels are the stop, which must follow the single setting.
    EXPECT_EQ(settings(), (std::vector<VibrationLevels>{c.first, {}}));
    EXPECT_EQ(sleeps(), Pauses{c.held});
  }
}

TEST_F(RumbleTest, FailuresAndTheProbe) {
  struct Case {
    const char* motor;
    const char* pattern;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"probe", "whatever", std::nullopt},
      {"xx", "suave", "motor desconocido: xx"},
      {"rm", "latido", "patrón desconocido: latido"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.motor);
    bus::reset();
    auto pad = plug();
    auto outcome = wgi_rumble_test(c.motor, c.pattern, parts_);
    EXPECT_EQ(outcome.has_value(), !c.error);
    // The error is read only when there is one; a wrong outcome has already been reported by the
    // line above.
    if (c.error && !outcome) {
      EXPECT_EQ(outcome.error(), HapticFailure::said(*c.error));
    }
    EXPECT_TRUE(settings().empty()) << "nothing reaches the pad, not even the stop";
  }
}

// No pad is plugged here, so each search fails. A pause follows every try, the last included: 12 ×
// 150 ms, or 1.8 s of waiting before the test gives up.
TEST_F(RumbleTest, NoGamepadAfterTwelveTries) {
  int finds = 0;
  parts_.find_gamepad = [&]() -> core::Result<std::unique_ptr<platform::RumbleGamepad>> {
    ++finds;
    return testkit::emulated_rumble_gamepad();
  };
  auto outcome = wgi_rumble_test("rm", "suave", parts_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().why, HapticFailure::Why::NotYet);
  EXPECT_EQ(outcome.error().text,
            "Linux aún no presenta el mando como dispositivo de juego (evdev): espera el anuncio del mando. La "
            "silueta funciona porque el puente lo lee directamente");
  EXPECT_EQ(finds, 12);
  EXPECT_EQ(sleeps(), Pauses(12, 150ms));
}

// A pad with its two motors only (every evdev pad): the trigger tests say so and send nothing; the
// motors it has still play.
TEST_F(RumbleTest, TriggersOnAPadWithoutTriggerMotorsAreRefused) {
  struct TwoMotors : platform::RumbleGamepad {
    // The pad is handed over to the code under test, so the record lives in the test body and the
    // pad just points to it.
    std::vector<VibrationLevels>* seen;
    core::Result<void> set_vibration(const VibrationLevels& v) override {
      seen->push_back(v);
      return {};
    }
    bool has_trigger_motors() const override { return false; }
  };
  std::vector<VibrationLevels> seen;
  parts_.find_gamepad = [&]() -> core::Result<std::unique_ptr<platform::RumbleGamepad>> {
    auto pad = std::make_unique<TwoMotors>();
    pad->seen = &seen;
    return pad;
  };
  for (const char* motor : {"lt", "rt"}) {
    SCOPED_TRACE(motor);
    auto outcome = wgi_rumble_test(motor, "suave", parts_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), haptic_failure(HapticFailure::Why::NoTriggerMotors));
  }
  // Checked before the "lm" run below, which does write to the same list.
  EXPECT_TRUE(seen.empty());
  // The same kind of pad is accepted for a main motor: the refusal depends on the motor asked for,
  // not on the pad alone.
  EXPECT_TRUE(wgi_rumble_test("lm", "suave", parts_).has_value());
  EXPECT_EQ(seen, (std::vector<VibrationLevels>{{0.35, 0, 0, 0}, {}}));
}

TEST_F(RumbleTest, ASetFailureStillEndsWithTheStop) {
  struct Failing : platform::RumbleGamepad {
    std::vector<VibrationLevels>* seen;
    core::Result<void> set_vibration(const VibrationLevels& v) override {
      // The attempt is recorded before it fails, so the list shows what was tried, not what
      // worked.
      seen->push_back(v);
      return core::fail(core::Errc::io, "se desconectó");
    }
    bool has_trigger_motors() const override { return true; }
  };
  std::vector<VibrationLevels> seen;
  parts_.find_gamepad = [&]() -> core::Result<std::unique_ptr<platform::RumbleGamepad>> {
    auto pad = std::make_unique<Failing>();
    pad->seen = &seen;
    return pad;
  };
  auto outcome = wgi_rumble_test("lm", "pulso", parts_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), HapticFailure::said("se desconectó"));
  // The first failure ends the pulse: one setting was tried instead of seven, then the stop, and
  // no pause was taken.
  EXPECT_EQ(seen, (std::vector<VibrationLevels>{{1, 0, 0, 0}, {}}));
  EXPECT_TRUE(sleeps().empty());
}

}  // namespace
}  // namespace larkspool::client_vh
