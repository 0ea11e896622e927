// The desk the roads-back tests share: a data folder of the test's own, the real program and the
// session helper started and killed, and readers of what they said.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/desktop/autostart.h"
#include "platform/process/process.h"
#include "stream-contract/display_enumeration.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/display/witness_files.h"
#include "stream-host/state/host_config.h"
#include "stream-host/tests/display/display_desk.h"
#include "testkit/displays/display_calls.h"
#include "testkit/displays/display_logon.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/eventually.h"
#include "testkit/net/ports.h"
#include "testkit/process/child_environment.h"
#include "testkit/process/own_program.h"

namespace larkspool::display_desk {

namespace fs = std::filesystem;
using testkit::EmulatedDisplaySystem;

inline fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a user sees of the desktop of the display system `pc` chooses: the active displays with
// mode, primary and HDR, and whether a virtual display exists at all.
inline std::string desktop(const platform::PlatformOptions& pc) {
  std::string text;
  for (const auto& d : stream_contract::enumerate_displays(pc)) {
    if (!d.active) continue;
    auto hdr = stream_contract::read_display_hdr_state(d.device, pc);
    text += fmt::format("{} {}×{}@{}{}{}; ", d.device, d.width, d.height, d.refresh, d.primary ? " principal" : "",
                        hdr && hdr->enabled ? " HDR" : "");
  }
  return text + (stream_contract::virtual_monitor_present(pc) ? "virtual" : "sin virtual");
}

inline std::vector<std::string> journal_changes(const platform::PlatformOptions& pc) {
  std::vector<std::string> changes;
  for (auto& entry : testkit::read_display_journal(pc)) changes.push_back(entry.change);
  return changes;
}

inline std::size_t count_prefix(const std::vector<std::string>& changes, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(changes.begin(), changes.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

// Pid of the process whose arguments are exactly `args` after the program; 0 when none runs.
inline pid_t find_process(const std::vector<std::string>& args) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = read_file(entry.path() / "cmdline");
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < cmdline.size();) {
      auto end = cmdline.find('\0', start);
      argv.push_back(cmdline.substr(start, end - start));
      start = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (argv.size() == args.size() + 1 && std::equal(args.begin(), args.end(), argv.begin() + 1))
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// Exit code of a child (or of an orphan handed to this process), or -1 when it did not end in time.
inline int wait_exit(pid_t pid) {
  int status = 0;
  if (!testkit::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ProgramRun {
  int exit_code = -1;
  std::string out, err;
};

// `environment`: the child's whole environment.
inline ProgramRun run_program(const fs::path& exe, const std::vector<std::string>& args,
                              const std::vector<std::string>& environment) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = platform::run_and_wait(argv, std::chrono::seconds(60), environment);
  if (!ran) return {};
  return {ran->exit_code, ran->out, ran->err};
}

// The user's desk: an HDR-capable monitor at 144 Hz, primary, and a second one at 2560×1440 to its
// right, so a restore that loses a mode, the primary or the order shows.
inline EmulatedDisplaySystem two_monitors() {
  auto system = stream_host::testing::one_monitor();
  system.devices[0].current = system.devices[0].registry = {1920, 1080, 144};
  testkit::add_emulated_monitor(system, "NVIDIA GeForce", "LG 27GL850", {{1920, 1080, 60}, {2560, 1440, 60}},
                                {2560, 1440, 60});
  return system;
}

// A PC with two monitors and the virtual display driver installed and switched off, in
// a data folder of the test's own (its config.ini, the display state, the witness files, the
// run-once entries and the driver's folder all inside it). The test's own calls are handed the
// desk's display options and host folder; the programs it starts are told them through their
// environment.
struct DisplayDesk : ::testing::Test {
  void SetUp() override {
    // An orphaned guardian comes to this process, which can then wait for it and read its code.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    root_ = fs::temp_directory_path() / fmt::format("larkspool-roads-{}-{}", ::getpid(), name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "local" / "Larkspool");
    // The state file where nothing finds it unless told: every process here is handed it, with the
    // desk's data and config folders.
    places_ = testkit::emulated_pc(
        {.config_home = (root_ / "config").string(),
         .home = root_.string(),
         .vdd_root = vdd_root().string(),
         .data = core::DataPlaces{.local_app_data = (root_ / "local").string(), .home = root_.string()}},
        root_ / "pc" / "emulated-displays.json");
    // What the programs this desk starts read at their start: the desk's folders, the same PC (the
    // program on the emulated PC and the test helpers read its variables), no X display, no update
    // service nor phone server but refused loopback ports, and the user the tasks run as.
    children_ = {{"LOCALAPPDATA", places_.data->local_app_data},
                 {"XDG_CONFIG_HOME", places_.config_home},
                 {"HOME", places_.home},
                 {"LARKSPOOL_TOOLS_DIR", std::nullopt},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"LARKSPOOL_UPDATE_URL", "http://127.0.0.1:1"},
                 {"LARKSPOOL_RENDEZVOUS", "127.0.0.1:1"},
                 {"LARKSPOOL_PUBLIC_IP_URLS", ""},
                 {"USERDOMAIN", "CASA"},
                 {"USERNAME", "ana"}};
    for (auto& [name, value] : testkit::emulated_pc_variables(places_)) children_.push_back({name, value});
    // The streaming host stays off (its fixed ports would collide between parallel tests); the
    // phone server is a closed loopback port.
    std::ofstream(data() / "config.ini") << "host_enabled=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n";
    testkit::seed_emulated_displays(places_, stream_host::testing::with_virtual_driver(two_monitors()));
    fs::create_directories(vdd_root());
    fs::copy_file(bin_dir() / "pantalla-virtual" / "vdd_settings.xml", vdd_root() / "vdd_settings.xml");
  }

  void TearDown() override {
    // A guardian left by a failed test would restore into a folder that is going away.
    if (session_ > 0)
      if (pid_t left = guardian(); left > 0) ::kill(left, SIGKILL);
    for (std::size_t i = 0; i < started_.size(); ++i) {
      int status = 0;
      bool ended = ::waitpid(started_[i], &status, WNOHANG) == started_[i];
      if (!ended && ::kill(started_[i], SIGKILL) == 0) (void)::waitpid(started_[i], nullptr, 0);
      if (HasFailure()) {
        auto said = read_file(root_ / fmt::format("program-{}.err", i));
        std::string how = !ended                ? std::string("killed at the test's end")
                          : WIFSIGNALED(status) ? fmt::format("ended by signal {}", WTERMSIG(status))
                                                : fmt::format("exited {}", WEXITSTATUS(status));
        std::printf("program %zu (pid %d): %s\n%s\n", i, static_cast<int>(started_[i]), how.c_str(), said.c_str());
      }
    }
    // Orphans handed to this process are reaped here.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(root_);
  }

  fs::path data() const { return root_ / "local" / "Larkspool"; }
  // The program the desk runs: on the emulated PC, the program with that PC handed in (a test
  // program); on an X server, the program itself.
  fs::path program() const { return program_; }
  // The desk's display system, as the test's own calls are handed it.
  const platform::PlatformOptions& places() const { return places_; }
  // What the test's own display calls are handed: the desk's display system and host folder, and
  // this test program as the restore program (its start as a guardian ends at once).
  stream_host::DisplayParts parts() const {
    return {.restore_program = testkit::own_program(), .platform = places_, .host_folder = host_dir()};
  }
  // The environment of a program this desk starts, with `more` over the desk's own.
  std::vector<std::string> child_environment(const std::vector<testkit::ChildVariable>& more = {}) const {
    auto all = children_;
    all.insert(all.end(), more.begin(), more.end());
    return testkit::environment_with(all);
  }
  std::string desktop() const { return display_desk::desktop(places_); }
  std::vector<std::string> journal_changes() const { return display_desk::journal_changes(places_); }
  ProgramRun run_program(const fs::path& exe, const std::vector<std::string>& args,
                         const std::vector<testkit::ChildVariable>& more = {}) const {
    return display_desk::run_program(exe, args, child_environment(more));
  }
  fs::path vdd_root() const { return root_ / "VirtualDisplayDriver"; }
  fs::path host_dir() const { return stream_host::host_state_dir(*places_.data); }

  bool witnesses_gone() const {
    return !fs::exists(host_dir() / stream_host::attach_witness_name) &&
           !fs::exists(host_dir() / stream_host::hdr_witness_name);
  }

  pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, int out_fd,
              const std::vector<testkit::ChildVariable>& more = {}) {
    auto environment = child_environment(more);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
      posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // What a program says on its way down (a library's last words, a sanitizer's report) is kept
    // for a failed test to show.
    auto err_file = root_ / fmt::format("program-{}.err", started_.size());
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // A host mid-session: the preparation done in a process that then waits to be killed. Its
  // lines, up to "preparada".
  std::vector<std::string> start_session(const std::string& kind) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    session_ = spawn(bin_dir() / "display-session", {program().string(), kind}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string text;
    std::vector<std::string> lines;
    char buffer[512];
    for (;;) {
      pollfd watch{pipe_fds[0], POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(testkit::wait_guard).count())) <= 0) break;
      auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      bool ready = false;
      for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
        lines.push_back(text.substr(0, end));
        ready = ready || lines.back() == "preparada";
      }
      if (ready) break;
    }
    ::close(pipe_fds[0]);
    return lines;
  }

  pid_t guardian() const { return find_process({"--guardian", std::to_string(session_)}); }

  fs::path root_;
  fs::path program_ = bin_dir() / "larkspool-emulated-pc";
  platform::PlatformOptions places_;
  std::vector<testkit::ChildVariable> children_;
  pid_t session_ = -1;
  std::vector<pid_t> started_;
};

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The program log's lines without their time stamps, in order.
inline std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> lines;
  for (auto& line : split_lines(read_file(log))) {
    auto space = line.find(' ');
    lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return lines;
}

inline bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  auto at = all.begin();
  for (const auto& line : wanted) {
    at = std::find(at, all.end(), line);
    if (at == all.end()) return false;
    ++at;
  }
  return true;
}

}  // namespace larkspool::display_desk
