// The window tests' desk: the real program on a private X server and a private session bus, a data
// folder of the case's own, and readers of what the program shows and says.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "testkit/desktop/private_session_bus.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/eventually.h"
#include "testkit/net/ports.h"
#include "testkit/process/child_environment.h"

namespace larkspool::client_host::window_desk {

namespace fs = std::filesystem;
using testkit::eventually;

inline constexpr const char* menu_path = "/org/ayatana/NotificationItem/larkspool/Menu";

inline fs::path build_bin() { return fs::read_symlink("/proc/self/exe").parent_path(); }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct MenuItem {
  int id = 0;
  std::string label;
  int toggle_state = -1;
};

// Items of a GetLayout answer, as gdbus prints it.
inline std::vector<MenuItem> parse_layout(const std::string& text) {
  std::vector<MenuItem> items;
  static const std::regex item(R"(<\((\d+), \{([^}]*)\})");
  static const std::regex label(R"('label': <'([^']*)'>)");
  static const std::regex toggle(R"('toggle-state': <(\d+)>)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), item); it != std::sregex_iterator(); ++it) {
    MenuItem m;
    m.id = std::stoi((*it)[1]);
    std::string props = (*it)[2];
    std::smatch found;
    if (std::regex_search(props, found, label)) m.label = found[1];
    if (std::regex_search(props, found, toggle)) m.toggle_state = std::stoi(found[1]);
    items.push_back(m);
  }
  return items;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("larkspool-window-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(data());
    fs::create_directories(root_ / "config");
    fs::create_directories(root_ / "standin");
    // A stand-in desktop opener that writes down what it was asked to open.
    std::ofstream(root_ / "standin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (root_ / "opened").string() << ".tmp\" && mv \""
        << (root_ / "opened").string() << ".tmp\" \"" << (root_ / "opened").string() << "\"\n";
    fs::permissions(root_ / "standin" / "xdg-open", fs::perms::owner_all);
    port_ = testkit::free_port();
    write_config("");
  }

  void TearDown() override {
    // The program's own account of a failed case, before its folder goes: its stderr holds the
    // toolkit's words, its log how far each start got.
    if (HasFailure()) {
      for (const auto& [what, file] :
           {std::pair{"stderr", root_ / "stderr.txt"}, std::pair{"log", data() / "larkspool-puente.log"}}) {
        auto said = read_file(file);
        if (said.size() > 6000) said = said.substr(said.size() - 6000);
        std::printf("--- the program's %s (last part) ---\n%s\n---\n", what, said.c_str());
      }
    }
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    bus_.reset();
    x_.reset();
    fs::remove_all(root_);
  }

  fs::path data() const { return root_ / "data" / "Larkspool"; }
  // The interface's token, from the file the start leaves for its own account (the page over TCP
  // carries none); empty until the start has written it.
  std::string ui_token() const {
    auto left = read_file(data() / ("ui-token-" + std::to_string(port_)));
    std::smatch token;
    return std::regex_match(left, token, std::regex("([0-9a-f]{32})\n")) ? token[1].str() : std::string();
  }
  // The streaming host stays off: its fixed ports would collide between parallel tests. The phone
  // server is a closed loopback port, so the bridge never tries an address outside.
  void write_config(const std::string& text) {
    std::ofstream(data() / "config.ini") << "host_enabled=0\nserver=127.0.0.1:9\nservers=127.0.0.1:9\n" << text;
  }

  void boot(testkit::XvfbScreen screen) {
    auto x = testkit::PrivateXvfb::start({screen});
    ASSERT_TRUE(x) << x.error().detail;
    x_ = std::move(*x);
    auto bus = testkit::PrivateSessionBus::start(root_ / "bus");
    ASSERT_TRUE(bus) << bus.error().detail;
    bus_ = std::move(*bus);
  }

  pid_t start(std::vector<std::string> args) {
    std::vector<std::string> env{
        "LOCALAPPDATA=" + (root_ / "data").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "bus").string(),
        "HOME=" + root_.string(),
        "PATH=" + (root_ / "standin").string() + ":/usr/bin:/bin",
        "DISPLAY=" + x_->display(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
        "LARKSPOOL_UI_PORT=" + std::to_string(port_),
        "LANG=" + lang_,
        "NO_AT_BRIDGE=1",
    };
    env.insert(env.end(), extra_env_.begin(), extra_env_.end());
    larkspool::testkit::add_sanitizer_settings(env);
    std::vector<std::string> argv_text = wrapper_;
    argv_text.push_back((build_bin() / "larkspool").string());
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // Never -1 in the list: kill(-1) reaches every process this user may signal.
    if (pid > 0) pids_.push_back(pid);
    return pid;
  }

  // Exit code, or -1 when it did not end within the guard.
  int wait_exit(pid_t pid) {
    int status = 0;
    if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return -1;
    std::erase(pids_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string x_tool(std::vector<std::string> argv) {
    auto out = x_->run(std::move(argv));
    return out && out->exit_code == 0 ? out->out : std::string();
  }

  static constexpr const char* window_name = "^Larkspool$";

  std::string visible_window() {
    auto out = x_tool({"xdotool", "search", "--onlyvisible", "--name", window_name});
    return out.substr(0, out.find('\n'));
  }

  // One xdotool that waits for the window and ends when it shows, in place of a new search at
  // each check: those take a busy machine's cores from the start being waited for.
  core::Result<platform::ProcessGroup> window_finder() {
    return platform::spawn_process_group(
        "env", {"DISPLAY=" + x_->display(), "xdotool", "search", "--sync", "--onlyvisible", "--name", window_name});
  }

  // "1604x826 at 150,108" from xdotool, or empty.
  std::string geometry(const std::string& window) {
    auto out = x_tool({"xdotool", "getwindowgeometry", window});
    std::smatch m;
    static const std::regex position(R"(Position: (-?\d+),(-?\d+))"), size(R"(Geometry: (\d+)x(\d+))");
    std::string at, wh;
    if (std::regex_search(out, m, position)) at = m[1].str() + "," + m[2].str();
    if (std::regex_search(out, m, size)) wh = m[1].str() + "x" + m[2].str();
    return wh + " at " + at;
  }

  std::string bus_call(std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "gdbus", "call", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = platform::run_and_wait(argv, std::chrono::seconds(20));
    return out && out->exit_code == 0 ? out->out : std::string();
  }

  // The program's unique name on the bus.
  std::string bus_name(pid_t pid) {
    auto names = bus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                           "org.freedesktop.DBus.ListNames"});
    static const std::regex unique(R"('(:\d+\.\d+)')");
    for (auto it = std::sregex_iterator(names.begin(), names.end(), unique); it != std::sregex_iterator(); ++it) {
      auto owner = bus_call({"--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus", "--method",
                             "org.freedesktop.DBus.GetConnectionUnixProcessID", (*it)[1]});
      if (owner == "(uint32 " + std::to_string(pid) + ",)\n") return (*it)[1];
    }
    return {};
  }

  std::vector<MenuItem> menu(const std::string& name) {
    return parse_layout(bus_call({"--dest", name, "--object-path", menu_path, "--method",
                                  "com.canonical.dbusmenu.GetLayout", "--", "0", "-1", "[]"}));
  }

  // Waits until the tray menu is published with five labelled items.
  std::vector<MenuItem> tray_menu(pid_t pid, std::string& name) {
    std::vector<MenuItem> items;
    eventually([&] {
      if (name.empty()) name = bus_name(pid);
      if (name.empty()) return false;
      items = menu(name);
      std::erase_if(items, [](const MenuItem& m) { return m.label.empty(); });
      return items.size() == 5;
    });
    return items;
  }

  void click(const std::string& name, int id) {
    bus_call({"--dest", name, "--object-path", menu_path, "--method", "com.canonical.dbusmenu.Event", "--",
              std::to_string(id), "clicked", "<0>", "0"});
  }

  fs::path root_;
  std::unique_ptr<testkit::PrivateXvfb> x_;
  std::unique_ptr<testkit::PrivateSessionBus> bus_;
  std::uint16_t port_ = 0;
  std::string lang_ = "es_ES.UTF-8";
  std::vector<std::string> extra_env_;
  // Runs before the program and execs it (same process), e.g. to give it a mount namespace.
  std::vector<std::string> wrapper_;
  std::vector<pid_t> pids_;
};

}  // namespace larkspool::client_host::window_desk
