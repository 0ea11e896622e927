// An owner's last steps (its stop, the wait for what it owns): they run to their end however the
// owner is told to stop, and a cancellation heard meanwhile is honoured once they are done.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

namespace larkspool::core {

// A cancellation filter that lets none through: an owner ending for good waits for what it owns,
// whatever it is told meanwhile.
inline asio::cancellation_type ignore_cancellation(asio::cancellation_type) { return asio::cancellation_type::none; }

// Awaits `body`, then `last` to its end however `body` ended (a cancellation of the caller
// included): a cancellation heard before or during `last` does not cut it short. What `body`
// threw is thrown after `last`, else what `last` threw; a caller cancelled meanwhile then ends as
// cancelled (operation_aborted) even when both returned, so no cancellation is lost.
// Both are awaited in the caller's own frame, so neither outlives it. Awaited once the caller is
// cancelled, neither runs: whatever `last` ends must be started by `body`.
template <class T>
asio::awaitable<T> with_last_steps(asio::awaitable<T> body, asio::awaitable<void> last) {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, int, T>> value;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
    } else {
      value.emplace(co_await std::move(body));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // What the caller heard so far, and what it hears from here on, is kept for the end.
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  auto heard = std::make_shared<asio::cancellation_type>(state.cancelled());
  auto keep = [heard](asio::cancellation_type type) {
    *heard = *heard | type;
    return asio::cancellation_type::none;
  };
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto deaf = asio::this_coro::reset_cancellation_state(std::move(keep));
  co_await std::move(deaf);
  try {
    co_await std::move(last);
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  co_await asio::this_coro::reset_cancellation_state();
  if (error) std::rethrow_exception(error);
  if (*heard != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  if constexpr (!std::is_void_v<T>) co_return std::move(*value);
}

}  // namespace larkspool::core
