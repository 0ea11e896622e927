// What the display jobs and the roads back are handed by whoever runs them, instead of reaching
// for process-wide settings: the clock they keep time by, the program the guardian runs, the
// display system and the folder of the witness files.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/clocks/thread_clock.h"
#include "core/files/paths.h"
#include "platform/options.h"

namespace larkspool::stream_host {

// The restore program's command line, which its start parses: with `guardian_option PID` it waits
// for process PID to end, then puts the displays back (the guardian); with
// `restore_displays_option` it puts them back at once and ends (the next-logon entry).
inline constexpr std::string_view guardian_option = "--guardian";
inline constexpr std::string_view restore_displays_option = "--restaurar-pantallas";

struct DisplayParts {
  // Their pauses, the settle wait and the display system's own waits; a test hands in one whose
  // pauses only move its own time. Outlives every job it is handed to.
  core::ThreadClock* clock = &core::steady_thread_clock();
  // The program the guardian and the next-logon entry run, by the options above: the program's
  // start hands in its own. Empty: no guardian is started and no next-logon entry written (the
  // bridge start's restore says so). A test program names the real one, or one that does nothing.
  std::string restore_program;
  // The X display (or a display system handed in) and the places the display system is
  // opened on: the program's start hands those it read, a test its own.
  platform::PlatformOptions platform;
  // The host's folder (host_state_dir of the places the start read), where a session keeps the
  // witness files the roads back read. Unless one is handed in, a folder nothing can be made in:
  // no session then changes what it could not put back.
  std::filesystem::path host_folder = core::unusable_data_folder() / "host";
  // Whether the guardian has been started: once for all the parts one owner hands out, since it
  // watches the process, not a session or a job. Copies share it; the program's own parts hold
  // the program's. None: no guardian is started.
  std::shared_ptr<std::once_flag> guardian_started = std::make_shared<std::once_flag>();

  void pause(std::chrono::milliseconds length) const { clock->block_for(length); }
};

}  // namespace larkspool::stream_host
