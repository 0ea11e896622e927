// The kinds of client input a running session injects: the settings' three switches, read again
// at most every 2 s (so a hand edit of config.ini reaches a session too) and at once when the page
// changes one. A session never restarts for them.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "stream-contract/stream_parameters.h"

namespace larkspool::stream_host {

class InputSwitches {
 public:
  using Clock = std::chrono::steady_clock;
  using Load = std::function<InputAllow()>;

  static constexpr Clock::duration reread_after = std::chrono::seconds(2);

  // Without `load` the switches change only through set().
  explicit InputSwitches(InputAllow initial, Load load = {});

  // The switches now: the last reading while it is younger than 2 s (or the clock went back),
  // else a fresh one.
  InputAllow read(Clock::time_point now);

  // The page saved a switch: this is the reading from now on.
  void set(InputAllow allow, Clock::time_point now);

 private:
  std::mutex mutex_;
  Load load_;
  InputAllow allow_;
  Clock::time_point read_at_;
};

}  // namespace larkspool::stream_host
