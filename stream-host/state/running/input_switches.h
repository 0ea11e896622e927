// The kinds of client input sessions inject: the settings' three switches. Each change goes to the
// session runtime as a command, applied to the running session at once; the switches keep their
// present values, which a new session starts from. The page's change comes through the running
// host; config.ini is read again off the runtime whenever it is written, so a hand edit reaches a
// session too. A session never restarts for them, and reading them never touches a file.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "stream-contract/stream_parameters.h"
#include "stream-host/state/session_command.h"

namespace larkspool::stream_host {

class InputSwitches {
 public:
  // How often config.ini is read where it cannot be watched.
  static constexpr std::chrono::steady_clock::duration reread_every = std::chrono::seconds(2);

  InputSwitches(stream_contract::InputAllow initial, SessionCommandSender sessions)
      : allow_(initial), sessions_(std::move(sessions)) {}

  stream_contract::InputAllow read() const;

  // The page saved a switch: this is the reading from now on, and the session runtime hears it.
  void set(stream_contract::InputAllow allow);

  // A reading of config.ini takes a ticket before it begins and offers what it read with it; a
  // reading that began before the page's last change is older than that change and is dropped.
  // One that changes the switches goes to the session runtime as the page's change does.
  std::uint64_t ticket() const;
  void offer(stream_contract::InputAllow from_file, std::uint64_t ticket);

 private:
  // Under the lock: the runtime hears the changes in the order the switches take them.
  void tell_sessions();

  mutable std::mutex mutex_;
  stream_contract::InputAllow allow_;
  std::uint64_t changes_ = 0;
  SessionCommandSender sessions_;
};

}  // namespace larkspool::stream_host
