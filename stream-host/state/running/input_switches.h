// The kinds of client input a running session injects: the settings' three switches. The page's
// change reaches them at once; config.ini is read again every 2 s off the runtime (so a hand edit
// reaches a session too). A session never restarts for them, and reading them never touches a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "stream-contract/stream_parameters.h"

namespace larkspool::stream_host {

class InputSwitches {
 public:
  static constexpr std::chrono::steady_clock::duration reread_every = std::chrono::seconds(2);

  explicit InputSwitches(stream_contract::InputAllow initial) : allow_(initial) {}

  stream_contract::InputAllow read() const;

  // The page saved a switch: this is the reading from now on.
  void set(stream_contract::InputAllow allow);

  // A reading of config.ini takes a ticket before it begins and offers what it read with it; a
  // reading that began before the page's last change is older than that change and is dropped.
  std::uint64_t ticket() const;
  void offer(stream_contract::InputAllow from_file, std::uint64_t ticket);

 private:
  mutable std::mutex mutex_;
  stream_contract::InputAllow allow_;
  std::uint64_t changes_ = 0;
};

}  // namespace larkspool::stream_host
