// Channels between tasks and threads: unbounded multi-producer, broadcast with lag, one-shot.
// Sending never waits and works from any thread; receiving is awaited.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/async/notify.h"

namespace larkspool::core {

// ---- unbounded multi-producer, single consumer ----

namespace detail {
template <class T>
struct MpscState {
  std::mutex mutex;
  std::deque<T> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
  NotifyOne ready;
};
}  // namespace detail

template <class T>
class MpscSender {
 public:
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  MpscSender(const MpscSender& other) : MpscSender(other.state_) {}
  MpscSender& operator=(const MpscSender& other) {
    MpscSender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  MpscSender(MpscSender&& other) noexcept = default;
  MpscSender& operator=(MpscSender&& other) noexcept {
    MpscSender moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  ~MpscSender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_one();
  }

  // False (the value dropped) when the receiver is gone.
  bool send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

 private:
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
class MpscReceiver {
 public:
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> state) : state_(std::move(state)) {}
  MpscReceiver(MpscReceiver&&) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&&) noexcept = default;
  ~MpscReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    state_->queue.clear();
  }

  // The next value; absent once every sender is gone and the queue is empty.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      if (auto value = try_recv()) co_return value;
      {
        std::lock_guard lock(state_->mutex);
        if (state_->senders == 0 && state_->queue.empty()) co_return std::nullopt;
      }
      co_await state_->ready.wait();
    }
  }

  std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (state_->queue.empty()) return std::nullopt;
    T value = std::move(state_->queue.front());
    state_->queue.pop_front();
    return value;
  }

 private:
  std::shared_ptr<detail::MpscState<T>> state_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc_channel() {
  auto state = std::make_shared<detail::MpscState<T>>();
  return {MpscSender<T>(state), MpscReceiver<T>(state)};
}

// ---- broadcast with capacity and lag ----

struct Lagged {
  std::uint64_t missed;
};
struct Closed {};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t capacity) : capacity(capacity), ring(capacity) {}
  struct Slot {
    std::optional<T> value;
    std::size_t pending = 0;  // receivers that existed at send and have not taken it yet
  };
  std::mutex mutex;
  std::size_t capacity;
  std::vector<Slot> ring;
  std::uint64_t next_seq = 0;  // sequence number of the next send
  std::size_t senders = 0;
  std::size_t receivers = 0;
  NotifyAll ready;
  std::uint64_t oldest_held() const { return next_seq > capacity ? next_seq - capacity : 0; }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(const BroadcastSender& other) : BroadcastSender(other.state_) {}
  BroadcastSender& operator=(const BroadcastSender& other) {
    BroadcastSender copy(other);
    std::swap(state_, copy.state_);
    return *this;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender&& other) noexcept {
    BroadcastSender moved(std::move(other));
    std::swap(state_, moved.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_waiters();
  }

  // False, and the value dropped at once, when no receiver exists.
  bool send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receivers == 0) return false;
      auto& slot = state_->ring[state_->next_seq % state_->capacity];
      slot.value = std::move(value);
      slot.pending = state_->receivers;
      ++state_->next_seq;
    }
    state_->ready.notify_waiters();
    return true;
  }

  // A receiver of every value sent from now on.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(state_); }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

template <class T>
class BroadcastReceiver {
 public:
  using Item = std::variant<T, Lagged, Closed>;

  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    next_ = state_->next_seq;
  }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
    for (auto seq = std::max(next_, state_->oldest_held()); seq < state_->next_seq; ++seq) take_locked(seq);
  }

  // The next value in sending order; Lagged{n} once after n values were lost to overflow;
  // Closed when every sender is gone and nothing is left.
  asio::awaitable<Item> recv() {
    for (;;) {
      auto waiter = co_await state_->ready.subscribe();
      if (auto item = try_recv()) co_return std::move(*item);
      co_await waiter.wait();
    }
  }

  // Absent when nothing is waiting and senders remain.
  std::optional<Item> try_recv() {
    std::lock_guard lock(state_->mutex);
    auto oldest = state_->oldest_held();
    if (next_ < oldest) {
      auto missed = oldest - next_;
      next_ = oldest;
      return Item{Lagged{missed}};
    }
    if (next_ < state_->next_seq) {
      T value = take_locked(next_);
      ++next_;
      return Item{std::move(value)};
    }
    if (state_->senders == 0) return Item{Closed{}};
    return std::nullopt;
  }

 private:
  T take_locked(std::uint64_t seq) {
    auto& slot = state_->ring[seq % state_->capacity];
    if (slot.pending > 1) {
      --slot.pending;
      return *slot.value;
    }
    // The last receiver that was owed this value takes it, so the payload is released now.
    slot.pending = 0;
    T value = std::move(*slot.value);
    slot.value.reset();
    return value;
  }
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_ = 0;
};

// The receiver made with the channel is dropped by callers that want none yet.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity);
  BroadcastSender<T> sender(state);
  BroadcastReceiver<T> receiver(state);
  return {std::move(sender), std::move(receiver)};
}

// ---- one-shot ----

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_alive = true;
  NotifyOne ready;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&&) noexcept = default;
  ~OneshotSender() { finish(std::nullopt); }

  // False when the receiver is gone or a value was sent already.
  bool send(T value) { return finish(std::move(value)); }

 private:
  bool finish(std::optional<T> value) {
    if (!state_) return false;
    bool delivered = false;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->sender_done) return false;
      state_->sender_done = true;
      if (value && state_->receiver_alive) {
        state_->value = std::move(value);
        delivered = true;
      }
    }
    state_->ready.notify_one();
    return delivered;
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }

  // The value; absent when the sender went away without sending.
  asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      {
        std::lock_guard lock(state_->mutex);
        if (state_->value) {
          std::optional<T> value = std::move(state_->value);
          state_->value.reset();
          co_return value;
        }
        if (state_->sender_done) co_return std::nullopt;
      }
      co_await state_->ready.wait();
    }
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot_channel() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace larkspool::core
