// The event loop handler over a desktop that records every call, for the handler's cases.
#pragma once

#include "client-host/event_loop_handler.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/autostart.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"

namespace larkspool::client_host::event_loop_rig {

using namespace std::chrono_literals;

// A desktop that records every call and keeps a window state the calls change, as a window
// manager that obeys at once would.
class RecordingDesktop final : public platform::DesktopWindow {
 public:
  // The reading the handler records at start: a 1604x826 client with its outer corner at 150,108,
  // at scale 1.
  platform::WindowReading live{true, false, false, 1, 1604, 826, 150, 108};
  // Work area is 40 px shorter than the monitor, so centring shows which one was used: a 1604x826
  // window goes to (1920-1604)/2, (1040-826)/2 = 158,107.
  std::optional<platform::DesktopArea> work{platform::DesktopArea{0, 0, 1920, 1040}};
  std::optional<platform::DesktopArea> monitor{platform::DesktopArea{0, 0, 1920, 1080}};
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  platform::TrayLabels labels;
  // Empty until the handler first sets the tick, so a test can tell "not told yet" from "told
  // off".
  std::optional<bool> ticked;

  void show_window() override {
    calls.push_back("show");
    live.visible = true;
  }
  void hide_window() override {
    calls.push_back("hide");
    live.visible = false;
  }
  // Leaves `live` as it is: a minimized window still reads as visible, and only the recorded call
  // shows it happened.
  void minimize() override { calls.push_back("minimize"); }
  void maximize() override {
    calls.push_back("maximize");
    live.maximized = true;
  }
  void unmaximize() override {
    calls.push_back("unmaximize");
    live.maximized = false;
  }
  void begin_move() override { calls.push_back("move-drag"); }
  // The record drops fractions, while `live` gets physical pixels: 1484x762 at scale 1.5 reads
  // back as 2226x1143.
  void set_client_size_logical(double w, double h) override {
    calls.push_back("size-logical " + std::to_string(int(w)) + "x" + std::to_string(int(h)));
    live.client_width = static_cast<std::int32_t>(w * live.scale);
    live.client_height = static_cast<std::int32_t>(h * live.scale);
  }
  void set_client_size_physical(std::uint32_t w, std::uint32_t h) override {
    calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    live.client_width = static_cast<std::int32_t>(w);
    live.client_height = static_cast<std::int32_t>(h);
  }
  void move_outer_physical(std::int32_t x, std::int32_t y) override {
    calls.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    live.outer_left = x;
    live.outer_top = y;
  }
  // Hands back whatever the earlier calls left, so a test plays a window manager that disobeys by
  // rewriting `live` between passes.
  platform::WindowReading read_window() override { return live; }
  std::optional<platform::DesktopArea> work_area() override { return work; }
  std::optional<platform::DesktopArea> nearest_monitor() override { return monitor; }
  // Kept apart from `calls`, so tests can compare window calls exactly; the text is copied because
  // a view does not own it.
  void run_script(std::string_view script) override { scripts.emplace_back(script); }
  void set_tray_labels(const platform::TrayLabels& l) override {
    calls.push_back("labels");
    labels = l;
  }
  void set_tray_check(bool t) override { ticked = t; }
  bool tray = true;  // a tray host in the session
  bool tray_host() override { return tray; }
  bool notices = true;  // a notification service in the session
  bool notification_service() override { return notices; }
  bool wm = true;  // a window manager on the desktop
  bool window_manager() override { return wm; }

  // Something outside the program moves and sizes the window.
  void outside_change(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    // Neither records a call nor tells the handler; a test that wants the change noticed calls
    // moved_or_resized itself.
    live.outer_left = x;
    live.outer_top = y;
    live.client_width = w;
    live.client_height = h;
  }
};

struct Rig {
  RecordingDesktop desktop;
  core::UserSettings settings;
  bool save_fails = false;
  int saves_before_failure = -1;  // with save_fails, how many saves still succeed first
  bool autostart_fails = false;
  bool hold_jobs = false;  // jobs for elsewhere wait in `jobs` until the test runs them
  std::vector<std::function<void()>> jobs;
  std::vector<std::string> outside;  // the neighbours' calls, in order
  // Stands still unless a test advances it, so deadlines can be checked to the millisecond.
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<std::atomic<bool>> shown = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<EventLoopHandler> handler;
  testkit::CapturedLog log;

  // The callbacks capture this Rig, so it must stay at one address while a handler uses them.
  // Tests call this again to build a replacement handler over the same state.
  ShellNeighbours neighbours() {
    ShellNeighbours n{.log = log.log()};
    n.load_settings = [this] { return settings; };
    n.edit_settings = [this](const std::function<bool(core::UserSettings&)>& change) {
      // The change works on a copy, so a failed save leaves `settings` untouched.
      core::SettingsEdit edit{settings, false, {}};
      edit.changed = change(edit.settings);
      if (!edit.changed) return edit;
      // The counter moves only while save_fails is set. From 1, the first save succeeds and leaves
      // 0, and the second fails; from 0 or -1 the first already fails.
      if (save_fails && saves_before_failure-- <= 0)
        edit.saved = core::fail(core::Errc::io, "read-only");
      else
        settings = edit.settings;
      return edit;
    };
    n.set_autostart = [this](bool on) -> core::Result<void> {
      // Noted before the failure check, so a refused attempt still appears in `outside`.
      outside.push_back(on ? "autostart on" : "autostart off");
      if (autostart_fails) return core::fail(core::Errc::io, "no autostart folder");
      return {};
    };
    n.run_elsewhere = [this](std::function<void()> job) {
      if (hold_jobs)
        jobs.push_back(std::move(job));
      else
        job();
    };
    // Delivers at once, inside the job that posts; with hold_jobs off that is still within the
    // handler's own user_text call.
    n.post = [this](std::string t) { handler->user_text(t); };
    n.open_logs_folder = [this] { outside.push_back("open logs"); };
    n.exit_process = [this](int code) { outside.push_back("exit " + std::to_string(code)); };
    n.now = [this] { return now; };
    n.window_shown = shown;
    n.window_open = open;
    return n;
  }

  explicit Rig(bool hidden_start = false) {
    handler = std::make_unique<EventLoopHandler>(desktop, neighbours(), hidden_start);
    handler->start();
    // Drops the calls made by start, so tests see only what follows; scripts and the log are kept.
    desktop.calls.clear();
  }

  void text(const std::string& t) {
    // The pass after the text means a restore it begins has already been pushed once on return. To
    // change the window in between, call user_text directly and then pass().
    handler->user_text(t);
    handler->events_cleared(true);
    handler->events_cleared(false);
  }
  void pass() {
    handler->events_cleared(true);
    handler->events_cleared(false);
  }
};

}  // namespace larkspool::client_host::event_loop_rig
