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

namespace larkspool::client_host {
namespace {

using namespace std::chrono_literals;

// A desktop that records every call and keeps a window state the calls change, as a window
// manager that obeys at once would.
class RecordingDesktop final : public platform::DesktopWindow {
 public:
  platform::WindowReading live{true, false, false, 1, 1604, 826, 150, 108};
  std::optional<platform::DesktopArea> work{platform::DesktopArea{0, 0, 1920, 1040}};
  std::optional<platform::DesktopArea> monitor{platform::DesktopArea{0, 0, 1920, 1080}};
  std::vector<std::string> calls;
  std::vector<std::string> scripts;
  platform::TrayLabels labels;
  std::optional<bool> ticked;

  void show_window() override {
    calls.push_back("show");
    live.visible = true;
  }
  void hide_window() override {
    calls.push_back("hide");
    live.visible = false;
  }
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
  platform::WindowReading read_window() override { return live; }
  std::optional<platform::DesktopArea> work_area() override { return work; }
  std::optional<platform::DesktopArea> nearest_monitor() override { return monitor; }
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

  // Something outside the program moves and sizes the window.
  void outside_change(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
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
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::shared_ptr<std::atomic<bool>> shown = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<EventLoopHandler> handler;
  testkit::CapturedLog log;

  ShellNeighbours neighbours() {
    ShellNeighbours n{.log = log.log()};
    n.load_settings = [this] { return settings; };
    n.edit_settings = [this](const std::function<bool(core::UserSettings&)>& change) {
      core::SettingsEdit edit{settings, false, {}};
      edit.changed = change(edit.settings);
      if (!edit.changed) return edit;
      if (save_fails && saves_before_failure-- <= 0)
        edit.saved = core::fail(core::Errc::io, "read-only");
      else
        settings = edit.settings;
      return edit;
    };
    n.set_autostart = [this](bool on) -> core::Result<void> {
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
    desktop.calls.clear();
  }

  void text(const std::string& t) {
    handler->user_text(t);
    handler->events_cleared(true);
    handler->events_cleared(false);
  }
  void pass() {
    handler->events_cleared(true);
    handler->events_cleared(false);
  }
};

TEST(EventLoopHandler, StartShowsAndRecordsThePlacement) {
  Rig rig;
  EXPECT_FALSE(rig.handler->state().hidden);
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
  EXPECT_TRUE(rig.shown->load());
  EXPECT_TRUE(rig.log.contains("interfaz: a la vista: se reanuda la telemetría"));
  EXPECT_FALSE(rig.handler->wants_wakeups());
}

TEST(EventLoopHandler, HiddenStartHidesAndMarksTheWindowAway) {
  Rig rig(true);
  EXPECT_TRUE(rig.handler->state().hidden);
  EXPECT_FALSE(rig.desktop.live.visible);
  // The live events see the window away from the first moment; the window the user keeps open is
  // another thing, and a hidden start leaves it as it was.
  EXPECT_FALSE(rig.shown->load());
  EXPECT_TRUE(rig.open->load());
  EXPECT_FALSE(rig.handler->state().placement);
  EXPECT_TRUE(rig.log.contains("interfaz: escondida: telemetría en pausa, enlace a plena velocidad"));
  // Hidden, nothing polls it: the events that show a window bring the pass below.
  EXPECT_FALSE(rig.handler->wants_wakeups());

  // Anything but the two show texts that makes it visible is undone at the next pass.
  rig.desktop.live.visible = true;
  rig.pass();
  EXPECT_FALSE(rig.desktop.live.visible);
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"hide", "hide"}));

