// The program's updater: what the supervisor starts, what the local interface and the window call.
// Its owner (the program) makes it before the tasks that use it and ends it after them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/context/updater_parts.h"
#include "client-vh/update/updater.h"
#include "core/async/blocking_pool.h"
#include "core/locked.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

// Blocking jobs of the updater at once: a check and an install button or two.
inline constexpr std::size_t updater_pool_limit = 4;

struct ProgramUpdaterParts {
  UpdateService service;
  std::optional<std::filesystem::path> updates_dir;
  std::shared_ptr<UpdateClock> clock = system_update_clock();
  core::BlockingPool::StartHook pool_start;  // each of its pool's threads runs it first
  core::Log log;                             // the program's, from its start
};

// The updater on a blocking pool of its own, reading the running bridge once its task has started.
// Destroying it joins the pool's threads, a check still running included, so no job of its is left
// to the process's exit (the libraries' per-thread state goes with each thread).
class ProgramUpdater {
 public:
  explicit ProgramUpdater(ProgramUpdaterParts parts);
  ProgramUpdater(const ProgramUpdater&) = delete;
  ProgramUpdater& operator=(const ProgramUpdater&) = delete;

  Updater& updater() { return updater_; }

  // The supervisor's task: watches the bridge's attachment and streaming host. Never returns.
  asio::awaitable<void> run(UpdaterTaskParts parts);

  // The /__update reply for the raw op.
  asio::awaitable<std::string> update_request_reply(std::string_view op);

 private:
  // What the updater reads of the running bridge, once its task has started.
  using Watched = UpdaterTaskParts;
  bool attachment_running();
  // A client's launch on the running host counts as a session: an update waits for its end.
  bool host_launch_recorded();

  // Declared first, so it goes last: the updater's jobs run on it until it is joined.
  core::BlockingPool pool_;
  core::Locked<Watched> watched_;
  Updater updater_;
};

}  // namespace larkspool::client_vh
