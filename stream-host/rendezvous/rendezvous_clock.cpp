// The real clock of remote access.
#include "stream-host/rendezvous/rendezvous_clock.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace larkspool::stream_host {

namespace {

// Takes the time from the steady clock and waits on an Asio timer made for each wait on the
// awaiting coroutine's executor. One stateless instance, made at the first request, is shared by
// those who ask for the clock.
class SteadyClock final : public RendezvousClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> sleep_until(time_point when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<RendezvousClock> steady_rendezvous_clock() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace larkspool::stream_host