  rig.text("tray-show");
  EXPECT_TRUE(rig.desktop.live.visible);
  EXPECT_TRUE(rig.shown->load());
  EXPECT_FALSE(rig.handler->wants_wakeups());
}

TEST(EventLoopHandler, TrayLabelsFollowTheLanguageExactly) {
  struct Case {
    const char* text;
    bool english;
  };
  const Case cases[] = {
      {"lang:en", true}, {"lang:es", false}, {"lang:EN", false}, {"lang:en-US", false}, {"lang:", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Rig rig;
    rig.text(c.text);
    EXPECT_EQ(rig.desktop.labels, tray_labels(c.english ? "en" : "es"));
  }
  EXPECT_EQ(tray_labels("en"), (platform::TrayLabels{"Show Larkspool", "Settings…", "Open logs folder",
                                                     "Start with the session", "Quit"}));
  EXPECT_EQ(tray_labels("es"), (platform::TrayLabels{"Mostrar Larkspool", "Ajustes…", "Abrir carpeta de registros",
                                                     "Iniciar con la sesión", "Salir"}));
  for (const char* language : {"es", "EN", "en-GB", ""}) EXPECT_EQ(tray_labels(language), tray_labels("es"));
}

TEST(EventLoopHandler, TextsOutsideTheTableDoNothing) {
  for (const char* text : {"tray-show ", "TRAY-EXIT", "Close", "", "lang", "win:session2", "drag!"}) {
    SCOPED_TRACE(text);
    Rig rig;
    rig.text(text);
    EXPECT_TRUE(rig.desktop.calls.empty());
    EXPECT_TRUE(rig.desktop.scripts.empty());
    EXPECT_TRUE(rig.outside.empty());
  }
}

TEST(EventLoopHandler, WindowButtons) {
  Rig rig;
  rig.text("drag");
  rig.text("min");
  rig.text("max");
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"move-drag", "minimize", "maximize"}));
  rig.desktop.calls.clear();
  // Restoring from maximised centres the window in the work area.
  rig.text("max");
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"unmaximize", "move 158,107"}));
}

