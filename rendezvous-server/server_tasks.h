// The server's tasks: each runs on the server's one thread and holds the server's state while it
// runs, and the server owns them all: its stop ends every one still running, so none outlives the
// io_context the embedder runs until they have ended. A task that throws is logged as a panic,
// never dropped.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "core/async/task_group.h"

namespace larkspool::rendezvous_server {

class ServerTasks {
 public:
  // A panic's line goes to `write` (none: standard error), as the server's log writes its lines.
  ServerTasks(asio::io_context& io, std::function<void(std::string)> write);
  ServerTasks(const ServerTasks&) = delete;
  ServerTasks& operator=(const ServerTasks&) = delete;

  // What every task keeps alive while it runs: the server's state.
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  const std::weak_ptr<void>& owner() const { return owner_; }

  // Starts `task` on the server's thread; after stop() it is cancelled at once.
  void spawn(asio::awaitable<void> task);
  // Cancels every task still running. On the server's thread.
  void stop() { group_.abort(); }
  std::size_t running() const { return group_.running(); }

 private:
  asio::io_context& io_;
  core::TaskGroup group_;
  std::weak_ptr<void> owner_;
};

}  // namespace larkspool::rendezvous_server
