// Wake-up signals built on capacity-one concurrent channels, which any thread may poke.
#include "core/async/notify.h"

#include <algorithm>

#include <asio/post.hpp>

#include "core/async/as_result.h"

namespace larkspool::core {

namespace detail {
// Posted, a wake for a runtime that is shutting down is simply never run there.
void wake(std::shared_ptr<Waker> waker) {
  auto executor = waker->get_executor();
  asio::post(executor, [waker = std::move(waker)] { waker->try_send(asio::error_code{}, 0); });
}

asio::awaitable<void> park(std::mutex& mutex, WaiterQueue& queue, std::function<bool()> take_now,
                           std::function<void()> pass_on) {
  auto executor = co_await asio::this_coro::executor;
  // A waker only for a task that waits: a lock taken free or a pending permit costs nothing more.
  std::shared_ptr<Waker> waker;
  {
    std::lock_guard lock(mutex);
    if (take_now()) co_return;
    waker = std::make_shared<Waker>(executor, 1);
    queue.push_back(waker);
  }
  // The executor may be gone when the frame dies suspended, so nobody may poke the waker then.
  struct Registration {
    std::mutex& mutex;
    WaiterQueue& queue;
    std::function<void()>& pass_on;
    std::shared_ptr<Waker>& waker;
    bool woken = false;
    ~Registration() {
      bool handed_over = false;
      {
        std::lock_guard lock(mutex);
        auto it = std::find(queue.begin(), queue.end(), waker);
        if (it != queue.end()) {
          queue.erase(it);
        } else {
          handed_over = !woken;
        }
      }
      if (handed_over) pass_on();
    }
  } registration{mutex, queue, pass_on, waker};
  auto [ec, inner] = co_await waker->async_receive(as_result);
  (void)inner;
  if (ec) throw asio::system_error(ec);
  registration.woken = true;
}
}  // namespace detail

void NotifyOne::notify_one() {
  std::lock_guard lock(mutex_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  auto waker = std::move(waiters_.front());
  waiters_.pop_front();
  detail::wake(std::move(waker));
}

asio::awaitable<void> NotifyOne::wait() {
  auto take_permit = [this] { return std::exchange(permit_, false); };
  auto pass_on = [this] { notify_one(); };
  co_await detail::park(mutex_, waiters_, take_permit, pass_on);
}

NotifyAll::Waiter::~Waiter() {
  if (owner_ != nullptr && waker_) owner_->unregister(*this);
}

asio::awaitable<void> NotifyAll::Waiter::wait() {
  auto [ec, inner] = co_await waker_->async_receive(as_result);
  (void)inner;
  if (ec) throw asio::system_error(ec);
}

NotifyAll::Waiter NotifyAll::subscribe(const asio::any_io_executor& executor) {
  auto waker = std::make_shared<detail::Waker>(executor, 1);
  std::lock_guard lock(mutex_);
  auto it = waiters_.insert(waiters_.end(), waker);
  return Waiter(this, std::move(waker), it);
}

asio::awaitable<NotifyAll::Waiter> NotifyAll::subscribe() { co_return subscribe(co_await asio::this_coro::executor); }

void NotifyAll::notify_waiters() {
  std::list<std::shared_ptr<detail::Waker>> woken;
  {
    std::lock_guard lock(mutex_);
    // Entries stay in the list (marked by a null) until their Waiter unregisters.
    for (auto& waker : waiters_) {
      if (waker) woken.push_back(std::exchange(waker, nullptr));
    }
  }
  for (auto& waker : woken) detail::wake(std::move(waker));
}

void NotifyAll::unregister(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  waiters_.erase(waiter.it_);
}

}  // namespace larkspool::core
