// The clock behind every remote-access timer (connect bound, beat, reconnect delay, punching
// rounds), so tests can step through half an hour of delays without waiting for them.
#pragma once

#include <chrono>
#include <memory>

#include <asio/awaitable.hpp>

namespace larkspool::stream_host {

class RendezvousClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~RendezvousClock() = default;
  virtual time_point now() = 0;
  // Completes at `when`, at once when it has passed. Cancellable.
  virtual asio::awaitable<void> sleep_until(time_point when) = 0;
};

// The monotonic clock with Asio timers.
std::shared_ptr<RendezvousClock> steady_rendezvous_clock();

}  // namespace larkspool::stream_host
