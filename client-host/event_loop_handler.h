// What the main thread does with the desktop's events: the tray's and the page's texts, the
// window's own moves, closes and density changes, keeping a hidden window hidden and putting the
// window back after a streaming session.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client-host/job_threads.h"
#include "client-host/window_geometry.h"
#include "core/locked.h"
#include "core/log/log_sink.h"
#include "core/result.h"
#include "core/settings/settings_store.h"
#include "platform/desktop/desktop.h"
#include "platform/options.h"

namespace larkspool::client_host {

constexpr std::chrono::seconds restore_window_limit{8};

// The tray texts: English only for exactly "en".
platform::TrayLabels tray_labels(std::string_view language);

// What the handler reaches outside the window; the defaults are the program's own.
struct ShellNeighbours {
  std::function<core::UserSettings()> load_settings;
  // Loads, changes and saves under the store's edit lock (core::SettingsStore::edit).
  std::function<core::SettingsEdit(const std::function<bool(core::UserSettings&)>&)> edit_settings;
  std::function<core::Result<void>(bool)> set_autostart;
  // Runs a job that writes files away from the main thread, so a slow disk never freezes the window.
  std::function<void(std::function<void()>)> run_elsewhere;
  // Hands a text back to the main thread's loop (it arrives as user_text).
  std::function<void(std::string)> post;
  // Opens the data folder with the desktop's opener, when there is one.
  std::function<void()> open_logs_folder;
  std::function<void(int)> exit_process;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Whether the window is on screen: the live pad and latency events follow it.
  std::shared_ptr<std::atomic<bool>> window_shown;
  // Whether the user keeps the window open (the tray's Show and the page's close alone change it).
  std::shared_ptr<std::atomic<bool>> window_open;
  // Where the handler's lines go: the program's log.
  core::Log log;
};
// The autostart entry is kept in the config folder of `options`; the logs folder the tray opens is
// the data folder of `data`.
ShellNeighbours program_shell_neighbours(std::shared_ptr<core::SettingsStore> settings,
                                         std::shared_ptr<std::atomic<bool>> window_shown,
                                         std::shared_ptr<std::atomic<bool>> window_open,
                                         std::function<void(std::string)> post, std::shared_ptr<JobThreads> jobs,
                                         platform::PlatformOptions options, core::DataPlaces data, core::Log log);

// The text that wakes the loop once the autostart job left its outcome (AutostartOutcome).
inline constexpr std::string_view autostart_done_text = "autostart-done";

// What the autostart job hands back: the tick to show and whether the change held.
struct AutostartOutcome {
  bool ticked = false;
  bool held = false;
};

struct ShellState {
  bool hidden = false;
  bool in_session = false;
  // The nearest monitor's size when the session began: while it holds, a new size of the window
  // during the session is the user's and is kept; a changed monitor's moves are undone at the end.
  std::int32_t session_monitor_width = 0, session_monitor_height = 0;
  // Whether the last size given from outside during the session was the user's: the program's own
  // correction of it counts as it did.
  bool last_size_users = true;
  std::optional<std::chrono::steady_clock::time_point> restore_deadline;
  std::optional<WindowPlacement> placement;
};

class EventLoopHandler final : public platform::DesktopEvents {
 public:
  EventLoopHandler(platform::DesktopWindow& window, ShellNeighbours neighbours, bool hidden_start);

  // Once the web view exists: shows or hides the window and records the first placement.
  void start();

  // DesktopEvents
  void user_text(const std::string& text) override;
  void moved_or_resized(bool own_size) override;
  void close_requested() override;
  std::optional<Size> density_changed(double new_scale, std::uint32_t proposed_width,
                                      std::uint32_t proposed_height) override;
  void events_cleared(bool main_events) override;
  bool wants_wakeups() override;

  const ShellState& state() const { return state_; }

 private:
  void show_main_window();
  void hide_main_window();
  void remember_window_placement();
  void place_window_on_work_area();
  void log_window_geometry(std::string_view label);
  WindowSnapshot snapshot();
  void restore_pass();
  void end_process();
  // The close that keeps the program: hidden when a tray host can show it again (true), else
  // minimized.
  bool put_away();
  void toggle_autostart();
  void autostart_done();

  platform::DesktopWindow& window_;
  ShellNeighbours neighbours_;
  ShellState state_;
  bool autostart_busy_ = false;
  // Filled by the autostart job, taken on the main thread once its text arrives.
  std::shared_ptr<core::Locked<std::optional<AutostartOutcome>>> autostart_outcome_ =
      std::make_shared<core::Locked<std::optional<AutostartOutcome>>>();
  bool said_no_tray_host_ = false;
};

}  // namespace larkspool::client_host
