// Rumble from a game on the virtual Xbox 360 pad reaches the phone as notes, with one statistics
// line 10 s after the first change.
#include "client-vh/devices/vibration_listener.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "client-vh/attachment/phone_devices.h"
#include "client-vh/devices/virtual_pad.h"
#include "client-vh/tests/devices/devices_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/tests/temp_data_env.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"
#include "testkit/pad/emulated_pad_bus.h"

namespace larkspool::client_vh {
namespace {

using namespace std::chrono_literals;
namespace bus = testkit::emulated_pad_bus;
using test_support::take_notes;

constexpr const char* stats_200_10_255_0 =
    "vibración: los juegos la han pedido 2 veces en 10 s; fuerza máxima 255/255 (motor grande) y 10/255 (pequeño). Todo "
    "se ha mandado al móvil.";

class VibrationListenerTest : public ::testing::Test {
 protected:
  core::test_support::TempPlaces env_;
  std::shared_ptr<PhoneNoteQueue> notes_ = std::make_shared<PhoneNoteQueue>();
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  testkit::CapturedLog log_;
};

TEST_F(VibrationListenerTest, ChangesBecomeNotesAndTheStatisticsFollowTenSecondsOn) {
  VibrationListener listener(nullptr, notes_, clock_, log_.log());
  listener.on_levels({200, 10});
  clock_->advance(11s);
  listener.on_levels({255, 0});
  listener.on_levels({255, 0});  // a repeat is no change
  clock_->advance(11s);
  listener.on_levels({0, 0});
  EXPECT_EQ(take_notes(*notes_), (std::vector<std::string>{"rumble=200,10", "rumble=255,0", "rumble=0,0"}));
  EXPECT_EQ(log_.count(stats_200_10_255_0), 1u) << "written once";
}

TEST_F(VibrationListenerTest, RestingMotorsAtTheStartSendNothing) {
  VibrationListener listener(nullptr, notes_, clock_, log_.log());
  listener.on_levels({0, 0});
  listener.on_levels({0, 0});
  EXPECT_TRUE(take_notes(*notes_).empty());
}

TEST_F(VibrationListenerTest, TheGameRumblesThePresentedPadAndThePhoneHearsIt) {
  bus::reset();
  auto context = test_bridge_context(false, env_, log_.log());
  context.notes_to_phone = notes_;
  PadOptions options;
  options.open_bus = testkit::open_emulated_pad_bus;
  options.bus_name = testkit::emulated_pad_bus_name;
  options.clock = clock_;
  options.pad_kind = [] { return 0u; };
  PadSlot slot(DeviceParts(context), options);
  auto text = slot.present(PhonePadState{});
  ASSERT_EQ(text, std::optional<std::string>(
                      "mando del móvil: presentado en el sistema (el bus emulado de la prueba) como mando de Xbox"));
  std::vector<std::string> heard;
  auto hears = [&](std::size_t count) {
    return testkit::eventually([&] {
      for (auto& n : take_notes(*notes_)) heard.push_back(n);
      return heard.size() >= count;
    });
  };
  ASSERT_TRUE(hears(1));  // pad.type
  ASSERT_TRUE(bus::set_motors(1, {200, 10}));
  ASSERT_TRUE(hears(2));
  clock_->advance(11s);
  ASSERT_TRUE(bus::set_motors(1, {255, 0}));
  ASSERT_TRUE(hears(3));
  EXPECT_EQ(heard, (std::vector<std::string>{"pad.type=xbox", "rumble=200,10", "rumble=255,0"}));
  // The statistics line follows the third note: wait for it rather than read the log at once.
  EXPECT_TRUE(log_.wait_for(stats_200_10_255_0));
  bus::reset();
}

// The kernel keeps 15 bytes of a thread's name.
std::size_t threads_named(const std::string& name) {
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm == name.substr(0, 15)) ++count;
  }
  return count;
}

// The pad owns its listener's thread: when the slot goes, the thread has ended by the time the
// slot's end returns, though the game never set the motors.
TEST_F(VibrationListenerTest, TheListenersThreadEndsWithItsPad) {
  bus::reset();
  auto context = test_bridge_context(false, env_, log_.log());
  context.notes_to_phone = notes_;
  PadOptions options;
  options.open_bus = testkit::open_emulated_pad_bus;
  options.bus_name = testkit::emulated_pad_bus_name;
  options.clock = clock_;
  options.pad_kind = [] { return 0u; };
  std::size_t before = threads_named("larkspool-vibracion");
  {
    PadSlot slot(DeviceParts(context), options);
    ASSERT_TRUE(slot.present(PhonePadState{}).has_value());
    EXPECT_TRUE(testkit::eventually([&] { return threads_named("larkspool-vibracion") == before + 1; }));
  }
  EXPECT_EQ(threads_named("larkspool-vibracion"), before);
  bus::reset();
}

}  // namespace
}  // namespace larkspool::client_vh
