// The session's live input switches.
#include "stream-host/state/running/input_switches.h"

namespace larkspool::stream_host {

InputSwitches::InputSwitches(InputAllow initial, Load load)
    : load_(std::move(load)), allow_(initial), read_at_(Clock::now()) {}

InputAllow InputSwitches::read(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!load_ || now < read_at_ || now - read_at_ < reread_after) return allow_;
  allow_ = load_();
  read_at_ = now;
  return allow_;
}

void InputSwitches::set(InputAllow allow, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  allow_ = allow;
  read_at_ = now;
}

}  // namespace larkspool::stream_host