// Without a tray host nothing could show a hidden window again: closing to the tray minimizes it to
// the taskbar instead, and the log says why once.
TEST(EventLoopHandler, BothCloseRoads) {
  struct Case {
    const char* name;
    bool page_close;  // the page's close button, else the window's own close request
    bool close_to_tray;
    bool tray_host;
    std::vector<std::string> outside;
    bool hidden;
    bool minimized;
  };
  const Case cases[] = {
      {"page close to the tray", true, true, true, {}, true, false},
      {"page close quits", true, false, true, {"exit 0"}, false, false},
      {"window close to the tray", false, true, true, {}, true, false},
      {"window close quits at once", false, false, true, {"exit 0"}, false, false},
      {"page close with no tray host: to the taskbar", true, true, false, {}, false, true},
      {"window close with no tray host: to the taskbar", false, true, false, {}, false, true},
      {"page close with no tray host still quits when asked", true, false, false, {"exit 0"}, false, false},
      {"window close with no tray host still quits when asked", false, false, false, {"exit 0"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.desktop.tray = c.tray_host;
    rig.settings.close_to_tray = c.close_to_tray;
    // A second close when minimized: the log said why once already.
    for (int round = 0; round < (c.minimized ? 2 : 1); ++round) {
      if (c.page_close)
        rig.text("close");
      else
        rig.handler->close_requested();
    }
    EXPECT_EQ(rig.outside, c.outside);
    EXPECT_EQ(rig.handler->state().hidden, c.hidden);
    EXPECT_EQ(rig.desktop.live.visible, !c.hidden);
    EXPECT_EQ(rig.shown->load(), !c.hidden);
    EXPECT_EQ(rig.open->load(), !(c.page_close && c.hidden));  // only the page's close puts it away
    EXPECT_EQ(std::count(rig.desktop.calls.begin(), rig.desktop.calls.end(), "minimize"), c.minimized ? 2 : 0);
    EXPECT_EQ(rig.log.count("cerrar minimiza la ventana a la barra de tareas"), c.minimized ? 1 : 0);
  }
}

// The settings say what closing does here and whether notifications can show: the page asks
// whether a tray host and a notification service are there.
TEST(EventLoopHandler, ThePageHearsWhetherATrayHostAndANotificationServiceAreThere) {
  Rig rig;
  rig.text("tray?");
  rig.desktop.tray = false;
  rig.desktop.notices = false;
  rig.text("tray?");
  EXPECT_EQ(
      rig.desktop.scripts,
      (std::vector<std::string>{"window.qvTray&&window.qvTray(true)", "window.qvNotices&&window.qvNotices(true)",
                                "window.qvTray&&window.qvTray(false)", "window.qvNotices&&window.qvNotices(false)"}));
}

// The updater holds back while the window is open: only the tray's Show opens it and only the
// page's close puts it away; showing it for the settings or hiding it otherwise leaves it.
TEST(EventLoopHandler, TheOpenWindowFollowsOnlyShowAndThePagesClose) {
  Rig rig;
  rig.settings.close_to_tray = true;
  rig.text("close");
  EXPECT_FALSE(rig.open->load());
  rig.text("tray-settings");
  EXPECT_TRUE(rig.shown->load());
  EXPECT_FALSE(rig.open->load());
  rig.text("tray-show");
  EXPECT_TRUE(rig.open->load());
  rig.handler->close_requested();
  EXPECT_FALSE(rig.shown->load());
  EXPECT_TRUE(rig.open->load());
}

TEST(EventLoopHandler, TrayQuitEndsTheProcess) {
  Rig rig;
  rig.text("tray-exit");
  EXPECT_EQ(rig.outside, (std::vector<std::string>{"exit 0"}));
}

TEST(EventLoopHandler, TraySettingsShowsAndOpensTheSettings) {
  Rig rig(true);
  rig.text("tray-settings");
  EXPECT_FALSE(rig.handler->state().hidden);
  EXPECT_TRUE(rig.desktop.live.visible);
  EXPECT_EQ(rig.desktop.scripts, (std::vector<std::string>{"window.qvNav&&window.qvNav('ajustes')"}));
}

TEST(EventLoopHandler, TrayLogsOpensTheFolder) {
  Rig rig;
  rig.text("tray-logs");
  EXPECT_EQ(rig.outside, (std::vector<std::string>{"open logs"}));
}

// The setting and the entry change together or not at all; the tick shows what holds, the log why.
TEST(EventLoopHandler, TrayAutostartChangesBothOrNeither) {
  struct Case {
    const char* name;
    bool save_fails;
    int saves_before_failure;
    bool autostart_fails;
    std::vector<std::string> outside;
    bool now_on;
    std::vector<const char*> logged;
  };
  const Case cases[] = {
      {"both hold", false, -1, false, {"autostart on"}, true, {}},
      {"save fails", true, 0, false, {}, false, {"bandeja: no se pudo guardar el inicio con la sesión: read-only"}},
      {"entry fails",
       false,
       -1,
       true,
       {"autostart on"},
       false,
       {"bandeja: no se pudo cambiar el inicio con la sesión: no autostart folder"}},
      {"entry fails, setting not put back",
       true,
       1,
       true,
       {"autostart on"},
       true,
       {"bandeja: no se pudo cambiar el inicio con la sesión: no autostart folder",
        "bandeja: el ajuste guardado no se pudo devolver: read-only"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.save_fails = c.save_fails;
    rig.saves_before_failure = c.saves_before_failure;
    rig.autostart_fails = c.autostart_fails;
    rig.text("tray-autostart");
    EXPECT_EQ(rig.outside, c.outside);
    EXPECT_EQ(rig.settings.start_with_windows, c.now_on);
    bool held = c.logged.empty();
    EXPECT_EQ(rig.desktop.ticked, held);
    EXPECT_EQ(rig.desktop.scripts.size(), held ? 1u : 0u);
    for (const char* line : c.logged) EXPECT_TRUE(rig.log.contains(line)) << line;
    if (held) {
      EXPECT_FALSE(rig.log.contains("bandeja:"));
    }
  }
}

// The window keeps answering while the change is written; a second click meanwhile is the same wish.
TEST(EventLoopHandler, TrayAutostartIsWrittenAwayFromTheMainThread) {
  Rig rig;
  rig.hold_jobs = true;
  rig.text("tray-autostart");
  rig.text("tray-autostart");
  ASSERT_EQ(rig.jobs.size(), 1u);
  EXPECT_TRUE(rig.outside.empty());
  EXPECT_FALSE(rig.desktop.ticked.has_value());
  // A text the page could post, with or without an outcome written into it, carries none.
  for (std::string posted : {std::string(autostart_done_text), std::string(autostart_done_text) + ":11"}) {
    rig.text(posted);
    EXPECT_FALSE(rig.desktop.ticked.has_value()) << posted;
  }
  rig.text("tray-autostart");
  ASSERT_EQ(rig.jobs.size(), 1u);
  rig.jobs.front()();
  EXPECT_EQ(rig.outside, (std::vector<std::string>{"autostart on"}));
  EXPECT_EQ(rig.desktop.ticked, true);
  // Once the outcome is back, the next click is a new change.
  rig.text("tray-autostart");
  ASSERT_EQ(rig.jobs.size(), 2u);
  rig.jobs.back()();
  EXPECT_EQ(rig.desktop.ticked, false);
  EXPECT_FALSE(rig.settings.start_with_windows);
}

// The real settings file and autostart entry, in folders of the test's own, written on the
// program's own thread for it; the outcome comes back as the loop would deliver it.
TEST(EventLoopHandler, TrayAutostartWithTheProgramsOwnNeighbours) {
  auto root = std::filesystem::temp_directory_path() / ("larkspool-shell-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  platform::PlatformOptions options;
  options.config_home = (root / "config").string();
  std::filesystem::create_directories(root / "local");
  testkit::CapturedLog log;
  auto store = std::make_shared<core::SettingsStore>([&] { return std::optional(root / "local" / "config.ini"); },
                                                     log.log());
  RecordingDesktop desktop;
  std::mutex lock;
  std::vector<std::string> posted;
  auto n = program_shell_neighbours(
      store, std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(true),
      [&](std::string text) {
        std::lock_guard held(lock);
        posted.push_back(std::move(text));
      },
      std::make_shared<JobThreads>(), options, core::DataPlaces{.local_app_data = (root / "local").string()},
      log.log());
  EventLoopHandler handler(desktop, n, false);
  handler.start();
  // Plays the loop: waits for the job's text and hands it to the handler on this thread.
  auto click = [&] {
    handler.user_text("tray-autostart");
    std::string text;
    ASSERT_TRUE(testkit::eventually([&] {
      std::lock_guard held(lock);
      if (posted.empty()) return false;
      text = posted.front();
      posted.clear();
      return true;
    }));
    handler.user_text(text);
  };
  auto entry = platform::autostart_entry_path(options);
  ASSERT_TRUE(entry);
  click();
  EXPECT_TRUE(store->load().start_with_windows);
  EXPECT_TRUE(std::filesystem::exists(*entry));
  EXPECT_EQ(desktop.ticked, true);
  click();
  EXPECT_FALSE(store->load().start_with_windows);
  EXPECT_FALSE(std::filesystem::exists(*entry));
  EXPECT_EQ(desktop.ticked, false);
  // A file where the entry's folder goes: the setting stays off with the entry.
  std::filesystem::remove_all(entry->parent_path());
  std::ofstream(entry->parent_path()) << "not a folder";
  desktop.ticked.reset();
  click();
  EXPECT_FALSE(store->load().start_with_windows);
  EXPECT_EQ(desktop.ticked, false);
  EXPECT_TRUE(log.contains("bandeja: no se pudo cambiar el inicio con la sesión: "));
  std::filesystem::remove_all(root);
}

// The tray's change goes through the store's edit lock: a page edit in progress when the tray is
// clicked keeps its change, and the tray's lands after it.
TEST(EventLoopHandler, TrayAutostartWaitsForAnEditInProgress) {
  auto root = std::filesystem::temp_directory_path() / ("larkspool-shell-edit-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "local");
  auto store = std::make_shared<core::SettingsStore>([&] { return std::optional(root / "local" / "config.ini"); },
                                                     core::program_log());
  RecordingDesktop desktop;
  std::mutex lock;
  std::vector<std::string> posted;
  std::atomic<int> tray_jobs{0};
  auto jobs = std::make_shared<JobThreads>();
  auto n = program_shell_neighbours(
      store, std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(true),
      [&](std::string text) {
        std::lock_guard held(lock);
        posted.push_back(std::move(text));
      },
      jobs, platform::PlatformOptions{}, core::DataPlaces{.local_app_data = (root / "local").string()},
      core::program_log());
  // The logon entry is not what this looks at: it is written nowhere.
  n.set_autostart = [](bool) -> core::Result<void> { return {}; };
  // Each job the tray starts is counted, so the test knows the tray's edit has begun.
  n.run_elsewhere = [jobs, &tray_jobs](std::function<void()> job) {
    jobs->run("larkspool-bandeja", [job = std::move(job), &tray_jobs] {
      ++tray_jobs;
      job();
    });
  };
  EventLoopHandler handler(desktop, n, false);
  handler.start();

  std::promise<void> inside, go;
  auto page = std::async(std::launch::async, [&] {
    return store->edit([&](core::UserSettings& settings) {
      inside.set_value();
      go.get_future().wait();
      return core::set_setting(settings, "host_name", "salon");
    });
  });
  inside.get_future().wait();
  handler.user_text("tray-autostart");
  bool tray_began = testkit::eventually([&] { return tray_jobs.load() == 1; });
  go.set_value();  // before any check: the page's edit must not wait for ever
  ASSERT_TRUE(tray_began);
  ASSERT_TRUE(page.get().saved);
  std::string text;
  ASSERT_TRUE(testkit::eventually([&] {
    std::lock_guard held(lock);
    if (posted.empty()) return false;
    text = posted.front();
    return true;
  }));
  handler.user_text(text);
  auto settings = store->load();
  EXPECT_EQ(settings.host_name, "salon");
  EXPECT_TRUE(settings.start_with_windows);
  std::filesystem::remove_all(root);
}

TEST(EventLoopHandler, SessionLogsInsteadOfRemembering) {
  Rig rig;
  rig.text("win:session");
  EXPECT_TRUE(rig.handler->state().in_session);
  EXPECT_TRUE(
      rig.log.contains("ventana: empieza sesión · 1604×826 px (escala 1.00 → 1604×826 lógicos) · en 150,108 · "
                       "pantalla 1920×1080 · maximizada false · visible true"));
  // The session switched the displays: what the window manager then does is undone at the end.
  rig.desktop.monitor = platform::DesktopArea{0, 0, 1280, 720};
  rig.desktop.outside_change(0, 0, 1280, 720);
  rig.handler->moved_or_resized(false);
  EXPECT_TRUE(rig.log.contains("ventana: el gestor de ventanas la cambia durante la sesión · 1280×720 px"));
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
  // The program's own correction of that size to the window's ratio is undone with it.
  rig.desktop.outside_change(0, 0, 1280, 683);
  rig.handler->moved_or_resized(true);
  EXPECT_EQ(rig.log.count("ventana: cambia de tamaño durante la sesión"), 0u);
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
  // On that monitor, a size the user then gives the window is the user's, and so is the program's
  // correction of it: the end keeps it.
  rig.desktop.outside_change(0, 0, 1100, 640);
  rig.handler->moved_or_resized(false);
  EXPECT_TRUE(
      rig.log.contains("ventana: cambia de tamaño durante la sesión con la pantalla igual; se queda con ese tamaño"));
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1100, 640}));
  rig.desktop.outside_change(0, 0, 1100, 587);
  rig.handler->moved_or_resized(true);
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1100, 587}));

  // Outside a session a move is remembered.
  Rig plain;
  plain.desktop.outside_change(10, 20, 1500, 800);
  plain.handler->moved_or_resized(false);
  EXPECT_EQ(plain.handler->state().placement, (WindowPlacement{10, 20, false, 1500, 800}));
}

