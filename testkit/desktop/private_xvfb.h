// A private X server for one test: its own free display number (the server picks it and reports it
// on a pipe once it accepts clients), no TCP, ended with the test. Xvfb, or for several outputs
// Xorg with the dummy driver (private_xorg.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/process/process.h"

namespace larkspool::testkit {

struct XvfbScreen {
  std::uint32_t width = 640, height = 480;
};

class PrivateXvfb {
 public:
  // Waits until the server is ready; fails when Xvfb is missing or does not start.
  static core::Result<std::unique_ptr<PrivateXvfb>> start(std::vector<XvfbScreen> screens = {XvfbScreen{}});
  // Xorg with the dummy video driver as an ordinary process: 16 outputs DUMMY0..DUMMY15, the first
  // connected and at `first` (a mode its list has), the rest without a monitor, each with a CRTC of
  // its own; the screen can grow to 8192×4096. Its configuration and log live in `folder`.
  static core::Result<std::unique_ptr<PrivateXvfb>> start_dummy_xorg(const std::filesystem::path& folder,
                                                                     XvfbScreen first = {1920, 1080});
  ~PrivateXvfb();
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // Runs an X client (xsetroot, xdotool, …) against this server and waits for it.
  core::Result<platform::RunOutput> run(std::vector<std::string> argv) const;
  // Ends the server now, as a crash of the X server would.
  void kill();
  // Connects as a new client and makes one round trip (GetInputFocus), speaking the protocol from
  // this code; how long it took. `timed_out` when the server did not answer within `limit` (frozen);
  // other errors say why the round trip could not be made.
  core::Result<std::chrono::microseconds> answer_time(std::chrono::milliseconds limit) const;

 private:
  PrivateXvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  // Starts the server program with these arguments (the display number is written to fd 3).
  static core::Result<std::unique_ptr<PrivateXvfb>> launch(std::vector<std::string> args);
  pid_t pid_;
  std::string display_;
};

}  // namespace larkspool::testkit
