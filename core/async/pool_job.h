// A blocking job on the pool, awaited by a task that may run on a strand.
#pragma once

#include <memory>
#include <type_traits>

#include <asio/awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "core/async/channel.h"

namespace larkspool::core {

// Like spawn_blocking, but the answer comes back through a one-shot channel: g++ 12 releases
// an executor captured by an asio initiation twice when the awaiting task runs on a strand. A job
// that throws answers with a default value.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_on_pool(BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto channel = oneshot_channel<R>();
  auto sender = std::make_shared<OneshotSender<R>>(std::move(channel.first));
  auto job = std::make_shared<F>(std::move(fn));
  pool.post([sender, job] {
    try {
      sender->send((*job)());
    } catch (...) {
      sender->send(R{});
    }
  });
  auto value = co_await channel.second.recv();
  co_return value ? std::move(*value) : R{};
}

}  // namespace larkspool::core
