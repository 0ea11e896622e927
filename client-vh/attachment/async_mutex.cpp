// The asynchronous lock: a hand-over from the holder to the oldest waiter, through the same
// capacity-one wakers the notifications use.
#include "client-vh/attachment/async_mutex.h"

namespace larkspool::client_vh {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  auto take_free_lock = [this] { return !std::exchange(locked_, true); };
  // A hold handed to a waiter that did not take it (cancelled at that moment) goes on to the next.
  auto pass_on = [this] { unlock(); };
  co_await core::detail::park(mutex_, waiters_, take_free_lock, pass_on);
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
