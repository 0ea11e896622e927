// Wake-up signals built on capacity-one concurrent channels, which any thread may poke.
#include "core/notify.h"

#include <algorithm>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>

namespace larkspool::core {

namespace {
constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

namespace detail {
// Posted, a wake for a runtime that is shutting down is simply never run there.
void wake(std::shared_ptr<Waker> waker) {
  auto executor = waker->get_executor();
  asio::post(executor, [waker = std::move(waker)] { waker->try_send(asio::error_code{}, 0); });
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
  auto executor = co_await asio::this_coro::executor;
  auto waker = std::make_shared<detail::Waker>(executor, 1);
  {
    std::lock_guard lock(mutex_);
    if (permit_) {
      permit_ = false;
      co_return;
    }
    waiters_.push_back(waker);
  }
  // Leaves the queue however the wait ends, also when the frame is destroyed while suspended
  // (its executor may be gone then, so nobody may poke the waker again). A notification already
  // handed to this waiter goes on to the next one.
  struct Registration {
    NotifyOne& owner;
    std::shared_ptr<detail::Waker>& waker;
    bool woken = false;
    ~Registration() {
      bool handed_over = false;
      {
        std::lock_guard lock(owner.mutex_);
        auto it = std::find(owner.waiters_.begin(), owner.waiters_.end(), waker);
        if (it != owner.waiters_.end()) {
          owner.waiters_.erase(it);
        } else {
          handed_over = !woken;
        }
      }
      if (handed_over) owner.notify_one();
    }
  } registration{*this, waker};
  auto [ec, inner] = co_await waker->async_receive(as_result);
  (void)inner;
  if (!ec) {
    registration.woken = true;
    co_return;
  }
  throw asio::system_error(ec);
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

asio::awaitable<NotifyAll::Waiter> NotifyAll::subscribe() {
  co_return subscribe(co_await asio::this_coro::executor);
}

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
