// The completion token every awaited Asio call uses: the error comes back as a value beside the
// call's own result (`auto [ec, n] = co_await ...`), never as an exception, and each caller says
// what an error means to it. Asio 1.22 keeps as_tuple in experimental.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace larkspool::core {

inline constexpr auto as_result = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace larkspool::core
