// Time as the updater sees it: the wall clock for its records and idle time, and its waits, so
// tests can run an hour of schedule without waiting for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include <asio/awaitable.hpp>

namespace larkspool::client_vh {

class UpdateClock {
 public:
  virtual ~UpdateClock() = default;
  // Whole seconds since 1970-01-01 UTC; 0 when the clock reads earlier.
  virtual std::uint64_t unix_seconds() = 0;
  // Completes once `duration` has passed; cancellable.
  virtual asio::awaitable<void> sleep_for(std::chrono::seconds duration) = 0;
};

// The system clock and the runtime's timers.
std::shared_ptr<UpdateClock> system_update_clock();

}  // namespace larkspool::client_vh
