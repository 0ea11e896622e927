// The program's window, tray and web view on a private X server and a private session bus.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "client-host/page_scheme.h"
#include "client-host/tests/window_fixture.h"
#include "client-vh/web/ui_page.h"
#include "platform/process/process.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/eventually.h"

namespace larkspool::client_host {
namespace {

namespace fs = std::filesystem;
using testkit::eventually;
using namespace window_desk;

struct GeometryCase {
  const char* name;
  testkit::XvfbScreen screen;
  const char* scale;  // GDK_SCALE, or empty
  const char* want;
};

class WindowGeometry : public WindowTest, public ::testing::WithParamInterface<GeometryCase> {};

TEST_P(WindowGeometry, FirstSizeAndPlaceFollowTheMonitor) {
  const auto& c = GetParam();
  boot(c.screen);
  if (*c.scale != 0) extra_env_.push_back(std::string("GDK_SCALE=") + c.scale);
  start({});
  std::string window, got;
  EXPECT_TRUE(eventually([&] {
    window = visible_window();
    got = window.empty() ? "" : geometry(window);
    return got.starts_with(c.want);
  })) << got;
}

INSTANTIATE_TEST_SUITE_P(Monitors, WindowGeometry,
                         ::testing::Values(GeometryCase{"FullHd", {1920, 1080}, "", "1604x826 at 150,108"},
                                           GeometryCase{"Small", {1024, 600}, "", "940x501 at 62,60"},
                                           GeometryCase{"UhdAtTwice", {3840, 2160}, "2", "3208x1652 at "}),
                         [](const auto& info) { return std::string(info.param.name); });

// The window's toolkit grabs the X server as it starts; a connection another thread of the program
// opened at that moment used to freeze every X client on the display. X must answer through each
// whole start, on a desk whose output has several modes.
TEST_F(WindowTest, XAnswersThroughEveryStart) {
  auto x = testkit::start_randr_desk({testkit::mode_1920x1080,
                                      testkit::mode_1280x720,
                                      {"1600x900_60", "108.00 1600 1624 1704 1800 900 901 904 1000 +hsync +vsync"},
                                      {"1024x768_60", "65.00 1024 1048 1184 1344 768 771 777 806 -hsync -vsync"}});
  ASSERT_TRUE(x) << x.error().detail;
  x_ = std::move(*x);
  auto bus = testkit::PrivateSessionBus::start(root_ / "bus");
  ASSERT_TRUE(bus) << bus.error().detail;
  bus_ = std::move(*bus);
  // With its streaming host on, as a user runs it, the program opens more X connections as it
  // starts; a network of its own keeps the host's fixed ports apart from other tests.
  std::vector<std::string> unshare{"/usr/bin/unshare", ::geteuid() == 0 ? "-n" : "-rn"};
  auto probe = unshare;
  probe.insert(probe.end(), {"ip", "link", "set", "lo", "up"});
  auto can = platform::run_and_wait(probe, std::chrono::seconds(20));
  if (!can || can->exit_code != 0) GTEST_SKIP() << "no network namespace of our own here";
  wrapper_ = unshare;
  wrapper_.insert(wrapper_.end(), {"sh", "-c", "ip link set lo up && exec \"$@\"", "sh"});
  std::ofstream(data() / "config.ini") << "host_enabled=1\nserver=127.0.0.1:9\nservers=127.0.0.1:9\n";
  // A frozen server never answers; the limit only bounds how long the test waits to say so.
  const auto answer_limit = std::chrono::duration_cast<std::chrono::milliseconds>(testkit::wait_guard);
  std::chrono::microseconds slowest{0};
  std::string why;
  auto answers = [&] {
    auto took = x_->answer_time(answer_limit);
    if (took)
      slowest = std::max(slowest, *took);
    else
      why = took.error().detail;
    return took.has_value();
  };
  // Fifty starts on an idle machine; a busy one gets as many as fit in two minutes, but at least
  // ten, so the case ends well within its limit wherever it runs.
  constexpr int most_rounds = 50, fewest_rounds = 10;
  constexpr auto budget = std::chrono::minutes(2);
  const auto began = std::chrono::steady_clock::now();
  int round = 1;
  for (; round <= most_rounds && (round <= fewest_rounds || std::chrono::steady_clock::now() - began < budget);
       ++round) {
    SCOPED_TRACE(round);
    pid_t pid = start({});
    bool frozen = false;
    // X is asked again and again while the program starts, and one finder waits for its window.
    // One that an X error ended (a window gone as it looked) is followed by another.
    std::optional<platform::ProcessGroup> finder;
    bool shown = false;
    eventually([&] {
      if (!answers()) return frozen = true;
      if (finder && !platform::process_running(*finder)) {
        if (platform::exit_status(*finder) == 0) return shown = true;
        finder.reset();
      }
      if (!finder) {
        if (auto started = window_finder()) finder = std::move(*started);
      }
      return false;
    });
    if (finder) (void)platform::terminate_process_group(*finder, std::chrono::seconds(5));
    ASSERT_FALSE(frozen) << "X stopped answering during start " << round << ": " << why;
    ASSERT_TRUE(shown) << "no window within the guard in start " << round;
    ASSERT_TRUE(answers()) << "X stopped answering after start " << round << ": " << why;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(pids_, pid);
  }
  RecordProperty("slowest_answer_us", static_cast<int>(slowest.count()));
  std::printf("slowest X answer over %d starts: %lld us\n", round - 1, static_cast<long long>(slowest.count()));
}

TEST_F(WindowTest, AnUnaskedSizeChangeReturnsToTheRatio) {
  boot({1920, 1080});
  start({});
  std::string window;
  ASSERT_TRUE(eventually([&] { return geometry(window = visible_window()).starts_with("1604x826"); }));
  x_tool({"xdotool", "windowsize", window, "1500", "700"});
  std::string got;
  EXPECT_TRUE(eventually([&] { return (got = geometry(window)).starts_with("1500x800"); })) << got;
  // Only the height changed, as when the bottom edge is dragged: the width follows (900 x 1.875).
  x_tool({"xdotool", "windowsize", window, "1500", "900"});
  EXPECT_TRUE(eventually([&] { return (got = geometry(window)).starts_with("1688x900"); })) << got;
}

// With a tray host on the bus a tray start shows only the icon; without one it shows the window
// (minimised), so the program is never started out of sight.
TEST_F(WindowTest, TrayStartShowsNoWindowAndASecondStartShowsIt) {
  boot({1920, 1080});
  auto host = bus_->own_name("org.kde.StatusNotifierWatcher");
  ASSERT_TRUE(host) << host.error().detail;
  pid_t first = start({"--tray"});
  std::string name;
  ASSERT_EQ(tray_menu(first, name).size(), 5u);
  EXPECT_EQ(visible_window(), "");
  EXPECT_EQ(wait_exit(start({})), 0);
  EXPECT_TRUE(eventually([&] { return !visible_window().empty(); }));
}

TEST_F(WindowTest, TrayStartWithoutATrayHostShowsTheWindow) {
  boot({1920, 1080});
  start({"--tray"});
  EXPECT_TRUE(eventually([&] { return !visible_window().empty(); }));
}

TEST_F(WindowTest, TrayMenuOverTheSessionBus) {
  boot({1920, 1080});
  pid_t pid = start({"--tray"});
  std::string name;
  auto items = tray_menu(pid, name);
  ASSERT_EQ(items.size(), 5u);
  std::vector<std::string> labels;
  for (const auto& m : items) labels.push_back(m.label);
  // The tray host shows "_" as a mnemonic mark; none of these labels has one.
  EXPECT_EQ(labels, (std::vector<std::string>{"Mostrar Larkspool", "Ajustes…", "Abrir carpeta de registros",
                                              "Iniciar con la sesión", "Salir"}));
  EXPECT_EQ(items[3].toggle_state, 0);

  click(name, items[1].id);  // Settings… shows the window
  EXPECT_TRUE(eventually([&] { return !visible_window().empty(); }));

  click(name, items[3].id);  // Start with the session: setting, entry and tick
  auto entry = root_ / "config" / "autostart" / "larkspool.desktop";
  EXPECT_TRUE(eventually([&] {
    auto now = menu(name);
    return fs::exists(entry) && read_file(data() / "config.ini").find("start_with_windows=1") != std::string::npos &&
           now.size() > 4 && std::any_of(now.begin(), now.end(), [](const MenuItem& m) { return m.toggle_state == 1; });
  }));

  click(name, items[2].id);  // Open logs folder: the opener gets the data folder
  EXPECT_TRUE(eventually([&] { return fs::exists(root_ / "opened"); }));
  EXPECT_EQ(read_file(root_ / "opened"), data().string() + "\n");

  click(name, items[4].id);  // Quit
  EXPECT_EQ(wait_exit(pid), 0);
}

struct UnsavingFolderCase {
  const char* name;
  // Shell lines run in the program's own mount namespace with $D the data folder, before it starts.
  const char* setup;
  const char* reason;
};

class UnsavingDataFolder : public WindowTest, public ::testing::WithParamInterface<UnsavingFolderCase> {};

// A data folder that takes nothing: the program starts, shows its tray, serves its page, and says
// once what it cannot save. Its own mount namespace gives it a read-only or full folder that holds
// for root as well (permissions would not).
TEST_P(UnsavingDataFolder, TheProgramRunsAndSaysOnceWhatItCannotSave) {
  const auto& c = GetParam();
  std::vector<std::string> unshare{"/usr/bin/unshare", ::geteuid() == 0 ? "-m" : "-rm"};
  auto probe = unshare;
  probe.insert(probe.end(), {"sh", "-c", "mount -t tmpfs tmpfs /mnt"});
  auto can = platform::run_and_wait(probe, std::chrono::seconds(20));
  if (!can || can->exit_code != 0) GTEST_SKIP() << "no mount namespace of our own here";
  wrapper_ = unshare;
  wrapper_.insert(wrapper_.end(),
                  {"sh", "-c", std::string("D=\"$0\"; ") + c.setup + " && exec \"$@\"", data().string()});
  boot({1920, 1080});
  pid_t pid = start({"--tray"});
  ASSERT_GT(pid, 0);
  std::string name;
  ASSERT_EQ(tray_menu(pid, name).size(), 5u) << read_file(root_ / "stdout.txt") << read_file(root_ / "stderr.txt");
  auto curl = platform::run_and_wait({"curl", "-s", "--noproxy", "*", "-H", "Origin: qv://localhost",
                                      "http://127.0.0.1:" + std::to_string(port_) + "/"},
                                     std::chrono::seconds(20));
  ASSERT_TRUE(curl);
  EXPECT_NE(curl->out.find("<html"), std::string::npos);

  auto log = read_file(root_ / "stdout.txt");
  std::regex said("carpeta de datos: no se puede guardar nada en " + data().string() + " \\(" + c.reason +
                  "\\); el programa sigue");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), said), std::sregex_iterator()), 1) << log;
  // The tray icon went to this user's runtime folder instead.
  EXPECT_NE(log.find("icono de bandeja: no se pudo guardar en " + (data() / "icons").string()), std::string::npos)
      << log;
  EXPECT_TRUE(fs::exists(root_ / "bus" / "larkspool-icons" / "larkspool-tray.png"));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program ended";
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnsavingDataFolder,
    ::testing::Values(
        UnsavingFolderCase{"ReadOnly", "mount --bind \"$D\" \"$D\" && mount -o remount,bind,ro \"$D\"",
                           "Read-only file system"},
        // A first start on a full disk: nothing there but the settings, and no room left.
        UnsavingFolderCase{
            "Full",
            "cp \"$D/config.ini\" /tmp/larkspool-config-$$ && mount -t tmpfs -o size=64k tmpfs \"$D\" && "
            "mv /tmp/larkspool-config-$$ \"$D/config.ini\" && { head -c 1M /dev/zero > \"$D/relleno\"; true; }",
            "No space left on device"}),
    [](const auto& info) { return std::string(info.param.name); });

