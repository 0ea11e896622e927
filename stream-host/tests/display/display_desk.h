// A seeded emulated PC for the display tests, with a clock whose pauses only move its own time:
// the waits of the jobs it is handed to and the virtual display driver's delay pass at once.
#pragma once

#include <chrono>
#include <cstdint>

#include <filesystem>

#include "core/files/paths.h"
#include "platform/options.h"
#include "stream-host/display/display_parts.h"
#include "stream-host/state/host_config.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/manual_clock.h"
#include "testkit/process/own_program.h"
#include "testkit/process_options.h"

namespace larkspool::stream_host::testing {

// The emulated PC the display tests hand their queries and jobs, in the folders the test program's
// start made its own: the state file and driver folder in a folder of its data folder where nothing
// finds them unless handed these options, the run-once entries in its config folder, and the
// witness files the journal notes in its host folder.
inline platform::PlatformOptions pc() {
  const auto start = testkit::environment_platform_options();
  auto folder = core::data_folder_or_place(*start.data) / "pc";
  return testkit::emulated_pc({.config_home = start.config_home,
                               .home = start.home,
                               .vdd_root = (folder / "VirtualDisplayDriver").string(),
                               .data = start.data},
                              folder / "emulated-displays.json");
}
// Where the display side of these tests keeps its witness files: the host folder of the places of pc().
inline std::filesystem::path host_folder() { return host_state_dir(*pc().data); }
// The restore program is this test program, whose start as a guardian ends at once.
inline DisplayParts pc_parts() {
  return {.restore_program = testkit::own_program(), .platform = pc(), .host_folder = host_folder()};
}

class FakeDisplayTime {
 public:
  explicit FakeDisplayTime(platform::PlatformOptions places = pc(), std::filesystem::path host = host_folder())
      : places_(std::move(places)), host_(std::move(host)) {
    // The emulated PC keeps the same time: its virtual display driver answers after a delay.
    clock_.on_sleep = [this](testkit::ManualClock::duration pause, std::size_t) {
      if (emulated()) testkit::set_emulated_display_clock_ms(places_, ms_at(clock_.now() + pause));
      return true;
    };
    if (emulated()) testkit::set_emulated_display_clock_ms(places_, ms());
  }
  ~FakeDisplayTime() {
    if (emulated()) testkit::set_emulated_display_clock_ms(places_, std::nullopt);
  }
  std::int64_t ms() { return ms_at(clock_.now()); }
  // What the display jobs are handed to keep this time, on this PC, with the witness files in `host`.
  // `restore_program`: what the guardian and the next-logon entry run; unless named, this test
  // program, whose start as a guardian ends at once.
  DisplayParts parts(std::string restore_program = testkit::own_program()) {
    return {.clock = &clock_, .restore_program = std::move(restore_program), .platform = places_, .host_folder = host_};
  }

 private:
  // An X server keeps its own time: only an emulated PC is told the test's.
  bool emulated() const { return testkit::emulated_pc_of(places_) != nullptr; }
  std::int64_t ms_at(testkit::ManualClock::time_point t) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - base_).count();
  }

  platform::PlatformOptions places_;
  std::filesystem::path host_;
  testkit::ManualClock clock_{testkit::ManualClock::Sleeps::run};
  testkit::ManualClock::time_point base_ = clock_.now() - std::chrono::seconds(1);
};

// DELL (\\.\DISPLAY1, 1920×1080 at 60, 144 and 120 Hz, 2560×1440, a 16-bit 1280×720; HDR capable).
inline testkit::EmulatedDisplaySystem one_monitor() {
  testkit::EmulatedDisplaySystem system;
  testkit::add_emulated_monitor(
      system, "NVIDIA GeForce", "DELL U2720Q",
      {{1920, 1080, 60}, {1920, 1080, 144}, {1920, 1080, 120}, {2560, 1440, 60}, {1280, 720, 60, 16}}, {1920, 1080, 60},
      testkit::EmulatedHdr{true});
  return system;
}

inline testkit::EmulatedDisplaySystem with_virtual_driver(testkit::EmulatedDisplaySystem system) {
  testkit::add_installed_virtual_driver(system);
  return system;
}

}  // namespace larkspool::stream_host::testing
