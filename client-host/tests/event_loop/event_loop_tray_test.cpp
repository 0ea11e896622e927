// The event loop handler's tray entries: quit, settings, logs, and the autostart written away from
// the main thread, both or neither, after an edit in progress.
#include "client-host/tests/event_loop/event_loop_rig.h"

namespace larkspool::client_host {
namespace {

using namespace event_loop_rig;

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
      std::make_shared<JobThreads>(log.log()), options, core::DataPlaces{.local_app_data = (root / "local").string()},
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

// A tray job that throws ends only itself: its thread logs the panic under its own name, the
// loop goes on taking texts and the jobs' owner runs the next job.
TEST(EventLoopHandler, ATrayJobThatThrowsIsLoggedAndTheLoopGoesOn) {
  testkit::CapturedLog log;
  RecordingDesktop desktop;
  auto jobs = std::make_shared<JobThreads>(log.log());
  auto n = program_shell_neighbours(
      std::make_shared<core::SettingsStore>([] { return std::optional<std::filesystem::path>(); }, log.log()),
      std::make_shared<std::atomic<bool>>(true), std::make_shared<std::atomic<bool>>(true), [](std::string) {}, jobs,
      platform::PlatformOptions{}, core::DataPlaces{}, log.log());
  n.edit_settings = [](const std::function<bool(core::UserSettings&)>&) -> core::SettingsEdit {
    throw std::runtime_error("disco arrancado");
  };
  n.open_logs_folder = [] {};
  EventLoopHandler handler(desktop, n, false);
  handler.start();
  handler.user_text("tray-autostart");
  jobs->join_all();
  auto panics = log.matching("PÁNICO en el hilo larkspool-bandeja: ");
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_NE(panics.front().find("disco arrancado"), std::string::npos);
  handler.user_text("tray-settings");
  EXPECT_EQ(desktop.scripts.back(), "window.qvNav&&window.qvNav('ajustes')");
  std::atomic<bool> ran{false};
  EXPECT_TRUE(jobs->run("larkspool-bandeja", [&] { ran = true; }));
  jobs->join_all();
  EXPECT_TRUE(ran);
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
  auto jobs = std::make_shared<JobThreads>(core::program_log());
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

}  // namespace
}  // namespace larkspool::client_host
