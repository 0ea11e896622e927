// A wait on the server that neither hangs the bridge nor outlives a switch request: the first of
// the operation, the time limit and a switch wins, and the others are cancelled.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "client-vh/context/cells.h"
#include "core/async/awaiting_clock.h"

namespace larkspool::client_vh {

struct TimedOut {};
struct Switched {};

template <class T>
using Bounded = std::variant<T, TimedOut, Switched>;

template <class T>
asio::awaitable<Bounded<T>> bounded_wait(asio::awaitable<T> op, core::AwaitingClock& clock,
                                         core::AwaitingClock::duration limit, client_vh::SwitchCells& cells,
                                         std::uint32_t seen_generation) {
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (std::move(op) || clock.sleep_for(limit) || cells.wait_for_switch(seen_generation));
  switch (outcome.index()) {
    case 0: co_return Bounded<T>(std::in_place_index<0>, std::get<0>(std::move(outcome)));
    case 1: co_return Bounded<T>(TimedOut{});
    default: co_return Bounded<T>(Switched{});
  }
}

}  // namespace larkspool::client_vh
