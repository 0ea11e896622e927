// The sessions' input switches.
#include "stream-host/state/running/input_switches.h"

namespace larkspool::stream_host {

stream_contract::InputAllow InputSwitches::read() const {
  std::lock_guard lock(mutex_);
  return allow_;
}

void InputSwitches::set(stream_contract::InputAllow allow) {
  std::lock_guard lock(mutex_);
  allow_ = allow;
  ++changes_;
  tell_sessions();
}

std::uint64_t InputSwitches::ticket() const {
  std::lock_guard lock(mutex_);
  return changes_;
}

void InputSwitches::offer(stream_contract::InputAllow from_file, std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (ticket != changes_ || from_file == allow_) return;
  allow_ = from_file;
  tell_sessions();
}

void InputSwitches::tell_sessions() { sessions_.send(SessionCommand{SessionCommand::InputSwitchesChange{allow_}}); }

}  // namespace larkspool::stream_host
