// A private Xvfb for one test: its own free display number (the server picks it and reports it on
// a pipe once it accepts clients), no TCP, ended with the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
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
  // this code; how long it took, or none when the server did not answer within `limit` (frozen).
  std::optional<std::chrono::microseconds> answer_time(std::chrono::milliseconds limit) const;

 private:
  PrivateXvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace larkspool::testkit