// On the monitor the session began with, a size the user gives the window during the session is
// the one the end puts back (where it sat before is still where it goes).
TEST(EventLoopHandler, ASizeGivenDuringTheSessionOnTheSameMonitorOutlivesIt) {
  Rig rig;
  rig.text("win:session");
  rig.desktop.outside_change(0, 20, 1920, 1024);
  rig.handler->moved_or_resized(false);
  EXPECT_TRUE(
      rig.log.contains("ventana: cambia de tamaño durante la sesión con la pantalla igual; se queda con ese tamaño"));
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1920, 1024}));
  rig.desktop.calls.clear();
  rig.text("win:restore");
  rig.pass();
  EXPECT_EQ(rig.desktop.live.client_width, 1920);
  EXPECT_EQ(rig.desktop.live.client_height, 1024);
  EXPECT_EQ(rig.log.count("ventana: recolocada"), 1u);
  // A second session starts from that size and ends with it.
  rig.text("win:session");
  rig.text("win:restore");
  rig.pass();
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1920, 1024}));
  EXPECT_EQ(rig.desktop.live.client_width, 1920);

  // Maximised during the session: not a size to keep; the end puts the window back as it was.
  Rig maxed;
  maxed.text("win:session");
  maxed.desktop.live.maximized = true;
  maxed.desktop.outside_change(0, 0, 1920, 1040);
  maxed.handler->moved_or_resized(false);
  EXPECT_EQ(maxed.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
}