// The page running in the window: the start beacon, one event stream, no script error; a
// screenshot of the painted window is kept for people to look at.
TEST_F(WindowTest, ThePageRunsInTheWindow) {
  boot({1920, 1080});
  start({});
  std::string window;
  ASSERT_TRUE(eventually([&] { return geometry(window = visible_window()).starts_with("1604x826 at 150,108"); }));

  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  auto curl = [&](const std::string& url) {
    auto out = platform::run_and_wait({"curl", "-s", "--noproxy", "*", "-H", "Origin: qv://localhost", url},
                                      std::chrono::seconds(20));
    return out && out->exit_code == 0 ? out->out : std::string();
  };
  // The window's page carries the token; over TCP the page has none, and the same account reads it
  // from the file the start left.
  std::string page;
  ASSERT_TRUE(eventually([&] { return !(page = curl(base + "/")).empty(); }));
  EXPECT_NE(page.find(R"(<meta name="larkspool-token" content="">)"), std::string::npos);
  auto token = ui_token();
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(page.find(token), std::string::npos);
  std::string diag;
  static const std::regex counts(R"(init=([1-9]\d*) page=([1-9]\d*) appjs_pedido=\d+ clientes_stream=1\n)");
  EXPECT_TRUE(eventually([&] { return std::regex_search(diag = curl(base + "/__diag?" + token), counts); })) << diag;
  EXPECT_EQ(diag.find("ERROR de JavaScript"), std::string::npos) << diag;

  // Painted: the window's area holds the dark page with its accent, no longer the black the web
  // view starts with.
  auto shots = build_bin().parent_path() / "artefacts";
  fs::create_directories(shots);
  auto shot = shots / "window.png";
  std::string brightest;
  EXPECT_TRUE(eventually([&] {
    fs::remove(shot);
    x_tool({"import", "-window", "root", shot.string()});
    auto area = std::vector<std::string>{"convert", shot.string(), "-crop", "1604x826+150+108", "+repage"};
    auto mean = area, accent = area;
    mean.insert(mean.end(), {"-format", "%[fx:mean]", "info:"});
    accent.insert(accent.end(), {"-fuzz", "3%", "-fill", "black", "+opaque", "#D7E344", "-fill", "white", "-opaque",
                                 "#D7E344", "-format", " %[fx:mean]", "info:"});
    auto dark = platform::run_and_wait(mean, std::chrono::seconds(20));
    auto lit = platform::run_and_wait(accent, std::chrono::seconds(20));
    brightest = (dark ? dark->out : "") + (lit ? lit->out : "");
    double mean_level = 1, accent_share = 0;
    std::istringstream(brightest) >> mean_level >> accent_share;
    return mean_level < 0.3 && accent_share > 0;
  })) << brightest;
}

