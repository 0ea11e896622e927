// The program as a user starts it, for the program's cases: a real process in a throwaway data
// folder, loopback listeners to stand in its way, and what it leaves in the folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "testkit/eventually.h"
#include "testkit/net/own_network.h"
#include "testkit/net/ports.h"
#include "testkit/process/child_environment.h"
#include "testkit/process/other_account.h"
#include "testkit/thread_state.h"

extern char** environ;

namespace program_rig {

namespace fs = std::filesystem;

inline fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "larkspool"; }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool accepts(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

inline int listen_loopback(std::uint16_t& port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(s, 4);
  socklen_t len = sizeof address;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &len);
  port = ntohs(address.sin_port);
  return s;
}

// Takes one connection, reads its request head, answers with a 200 carrying `body` and closes; the head.
inline std::string answer_one(int listener, std::string_view body) {
  int connection = ::accept(listener, nullptr, nullptr);
  if (connection < 0) return {};
  std::string received;
  char buffer[256];
  while (received.find("\r\n\r\n") == std::string::npos) {
    auto n = ::read(connection, buffer, sizeof buffer);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  auto answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\nConnection: close\r\n\r\n" + std::string(body);
  (void)!::write(connection, answer.data(), answer.size());
  ::close(connection);
  return received;
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("larkspool-prog-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "data" / "Larkspool");
    fs::create_directories(root_ / "config");
    env_ = {"LOCALAPPDATA=" + (root_ / "data").string(),
            "XDG_CONFIG_HOME=" + (root_ / "config").string(),
            "HOME=" + root_.string(),
            "PATH=/usr/bin:/bin",
            "LARKSPOOL_RENDEZVOUS=127.0.0.1:1",
            "LARKSPOOL_PUBLIC_IP_URLS="};
    larkspool::testkit::add_sanitizer_settings(env_);
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  // The streaming host stays off: its fixed ports would collide between parallel tests.
  void write_config(const std::string& text) { std::ofstream(data() / "config.ini") << "host_enabled=0\n" << text; }
  fs::path data() const { return root_ / "data" / "Larkspool"; }

  pid_t start(std::vector<std::string> args) {
    std::vector<std::string> argv_text{program().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    if (!stderr_file_.empty())
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid_;
  }

  // Exit code, or -1 when it did not end within the guard.
  int wait_exit() {
    int status = 0;
    if (!larkspool::testkit::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // Nice value of each thread with that name (field 19 of /proc/<pid>/task/<tid>/stat).
  std::vector<int> nice_values(const std::string& name) const {
    std::vector<int> values;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      auto comm = read_file(task.path() / "comm");
      if (comm != name + "\n") continue;
      auto stat = read_file(task.path() / "stat");
      std::istringstream fields(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 19; ++i) fields >> field;
      values.push_back(std::stoi(field));
    }
    return values;
  }

  std::vector<std::string> thread_names() const {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid_) + "/task")) {
      auto name = read_file(task.path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      names.push_back(name);
    }
    return names;
  }

  // Waits until the log holds a line matching pattern.
  bool log_shows(const std::regex& pattern) {
    return larkspool::testkit::eventually(
        [&] { return std::regex_search(read_file(data() / "larkspool-puente.log"), pattern); });
  }

  fs::path root_;
  std::vector<std::string> env_;
  fs::path stderr_file_;  // empty: the start's standard error is the test's
  pid_t pid_ = -1;
};

// Every file under a folder, as relative paths.
inline std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) files.push_back(fs::relative(entry.path(), root));
  std::sort(files.begin(), files.end());
  return files;
}

// Whether the program has taken SIGINT and SIGTERM: a handler of its own for both (SigCgt in /proc)
// and both blocked in its main thread (SigBlk). Blocked alone proves nothing: a library's
// constructor blocks every signal for a moment while it starts a thread, before main runs.
inline bool takes_stop_signals(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  auto bit = [](int signal) { return 1ull << (signal - 1); };
  const auto both = bit(SIGINT) | bit(SIGTERM);
  bool caught = false, blocked = false;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigCgt:")) caught = (std::stoull(line.substr(7), nullptr, 16) & both) == both;
    if (line.starts_with("SigBlk:")) blocked = (std::stoull(line.substr(7), nullptr, 16) & both) == both;
  }
  return caught && blocked;
}

// Each entry under the data folder, the folder included, with its mode (links as they are).
inline std::vector<std::pair<fs::path, mode_t>> modes_under(const fs::path& folder) {
  std::vector<std::pair<fs::path, mode_t>> modes;
  auto add = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) modes.emplace_back(path, info.st_mode & 07777);
  };
  add(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) add(entry.path());
  return modes;
}

}  // namespace program_rig
