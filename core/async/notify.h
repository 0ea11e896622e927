// Wake-up signals for tasks: NotifyOne keeps one permit for a later waiter, NotifyAll keeps none.
#pragma once

#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace larkspool::core {

namespace detail {
// One parked task; try_send from any thread wakes it, capacity 1 so a wake never blocks.
// (Asio 1.22 cannot buffer a bare void(error_code) signature, hence the unused int.)
using Waker = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
// Wakes the parked task through its own executor (never a direct send: a runtime in teardown
// has abandoned its waits, and a send into one of those would crash).
void wake(std::shared_ptr<Waker> waker);

using WaiterQueue = std::deque<std::shared_ptr<Waker>>;

// Parks the calling task at the back of `queue` (guarded by `mutex`) until a wake reaches it,
// unless `take_now`, run under the lock, says it may go on at once. However the wait ends the task
// leaves the queue, also when its frame is destroyed while suspended; a wake already handed to it
// that it did not take goes to `pass_on`. Throws on cancellation.
asio::awaitable<void> park(std::mutex& mutex, WaiterQueue& queue, std::function<bool()> take_now,
                           std::function<void()> pass_on);
}  // namespace detail

// Wakes one waiting task; with none waiting, one permit stays for the next wait (at most one).
class NotifyOne {
 public:
  void notify_one();
  // Completes at the next notification, at once when a permit is pending. Cancellable.
  asio::awaitable<void> wait();

 private:
  std::mutex mutex_;
  bool permit_ = false;
  detail::WaiterQueue waiters_;
};

// Wakes every task waiting at that moment and stores nothing for later ones.
class NotifyAll {
 public:
  // A registration taken before checking a condition, so no notification between the check and
  // the wait is missed.
  class Waiter {
   public:
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&&) noexcept = default;
    ~Waiter();
    // Completes at the first notification after the registration. Cancellable.
    asio::awaitable<void> wait();

   private:
    friend class NotifyAll;
    Waiter(NotifyAll* owner, std::shared_ptr<detail::Waker> waker,
           std::list<std::shared_ptr<detail::Waker>>::iterator it)
        : owner_(owner), waker_(std::move(waker)), it_(it) {}
    NotifyAll* owner_;
    std::shared_ptr<detail::Waker> waker_;
    std::list<std::shared_ptr<detail::Waker>>::iterator it_;
  };

  // Registers a waiter woken by the next notify_waiters; the executor runs its completion.
  Waiter subscribe(const asio::any_io_executor& executor);
  asio::awaitable<Waiter> subscribe();
  void notify_waiters();

 private:
  void unregister(Waiter& waiter);
  std::mutex mutex_;
  std::list<std::shared_ptr<detail::Waker>> waiters_;
};

}  // namespace larkspool::core