// The file-mode mask of a process, from /proc ("0077"), or empty.
std::string umask_of(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return line.substr(line.find_first_not_of(" \t", 6));
  return {};
}

// The processes whose parent is `pid`.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream status(read_file(entry.path() / "status"));
    for (std::string line; std::getline(status, line);)
      if (line.starts_with("PPid:") && std::stoi(line.substr(5)) == pid) found.push_back(std::stoi(name));
  }
  return found;
}

// A first run (no web engine folder yet): what the program and its web engine make in the data
// folder is the user's alone as it is made, not only once the next start narrows it. The program and
// the engine's processes run with the mask 077.
TEST_F(WindowTest, AFirstRunsFilesAreTheUsersAloneAsTheyAreMade) {
  boot({1920, 1080});
  ASSERT_FALSE(fs::exists(data() / "webview"));
  pid_t pid = start({});
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  auto curl = [&](const std::string& url) {
    auto out = platform::run_and_wait({"curl", "-s", "--noproxy", "*", "-H", "Origin: qv://localhost", url},
                                      std::chrono::seconds(20));
    return out && out->exit_code == 0 ? out->out : std::string();
  };
  std::string token;
  ASSERT_TRUE(eventually([&] { return !(token = ui_token()).empty(); }));
  static const std::regex counts(R"(init=([1-9]\d*) page=([1-9]\d*) appjs_pedido=\d+ clientes_stream=1\n)");
  std::string diag;
  ASSERT_TRUE(eventually([&] { return std::regex_search(diag = curl(base + "/__diag?" + token), counts); })) << diag;
  EXPECT_EQ(umask_of(pid), "0077");
  auto children = children_of(pid);
  EXPECT_FALSE(children.empty());
  for (pid_t child : children) {
    auto mask = umask_of(child);
    if (!mask.empty()) {
      EXPECT_EQ(mask, "0077") << read_file("/proc/" + std::to_string(child) + "/cmdline");
    }
  }
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid), 0);

  std::size_t engine_entries = 0;
  for (const auto& entry : fs::recursive_directory_iterator(data())) {
    struct stat info {};
    ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
    if (S_ISLNK(info.st_mode)) continue;
    EXPECT_EQ(info.st_mode & 077, 0u) << entry.path() << " " << std::oct << (info.st_mode & 07777);
    if (entry.path().string().starts_with((data() / "webview").string())) ++engine_entries;
  }
  EXPECT_GT(engine_entries, 0u);
}