// A start for the tray where no tray host could show the window again: the window is there,
// minimised to the taskbar, and the log says why once.
TEST(EventLoopHandler, ATrayStartWithoutATrayHostShowsTheWindowMinimised) {
  Rig rig;
  rig.desktop.tray = false;
  rig.desktop.calls.clear();
  rig.log.clear();
  rig.handler = std::make_unique<EventLoopHandler>(rig.desktop, rig.neighbours(), true);
  rig.handler->start();
  EXPECT_FALSE(rig.handler->state().hidden);
  EXPECT_TRUE(rig.desktop.live.visible);
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"show", "minimize"}));
  EXPECT_TRUE(rig.shown->load());
  EXPECT_EQ(rig.log.count("bandeja: se arrancó para la bandeja pero no hay bandeja en esta sesión"), 1u);
  // The next pass leaves it there, and a later close says nothing more about the tray.
  rig.pass();
  EXPECT_TRUE(rig.desktop.live.visible);
  rig.settings.close_to_tray = true;
  rig.text("close");
  EXPECT_EQ(rig.log.count("bandeja: no hay bandeja en esta sesión"), 0u);

  // With a tray host the same start stays hidden.
  Rig tray(true);
  EXPECT_TRUE(tray.handler->state().hidden);
  EXPECT_FALSE(tray.desktop.live.visible);
}

