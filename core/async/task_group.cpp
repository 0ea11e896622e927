// Owned tasks: started with a cancellation signal each, cancelled and awaited by their owner.
#include "core/async/task_group.h"

#include <list>
#include <mutex>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include "core/async/notify.h"
#include "core/async/task.h"

namespace larkspool::core {

struct TaskGroup::Entry {
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool ended = false;  // set and read on `executor`: no cancellation into a task that is gone
  // Its place in the group's list, taken out at once as it ends: a server's thousands of
  // connections each end without a walk through all the others.
  std::list<std::shared_ptr<Entry>>::iterator place;
};

struct TaskGroup::State {
  mutable std::mutex mutex;
  std::list<std::shared_ptr<Entry>> entries;
  bool aborted = false;
  NotifyAll done;

  std::size_t running() const {
    std::lock_guard lock(mutex);
    return entries.size();
  }
  // Posted to the entry's executor: a signal belongs to the executor its task runs on.
  static void cancel(std::shared_ptr<Entry> entry) {
    auto executor = entry->executor;
    asio::post(executor, [entry = std::move(entry)] {
      if (!entry->ended) entry->signal.emit(asio::cancellation_type::terminal);
    });
  }
};

TaskGroup::TaskGroup(Log log) : state_(std::make_shared<State>()), log_(std::move(log)) {}

void TaskGroup::spawn(asio::any_io_executor executor, asio::awaitable<void> task) {
  auto entry = std::make_shared<Entry>();
  entry->executor = executor;
  bool aborted = false;
  {
    std::lock_guard lock(state_->mutex);
    entry->place = state_->entries.insert(state_->entries.end(), entry);
    aborted = state_->aborted;
  }
  auto slot = entry->signal.slot();
  asio::co_spawn(executor, std::move(task),
                 asio::bind_cancellation_slot(slot, [state = state_, entry, log = log_](std::exception_ptr error) {
                   log_unless_cancelled(error, log);
                   entry->ended = true;
                   {
                     std::lock_guard lock(state->mutex);
                     state->entries.erase(entry->place);
                   }
                   state->done.notify_waiters();
                 }));
  if (aborted) State::cancel(std::move(entry));
}

void TaskGroup::abort() {
  std::vector<std::shared_ptr<Entry>> live;
  {
    std::lock_guard lock(state_->mutex);
    state_->aborted = true;
    live.assign(state_->entries.begin(), state_->entries.end());
  }
  for (auto& entry : live) State::cancel(std::move(entry));
}

asio::awaitable<void> TaskGroup::join() {
  auto state = state_;
  for (;;) {
    auto waiter = co_await state->done.subscribe();
    if (state->running() == 0) co_return;
    co_await waiter.wait();
  }
}

std::size_t TaskGroup::running() const { return state_->running(); }

asio::awaitable<void> detail::end_all(TaskGroup& group) {
  group.abort();
  co_await group.join();
}

}  // namespace larkspool::core