// What the scheme serves, as an outside tool reads it.
TEST(PageSchemeReply, ThePictureIsTheBackgroundJpegAndTheRestThePage) {
  std::string page = client_vh::build_ui_page(7580, "0123456789abcdef0123456789abcdef");
  PageScheme scheme(page, std::make_shared<const std::string>(client_vh::background_picture()));
  auto file = fs::temp_directory_path() / ("larkspool-bg-" + std::to_string(::getpid()) + ".jpg");
  for (const char* uri : {"qv://localhost/__bg", "qv://localhost/deep/x__bg.jpg?v=2"}) {
    SCOPED_TRACE(uri);
    auto reply = scheme.reply(uri);
    EXPECT_EQ(reply.content_type, "image/jpeg");
    std::ofstream(file, std::ios::binary) << *reply.body;
    auto seen = platform::run_and_wait({"identify", "-format", "%m %wx%h", file.string()}, std::chrono::seconds(20));
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->out, "JPEG 2790x1504");
  }
  fs::remove(file);
  auto root = scheme.reply("qv://localhost/");
  EXPECT_EQ(root.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(*root.body, page);
}

struct LanguageCase {
  const char* name;
  const char* lang;
  const char* first_label;
  const char* saved;
};

class WindowLanguage : public WindowTest, public ::testing::WithParamInterface<LanguageCase> {};