TEST(EventLoopHandler, RestoreWithoutPlacementPushesTheDefaultSizeUntilTheDeadline) {
  Rig rig;
  rig.handler = std::make_unique<EventLoopHandler>(rig.desktop, rig.neighbours(), false);
  rig.desktop.outside_change(0, 0, 800, 400);  // too small to remember
  rig.handler->start();
  ASSERT_FALSE(rig.handler->state().placement);
  rig.desktop.calls.clear();
  rig.text("win:session");
  rig.text("win:restore");
  EXPECT_TRUE(rig.log.contains("ventana: termina sesión"));
  EXPECT_TRUE(rig.handler->wants_wakeups());
  // Each pass: un-maximised, 1484 x 762 logical, centred in the work area.
  const std::vector<std::string> one_pass{"unmaximize", "size-logical 1484x762", "move 218,139"};
  EXPECT_EQ(rig.desktop.calls, one_pass);
  rig.desktop.calls.clear();
  rig.now += 7999ms;
  rig.pass();
  EXPECT_EQ(rig.desktop.calls, one_pass);
  EXPECT_FALSE(rig.log.contains("se agotó el plazo de recolocar"));
  rig.desktop.calls.clear();
  rig.now += 1ms;
  rig.pass();
  EXPECT_TRUE(rig.desktop.calls.empty());
  EXPECT_EQ(rig.log.count("ventana: se agotó el plazo de recolocar"), 1u);
  EXPECT_FALSE(rig.handler->state().restore_deadline);
  EXPECT_FALSE(rig.handler->wants_wakeups());
}

