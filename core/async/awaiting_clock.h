// A steady clock that tasks also wait on: their pauses, time limits and timers, so that tests can
// run through them without waiting.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "core/clocks/steady_clock.h"

namespace larkspool::core {

class AwaitingClock : public virtual SteadyClock {
 public:
  // Completes at `when`, at once when it has passed. Cancellable: a cancelled sleep throws
  // operation_aborted.
  virtual asio::awaitable<void> sleep_until(time_point when) = 0;
  // Completes once `length` has passed, cancellable the same way; by default a sleep until
  // now() + length.
  virtual asio::awaitable<void> sleep_for(duration length);
};

// std::chrono::steady_clock and Asio's timers; one shared clock.
std::shared_ptr<AwaitingClock> steady_awaiting_clock();

}  // namespace larkspool::core
