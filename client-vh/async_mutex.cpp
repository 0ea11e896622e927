// The asynchronous lock: a hand-over from the holder to the oldest waiter, through the same
// capacity-one wakers the notifications use.
#include "client-vh/async_mutex.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace larkspool::client_vh {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<core::detail::Waker>(executor, 1);
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
    waiters_.push_back(waker);
  }
  // However the wait ends: out of the queue, and a hold handed to a waiter that did not take it
  // (cancelled at the same moment) goes on to the next one.
  struct Registration {
    AsyncMutex& owner;
    std::shared_ptr<core::detail::Waker>& waker;
    bool taken = false;
    ~Registration() {
      bool handed_over = false;
      {
        std::lock_guard lock(owner.mutex_);
        auto it = std::find(owner.waiters_.begin(), owner.waiters_.end(), waker);
        if (it != owner.waiters_.end()) {
          owner.waiters_.erase(it);
        } else {
          handed_over = !taken;
        }
      }
      if (handed_over) owner.unlock();
    }
  } registration{*this, waker};
  auto [ec, unused] = co_await waker->async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  (void)unused;
  if (ec) throw asio::system_error(ec);
  registration.taken = true;
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The hold passes straight to the oldest waiter: locked_ stays true.
  auto waker = std::move(waiters_.front());
  waiters_.pop_front();
  core::detail::wake(std::move(waker));
}

}  // namespace larkspool::client_vh
