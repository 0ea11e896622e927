// The updater's long-running side and its shared state: the hourly check, the ready installer,
// the state as the page reads it, and the three ways to install (idle, button, quitting).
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
#include "core/result.h"

namespace larkspool::client_vh {

inline constexpr std::chrono::seconds first_check_delay{30};
inline constexpr std::chrono::seconds updater_pass{60};
inline constexpr std::uint64_t idle_before_install_seconds = 120;
// The page hides its install button on a development build.
inline constexpr bool development_build = false;

inline constexpr std::string_view update_state_file = "update-state.json";
inline constexpr std::string_view install_log_file = "last-install.log";

// What the updater reads of its neighbours, each through an accessor so that the cells can live
// wherever their owners keep them.
struct UpdaterNeighbours {
  std::function<bool()> attachment_active;             // a device session runs
  std::function<std::uint64_t()> attachment_ended_at;  // unix seconds the last one ended; 0 none
  std::function<bool()> streaming_session;             // a game-streaming session runs
  std::function<bool()> window_open;                   // the main window is shown, not in the tray
};

struct UpdaterConfig {
  UpdateService service;
  std::optional<std::filesystem::path> updates_dir;
  std::shared_ptr<UpdateClock> clock;
  std::function<core::BlockingPool&()> pool;
  UpdaterNeighbours neighbours;
  // Ends the process with exit code 0 once the idle step has launched the installer.
  std::function<void()> end_process;
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config);
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Reports the last launch, waits 30 s, then one pass a minute: the periodic check when its
  // interval has passed, then the idle install. Never returns.
  asio::awaitable<void> run();

  // An empty text clears the error; a poisoned cell drops the text.
  void set_update_error(std::string text);
  // Starts a manual check as a task on executor unless a check is running; true when it did.
  bool request_update_check(const asio::any_io_executor& executor);
  // One manual check; runs even with an installer ready, so a newer offer replaces it.
  asio::awaitable<void> update_check_now_task();
  // {"current":…,"ready":…,"mandatory":…,"checking":…,"lastCheck":…,"error":…,"session":…,"dev":…}
  std::string update_status_json();

  // The idle step of every pass: installs when nobody uses the PC (at once when mandatory and no
  // session runs) and then ends the process; returns only when it did not install.
  asio::awaitable<void> apply_update_when_idle();
  // Re-confirms the offer, checks the file again, records the attempt and launches the
  // installer; true only when it started. Blocks.
  bool apply_ready_update();
  // The install button: the refusal text as the error's detail ("nada que instalar", "hay una
  // sesión en marcha", "no se pudo lanzar el instalador"). Blocks.
  core::Result<void> install_update_now();
  // Quitting: installs whatever is ready, whatever runs. Blocks.
  void apply_update_on_exit();

  // The local interface's /__update reply for its raw op ("check", "apply", anything else):
  // the status, with "warn" after a refusal. The install runs on the blocking pool.
  asio::awaitable<std::string> update_request_reply(std::string_view op);

 private:
  asio::awaitable<void> periodic_check();
  asio::awaitable<void> run_check_job();
  void finish_check(std::optional<core::Result<ReadyUpdate>> outcome);
  void report_last_attempt();
  void put_back(ReadyUpdate ready);
  bool session_running();
  void write_update_attempt(std::string_view version);

  UpdaterConfig config_;
  core::Locked<std::optional<ReadyUpdate>> ready_update_;
  core::Locked<std::string> update_error_;
  std::atomic<bool> update_checking_{false};
  std::atomic<std::uint64_t> update_last_check_{0};
  // When a streaming session was last seen running; its end starts the idle time too.
  std::atomic<std::uint64_t> streaming_seen_at_{0};
};

// 3300 + (N × 2654435761 mod 2^64) mod 601 seconds; 3300 before 1970 (N is 0 then).
std::uint64_t update_check_interval(std::uint64_t unix_seconds);

// The marker of a launch: {"from":"1.0.1","to":"…","at":N}, no spaces, no line end.
std::string update_attempt_text(std::string_view to, std::uint64_t at);

// A status text with "warn" as its last key.
std::string with_warning(std::string status_json, std::string_view warning);

// Starts the installer with its silent switches as an argument vector (never through a shell),
// in a session of its own, without waiting; the file becomes executable (0700) just before.
core::Result<void> launch_installer(const std::filesystem::path& installer,
                                    const std::filesystem::path& updates_folder);

}  // namespace larkspool::client_vh