// A fresh data folder: the page takes its first language from the locale, saves it and tells the
// tray.
TEST_P(WindowLanguage, FirstLanguageFromTheLocale) {
  const auto& c = GetParam();
  lang_ = c.lang;
  boot({1920, 1080});
  pid_t pid = start({});
  std::string name, config;
  std::vector<MenuItem> items;
  EXPECT_TRUE(eventually([&] {
    items = tray_menu(pid, name);
    config = read_file(data() / "config.ini");
    return !items.empty() && items[0].label == c.first_label &&
           config.find(std::string("\nlanguage=") + c.saved + "\n") != std::string::npos;
  })) << config
      << (items.empty() ? "" : items[0].label);
}

INSTANTIATE_TEST_SUITE_P(Locales, WindowLanguage,
                         ::testing::Values(LanguageCase{"English", "en_US.UTF-8", "Show Larkspool", "en"},
                                           LanguageCase{"French", "fr_FR.UTF-8", "Show Larkspool", "en"},
                                           LanguageCase{"Spanish", "es_ES.UTF-8", "Mostrar Larkspool", "es"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The web engine's page processes under the program: descendants of `pid` named WebKitWebProcess
// (the kernel keeps 15 characters of a name).
std::vector<pid_t> web_processes(pid_t pid) {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t self = std::atoi(stat.c_str());
    name[self] = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t up = 0;
    rest >> state >> up;
    parent[self] = up;
  }
  std::vector<pid_t> found;
  for (const auto& [p, n] : name) {
    if (n != "WebKitWebProces") continue;
    for (pid_t up = parent[p]; up > 1; up = parent[up])
      if (up == pid) {
        found.push_back(p);
        break;
      }
  }
  return found;
}

// A page whose web process ends comes back by itself: the window loads it again (its start beacon
// counted a second time), the log says why, once, and the program runs on.
TEST_F(WindowTest, ThePageComesBackWhenItsWebProcessEnds) {
  boot({1920, 1080});
  pid_t pid = start({});
  ASSERT_GT(pid, 0);
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  auto curl = [&](const std::string& url) {
    auto out = platform::run_and_wait({"curl", "-s", "--noproxy", "*", "-H", "Origin: qv://localhost", url},
                                      std::chrono::seconds(20));
    return out && out->exit_code == 0 ? out->out : std::string();
  };
  std::string page;
  ASSERT_TRUE(eventually([&] { return !(page = curl(base + "/")).empty(); }));
  auto token = ui_token();
  ASSERT_FALSE(token.empty());
  auto pages_started = [&](std::string& diag) {
    std::smatch m;
    static const std::regex counts(R"( page=(\d+) )");
    diag = curl(base + "/__diag?" + token);
    return std::regex_search(diag, m, counts) ? std::stoi(m[1]) : 0;
  };
  std::string diag;
  ASSERT_TRUE(eventually([&] { return pages_started(diag) == 1; })) << diag;
  std::vector<pid_t> engines;
  ASSERT_TRUE(eventually([&] { return !(engines = web_processes(pid)).empty(); }));

  auto killed_at = std::chrono::steady_clock::now();
  for (pid_t engine : engines) ::kill(engine, SIGKILL);
  ASSERT_TRUE(eventually([&] { return pages_started(diag) == 2; })) << diag << read_file(root_ / "stdout.txt");
  auto back_after = std::chrono::steady_clock::now() - killed_at;
  // Said for people reading the test's output; the time is the benchmark's to judge, not this test's.
  std::cout << "page back " << std::chrono::duration_cast<std::chrono::milliseconds>(back_after).count()
            << " ms after its web process was killed\n";

  auto log = read_file(root_ / "stdout.txt");
  std::regex said("vista web: el proceso de la página terminó \\(se cerró de golpe\\); se recarga la página");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), said), std::sregex_iterator()), 1) << log;
  EXPECT_EQ(diag.find("ERROR de JavaScript"), std::string::npos) << diag;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program ended";
}

}  // namespace
}  // namespace larkspool::client_host
