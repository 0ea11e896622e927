// Time as the bridge's pauses and time limits see it, so tests can run them without waiting.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

namespace larkspool::client_vh {

class BridgeClock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~BridgeClock() = default;
  virtual TimePoint now() = 0;
  // Completes once `duration` has passed; cancellable (a cancelled sleep throws operation_aborted).
  virtual asio::awaitable<void> sleep_for(Duration duration) = 0;
};

// steady_clock and the runtime's timers.
std::shared_ptr<BridgeClock> steady_bridge_clock();

}  // namespace larkspool::client_vh
