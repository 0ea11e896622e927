// What the display jobs and the roads back are handed by whoever runs them, instead of reaching
// for process-wide settings: the clock they keep time by, the program the guardian runs, the
// display system and the folder of the witness files.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "core/clocks/thread_clock.h"
#include "core/files/paths.h"
#include "platform/options.h"

namespace larkspool::stream_host {

struct DisplayParts {
  // Their pauses, the settle wait and the display system's own waits; a test hands in one whose
  // pauses only move its own time. Outlives every job it is handed to.
  core::ThreadClock* clock = &core::steady_thread_clock();
  // What the guardian and the next-logon entry run; empty: this executable. A test program that
  // drives a session names the real one, or one that does nothing.
  std::string restore_program;
  // The display choice, the X display and the emulated system's places the display system is
  // opened on: the program's start hands those it read, a test its own.
  platform::PlatformOptions platform;
  // The host's folder (host_state_dir of the places the start read), where a session keeps the
  // witness files the roads back read. Unless one is handed in, a folder nothing can be made in:
  // no session then changes what it could not put back.
  std::filesystem::path host_folder = core::unusable_data_folder() / "host";

  void pause(std::chrono::milliseconds length) const { clock->block_for(length); }
};

}  // namespace larkspool::stream_host