TEST(EventLoopHandler, RestoreEndsWhenThePlacementHoldsWithinFourPixels) {
  Rig rig;
  rig.text("win:session");
  rig.desktop.outside_change(154, 104, 1600, 830);  // four off in every reading
  rig.handler->moved_or_resized(false);
  rig.desktop.calls.clear();
  rig.text("win:restore");
  EXPECT_TRUE(rig.desktop.calls.empty());
  EXPECT_EQ(rig.log.count("ventana: recolocada"), 1u);
  EXPECT_FALSE(rig.handler->state().restore_deadline);
}

TEST(EventLoopHandler, RestoreReappliesThePlacementAndIgnoresMovesMeanwhile) {
  Rig rig;
  rig.text("win:session");
  rig.desktop.outside_change(0, 0, 1024, 768);
  rig.desktop.live.maximized = true;
  rig.desktop.calls.clear();
  rig.handler->user_text("win:restore");
  // A move while the restore is pending is not remembered.
  rig.handler->moved_or_resized(false);
  EXPECT_EQ(rig.handler->state().placement, (WindowPlacement{150, 108, false, 1604, 826}));
  rig.pass();
  EXPECT_EQ(rig.desktop.calls, (std::vector<std::string>{"unmaximize", "size 1604x826", "move 150,108"}));
  rig.pass();
  EXPECT_EQ(rig.log.count("ventana: recolocada"), 1u);

  // Never in place: pushed on every pass until 8 s have passed.
  Rig stuck;
  stuck.text("win:session");
  stuck.desktop.live.client_width = 1000;  // what each pass sets is undone every time
  stuck.handler->user_text("win:restore");
  stuck.pass();
  stuck.desktop.live.client_width = 1000;
  stuck.now += 8s;
  stuck.pass();
  EXPECT_EQ(stuck.log.count("ventana: se agotó el plazo de recolocar"), 1u);
  EXPECT_EQ(stuck.log.count("ventana: recolocada"), 0u);
}

TEST(EventLoopHandler, RestoreWaitsWhileHidden) {
  Rig rig;
  rig.settings.close_to_tray = true;
  rig.text("win:session");
  rig.desktop.live.client_width = 1000;
  rig.handler->user_text("win:restore");
  rig.handler->user_text("close");
  rig.now += 20s;
  rig.pass();
  EXPECT_TRUE(rig.handler->state().restore_deadline);
  EXPECT_EQ(rig.desktop.live.client_width, 1000);
  // Shown again, the next pass decides with the deadline long passed.
  rig.text("tray-show");
  EXPECT_FALSE(rig.handler->state().restore_deadline);
  EXPECT_EQ(rig.log.count("ventana: se agotó el plazo de recolocar"), 1u);
}

TEST(EventLoopHandler, DensityChange) {
  struct Case {
    const char* name;
    bool remembered, maximized;
    double window_scale;
    std::optional<platform::DesktopEvents::Size> want;
  };
  const Case cases[] = {
      {"no placement keeps the proposal", false, false, 1, std::nullopt},
      {"a maximised placement keeps the proposal", true, true, 1, std::nullopt},
      {"scaled from the remembered client", true, false, 1, platform::DesktopEvents::Size{2406, 1239}},
      {"the window already at the new density", true, false, 1.5, platform::DesktopEvents::Size{1604, 826}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (!c.remembered) {
      rig.handler = std::make_unique<EventLoopHandler>(rig.desktop, rig.neighbours(), true);
      rig.handler->start();
      rig.handler->user_text("tray-settings");
    }
    rig.desktop.live.maximized = c.maximized;
    if (c.maximized) rig.handler->moved_or_resized(false);
    rig.desktop.live.scale = c.window_scale;
    auto got = rig.handler->density_changed(1.5, 2406, 1239);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->width, c.want->width);
      EXPECT_EQ(got->height, c.want->height);
    }
    EXPECT_TRUE(rig.log.contains(
        "ventana: cambia la densidad de la pantalla a 1.50 · el gestor de ventanas propone 2406×1239 px"));
  }
}

}  // namespace
}  // namespace larkspool::client_host
