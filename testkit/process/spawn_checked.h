// Spawning a test's tasks so that an exception escaping one fails the test at once, with its
// message, instead of waiting in a future until the test looks or times out.
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>

#include "testkit/task_panics.h"

namespace larkspool::testkit {

namespace detail {

template <class T>
auto settle_into(std::shared_ptr<std::promise<T>> promise) {
  if constexpr (std::is_void_v<T>) {
    return [promise](std::exception_ptr error) {
      report_task_panic(error);
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value();
      }
    };
  } else {
    return [promise](std::exception_ptr error, T value) {
      report_task_panic(error);
      if (error) {
        promise->set_exception(error);
      } else {
        promise->set_value(std::move(value));
      }
    };
  }
}

}  // namespace detail

// The task's result or exception comes through the future as with asio::use_future; a panic
// (any exception but a cancellation) is also reported at once.
// `where` is an execution context or an executor, as for asio::co_spawn.
template <class Where, class T>
std::future<T> spawn_checked(Where&& where, asio::awaitable<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(std::forward<Where>(where), std::move(task), detail::settle_into(std::move(promise)));
  return future;
}

// The same for a task that the slot's signal may cancel.
template <class Where, class T>
std::future<T> spawn_checked(Where&& where, asio::awaitable<T> task, asio::cancellation_slot slot) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(std::forward<Where>(where), std::move(task),
                 asio::bind_cancellation_slot(slot, detail::settle_into(std::move(promise))));
  return future;
}

}  // namespace larkspool::testkit
