// The updater's long-running side and its shared state: the hourly check, the verified download
// ready for the user to install, and the state as the page reads it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "client-vh/update/update.h"
#include "client-vh/update/update_clock.h"
#include "core/async/blocking_pool.h"
#include "core/locked.h"
#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::client_vh {

inline constexpr std::chrono::seconds first_check_delay{30};
inline constexpr std::chrono::seconds updater_pass{60};
inline constexpr std::uint64_t idle_before_install_seconds = 120;
// The page hides its install button on a development build.
inline constexpr bool development_build = false;

// Left by an earlier version that ran the installer itself: the start still says how that went.
inline constexpr std::string_view update_state_file = "update-state.json";

// What the updater reads of its neighbours, each through an accessor so that the cells can live
// wherever their owners keep them.
struct UpdaterNeighbours {
  std::function<bool()> attachment_active;  // a device session runs
  std::function<bool()> streaming_session;  // a game-streaming session runs
};

struct UpdaterConfig {
  UpdateService service;
  std::optional<std::filesystem::path> updates_dir;
  std::shared_ptr<UpdateClock> clock;
  std::function<core::BlockingPool&()> pool;
  UpdaterNeighbours neighbours;
  core::Log log;  // where its "update:" lines go
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Reports the last launch an earlier version made, waits 30 s, then one pass a minute: the
  // periodic check when its interval has passed. Never returns.
  asio::awaitable<void> run();

  // An empty text clears the error; a poisoned cell drops the text. Words without a kind.
  void set_update_error(std::string text);
  // The failure with its kind, which the page says in its own language.
  void set_update_error(UpdateError error);
  // Starts a manual check as a task on executor unless a check is running; true when it did.
  bool request_update_check(const asio::any_io_executor& executor);
  // One manual check; runs even with an installer ready, so a newer offer replaces it.
  asio::awaitable<void> update_check_now_task();
  // {"current":…,"ready":…,"mandatory":…,"checking":…,"lastCheck":…,"error":…,"session":…,"dev":…}
  std::string update_status_json();

  // Re-confirms the offer and checks the file again; the file when it still stands ready (it
  // stays ready), none when the service cannot be asked now (it stays ready too) or when the offer
  // went or the file changed (both are dropped). Runs nothing. Blocks.
  std::optional<std::filesystem::path> confirm_ready_update();
  // The local interface's /__update reply for its raw op ("check", "apply", anything else):
  // the status, with "warn" carrying the install button's answer. The button's work runs on the
  // blocking pool.
  asio::awaitable<std::string> update_request_reply(std::string_view op);

 private:
  asio::awaitable<void> periodic_check();
  asio::awaitable<void> run_check_job();
  void finish_check(std::optional<UpdateCheckOutcome> outcome);
  void report_last_attempt();
  void put_back(ReadyUpdate ready);
  // The install button's work: the version and the file that stand ready, or why not ("nada que
  // instalar", "hay una sesión en marcha", "la actualización ya no está lista"). Blocks.
  UpdateResult<std::pair<std::string, std::filesystem::path>> install_ready_update();
  bool session_running();

  UpdaterConfig config_;
  core::Locked<std::optional<ReadyUpdate>> ready_update_;
  core::Locked<std::optional<UpdateError>> update_error_;
  std::atomic<bool> update_checking_{false};
  std::atomic<std::uint64_t> update_last_check_{0};
};

// 3300 + (N × 2654435761 mod 2^64) mod 601 seconds; 3300 before 1970 (N is 0 then).
std::uint64_t update_check_interval(std::uint64_t unix_seconds);

// A status text with "warn" as its last key; a kind the page has words for comes before it as
// "warnKey" and "warnValues".
std::string with_warning(std::string status_json, std::string_view warning);
std::string with_warning(std::string status_json, const UpdateError& warning);

// The page's text key for a kind ("set.update.err.…"); none for Other, whose words are shown as said.
std::string_view update_fault_key(UpdateFault fault);

// What the user is told of a ready update: where the verified file is, and that they install it.
std::string ready_update_text(std::string_view version, const std::filesystem::path& file);

}  // namespace larkspool::client_vh
