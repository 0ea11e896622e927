// A loop's wait on many sources at once (channels, sockets, timers, work that ends elsewhere). Each
// branch holds at most one value until the loop takes it, and the loop handles one ready branch at
// a time, searching from a random branch so that a busy one cannot starve the rest (the few that
// must go first aside).
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "core/async/channel.h"
#include "core/async/notify.h"
#include "core/log/log_sink.h"

namespace larkspool::core {

// When a branch's source may fetch its next value.
enum class Release {
  OnTake,         // as the loop takes the value, so the next one can wait in the branch meanwhile
  AfterHandling,  // once the handler has finished: the value borrows a buffer the source reuses
};

namespace detail {

// Uniform in [0, count); count is not zero.
std::size_t random_index(std::size_t count);

// Logs a source's panic to `log`; a cancelled source ends quietly.
void source_ended(std::exception_ptr error, const Log& log);

class SelectBranch {
 public:
  virtual ~SelectBranch() = default;
  virtual bool ready() = 0;
  virtual asio::awaitable<void> handle() = 0;
  virtual void stop() {}
};

template <class Awaitable>
struct AwaitedOption;
template <class T>
struct AwaitedOption<asio::awaitable<std::optional<T>>> {
  using type = T;
};

template <class Source, class Handler>
class SourceBranch final : public SelectBranch {
 public:
  using Value = typename AwaitedOption<std::invoke_result_t<Source&>>::type;

  SourceBranch(Source source, Handler handler, Release release, std::shared_ptr<NotifyOne> wake)
      : source_(std::move(source)), handler_(std::move(handler)), release_(release), wake_(std::move(wake)) {}

  static void start(const asio::any_io_executor& executor, std::shared_ptr<SourceBranch> branch, Log log) {
    auto& signal = branch->signal_;
    asio::co_spawn(executor, feed(std::move(branch)),
                   asio::bind_cancellation_slot(
                       signal.slot(), [log = std::move(log)](std::exception_ptr error) { source_ended(error, log); }));
  }

  bool ready() override {
    std::lock_guard lock(mutex_);
    return value_.has_value();
  }

  asio::awaitable<void> handle() override {
    Value value = take();
    if (release_ == Release::OnTake) released_.notify_one();
    co_await handler_(std::move(value));
    if (release_ == Release::AfterHandling) released_.notify_one();
  }

  // Only into a feed that still exists: a runtime in teardown destroys a waiting feed without
  // completing its wait, and what that wait left in the signal points into the feed's frame.
  void stop() override {
    if (!feed_gone_) signal_.emit(asio::cancellation_type::terminal);
  }

 private:
  // The source's side: fetch, hold, wait for the release; the branch ends with its source.
  static asio::awaitable<void> feed(std::shared_ptr<SourceBranch> self) {
    struct Ended {
      SourceBranch& branch;
      ~Ended() { branch.feed_gone_ = true; }
    } ended{*self};
    for (;;) {
      std::optional<Value> value = co_await self->source_();
      if (!value) co_return;
      {
        std::lock_guard lock(self->mutex_);
        self->value_ = std::move(value);
      }
      self->wake_->notify_one();
      co_await self->released_.wait();
    }
  }

  Value take() {
    std::lock_guard lock(mutex_);
    Value value = std::move(*value_);
    value_.reset();
    return value;
  }

  Source source_;
  Handler handler_;
  Release release_;
  std::shared_ptr<NotifyOne> wake_;
  std::mutex mutex_;
  std::optional<Value> value_;
  NotifyOne released_;
  asio::cancellation_signal signal_;
  bool feed_gone_ = false;  // the feed's frame is gone; set and read on the select's executor
};

template <class Ready, class Handler>
class ConditionBranch final : public SelectBranch {
 public:
  ConditionBranch(Ready ready, Handler handler) : ready_(std::move(ready)), handler_(std::move(handler)) {}
  bool ready() override { return ready_(); }
  asio::awaitable<void> handle() override { co_await handler_(); }

 private:
  Ready ready_;
  Handler handler_;
};

}  // namespace detail

class Select {
 public:
  // The sources run on `executor`, and so must the loop that calls handle_one(); it has to run one
  // thing at a time (a strand, or a context that one thread runs). Branches are added, and the
  // select stopped and destroyed, from there too.
  // A source's panic is logged to `log`.
  Select(asio::any_io_executor executor, Log log)
      : executor_(std::move(executor)), log_(std::move(log)), wake_(std::make_shared<NotifyOne>()) {}
  ~Select() { stop(); }
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // A branch fed by `source`, a callable returning asio::awaitable<std::optional<T>>: each call
  // yields the next value, or none once the branch has ended. It is called again only once the
  // value has been released. `handler(T)` returns asio::awaitable<void>; it runs in handle_one().
  // A source owns what it reads from: it may outlive the select's owner while it stops.
  template <class Source, class Handler>
  void add_source(Source source, Handler handler, Release release = Release::OnTake) {
    auto branch = std::make_shared<detail::SourceBranch<Source, Handler>>(std::move(source), std::move(handler),
                                                                          release, wake_);
    branches_.push_back(branch);
    detail::SourceBranch<Source, Handler>::start(executor_, std::move(branch), log_);
  }

  // A source branch looked at before the others, in the order added: a value its source took before
  // one of theirs is handled before it (the owner's own commands).
  template <class Source, class Handler>
  void add_first_source(Source source, Handler handler) {
    auto branch = std::make_shared<detail::SourceBranch<Source, Handler>>(std::move(source), std::move(handler),
                                                                          Release::OnTake, wake_);
    branches_.insert(branches_.begin() + static_cast<std::ptrdiff_t>(first_count_++), branch);
    detail::SourceBranch<Source, Handler>::start(executor_, std::move(branch), log_);
  }

  // A branch over a channel's values; it ends when every sender is gone and nothing is left.
  template <class T, class Handler>
  void add_channel(MpscReceiver<T> receiver, Handler handler) {
    add_source([receiver = std::move(receiver)]() mutable { return receiver.recv(); }, std::move(handler));
  }

  // A branch that is ready while `ready()` holds, for work that ends elsewhere; that work calls
  // wake() so a waiting loop looks again. `handler()` returns asio::awaitable<void>.
  template <class Ready, class Handler>
  void add_condition(Ready ready, Handler handler) {
    branches_.push_back(
        std::make_shared<detail::ConditionBranch<Ready, Handler>>(std::move(ready), std::move(handler)));
  }

  // Has a waiting handle_one() look at the branches again. Any thread.
  void wake() { wake_->notify_one(); }

  // Waits until a branch is ready, then runs its handler and returns when that has finished.
  // Cancellable while it waits; a handler's failure comes out of here.
  asio::awaitable<void> handle_one();

  // Cancels every source; values they hold are dropped with them. Only the first call counts.
  void stop();

 private:
  std::shared_ptr<detail::SelectBranch> pick();

  asio::any_io_executor executor_;
  Log log_;
  std::shared_ptr<NotifyOne> wake_;
  std::vector<std::shared_ptr<detail::SelectBranch>> branches_;  // the first ones first
  std::size_t first_count_ = 0;
  bool stopped_ = false;
};

}  // namespace larkspool::core
