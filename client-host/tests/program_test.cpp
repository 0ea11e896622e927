// The program as a user starts it: a real process in a throwaway data folder.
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

namespace {

namespace fs = std::filesystem;

fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path() / "larkspool"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Whether something accepts connections on 127.0.0.1:port.
bool accepts(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return connected;
}

int listen_loopback(std::uint16_t& port) {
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
std::string answer_one(int listener, std::string_view body) {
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

TEST_F(ProgramTest, RunsWithBridgeThreadsUntilTerminated) {
  write_config("server=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(larkspool::testkit::free_port()));
  start({"--tray"});
  // The bridge thread and its workers are up once they have their own names (a thread starts
  // with the name of the one that made it); a worker takes its priority as it starts: wait for both.
  std::vector<std::string> names;
  EXPECT_TRUE(larkspool::testkit::eventually([&] {
    names = thread_names();
    auto io_nice = nice_values("puente-io");
    return std::count(names.begin(), names.end(), "puente-io") == 2 &&
           std::count(names.begin(), names.end(), "puente") == 1 &&
           (::geteuid() != 0 || std::all_of(io_nice.begin(), io_nice.end(), [](int nice) { return nice < 0; }));
  }));
  // The main thread keeps the program's name (a thread the web engine's library starts as it loads
  // has it too).
  EXPECT_EQ(read_file("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/comm"), "larkspool\n");
  EXPECT_EQ(std::count(names.begin(), names.end(), "puente"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "puente-io"), 2);
  if (::geteuid() == 0) {  // raising priority needs the privilege
    for (int nice : nice_values("puente-io")) EXPECT_LT(nice, 0);
    // The bridge thread keeps the priority the program started with (this test's, under nice too).
    const int started_with = ::getpriority(PRIO_PROCESS, 0);
    for (int nice : nice_values("puente")) EXPECT_EQ(nice, started_with);
  }
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
}

// Every file under a folder, as relative paths.
std::vector<std::string> files_under(const fs::path& root) {
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) files.push_back(fs::relative(entry.path(), root));
  std::sort(files.begin(), files.end());
  return files;
}

// Whether the program has taken SIGINT and SIGTERM: a handler of its own for both (SigCgt in /proc)
// and both blocked in its main thread (SigBlk). Blocked alone proves nothing: a library's
// constructor blocks every signal for a moment while it starts a thread, before main runs.
bool takes_stop_signals(pid_t pid) {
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
std::vector<std::pair<fs::path, mode_t>> modes_under(const fs::path& folder) {
  std::vector<std::pair<fs::path, mode_t>> modes;
  auto add = [&](const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) modes.emplace_back(path, info.st_mode & 07777);
  };
  add(folder);
  for (const auto& entry : fs::recursive_directory_iterator(folder)) add(entry.path());
  return modes;
}

// A data folder an older version, an unpacked copy or another tool left open to the machine's other
// accounts is the user's alone once the program has started: the folder 0700, every folder in it
// 0700 and every file without group or others' bits, those it writes itself included; another
// account can open nothing there.
TEST_F(ProgramTest, TheDataFolderAndAllInItAreTheUsersAloneWhateverTheyWere) {
  const mode_t folder_modes[] = {0755, 0777, 0711, 0700};
  for (mode_t at_start : folder_modes) {
    SCOPED_TRACE(::testing::Message() << "data folder " << std::oct << at_start);
    fs::remove_all(data());
    fs::create_directories(data() / "host");
    fs::create_directories(data() / "webview" / "data");
    write_config("server=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
    std::ofstream(data() / "host" / "paired.json") << R"({"clients":[]})";
    std::ofstream(data() / "larkspool-puente.log") << "00:00:00.000Z an older run\n";
    std::ofstream(data() / "webview" / "data" / "cookies") << "x";
    for (const auto& [path, mode] : modes_under(data()))
      ASSERT_EQ(::chmod(path.c_str(), fs::is_directory(path) ? 0755 : 0644), 0);
    ASSERT_EQ(::chmod(data().c_str(), at_start), 0);

    env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(larkspool::testkit::free_port()));
    start({"--tray"});
    // Its start has left the token a second copy reads (the files it writes itself are there) and
    // taken its signals.
    EXPECT_TRUE(larkspool::testkit::eventually([&] {
      for (const auto& entry : fs::directory_iterator(data()))
        if (entry.path().filename().string().starts_with("ui-token-")) return takes_stop_signals(pid_);
      return false;
    }));
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
    env_.pop_back();

    auto modes = modes_under(data());
    EXPECT_GE(modes.size(), 8u);
    for (const auto& [path, mode] : modes) {
      if (fs::is_directory(path))
        EXPECT_EQ(mode, 0700u) << path;
      else
        EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;
    }
    if (!larkspool::testkit::can_act_as_other_account()) continue;
    // Another account of the machine, even with the folders above open to it, reads nothing.
    for (auto folder = data().parent_path(); folder != root_.parent_path(); folder = folder.parent_path())
      ::chmod(folder.c_str(), 0755);
    std::vector<std::string> paths;
    for (const auto& [path, mode] : modes) paths.push_back(path.string());
    larkspool::testkit::OtherAccount other([paths](int to_test, int) {
      for (const auto& path : paths) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        ::close(fd);
        std::string line = path + "\n";
        if (::write(to_test, line.data(), line.size()) < 0) return 1;
      }
      return 0;
    });
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.output(), std::optional<std::string>(""));
  }
}

// A link planted at the log's name while the folder was open to every account: the run sets it
// aside, never writes through it, and has a log of its own from its first line to its last.
TEST_F(ProgramTest, ALogPlantedAsALinkIsSetAsideAndTheRunHasItsOwnLog) {
  write_config("server=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  const fs::path victim = root_ / "victim.txt";
  std::ofstream(victim) << "another account's file\n";
  fs::create_symlink(victim, data() / "larkspool-puente.log");
  ASSERT_EQ(::chmod(data().c_str(), 0777), 0);
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(larkspool::testkit::free_port()));
  start({"--tray"});
  // Started: the token for a second copy is left and the stop signals are taken.
  EXPECT_TRUE(larkspool::testkit::eventually([&] {
    for (const auto& entry : fs::directory_iterator(data()))
      if (entry.path().filename().string().starts_with("ui-token-")) return takes_stop_signals(pid_);
    return false;
  }));
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);

  EXPECT_EQ(read_file(victim), "another account's file\n");
  EXPECT_FALSE(fs::is_symlink(data() / "larkspool-puente.log"));
  auto log = read_file(data() / "larkspool-puente.log");
  static const std::regex first(
      R"(^\d\d:\d\d:\d\d\.\d{3}Z registro: en lugar de larkspool-puente\.log había un enlace; se aparta como )"
      R"((larkspool-puente\.log\.damaged-\d+) sin seguirlo y el registro empieza de nuevo aquí\n)");
  std::smatch aside;
  ASSERT_TRUE(std::regex_search(log, aside, first)) << log;
  EXPECT_TRUE(fs::is_symlink(data() / aside[1].str()));
  EXPECT_NE(log.find("parada: terminado"), std::string::npos) << log;
}

TEST_F(ProgramTest, HelpVersionAndUnknownOptionsAnswerAndLeaveNothingBehind) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* out;  // what standard output holds, or standard error for a refusal
  };
  const Case cases[] = {
      {{"--help"}, 0, "--restaurar-pantallas"},
      {{"help"}, 0, "--version"},
      // The data folder is named as a Linux user knows it, the XDG one first.
      {{"--help"}, 0, "\nData: $XDG_DATA_HOME/Larkspool (else ~/.local/share/Larkspool; "},
      {{"--tray", "--version"}, 0, "larkspool 1."},
      {{"--bogus"}, 2, "'--bogus'"},
      {{"10.0.0.9:7575", "-x"}, 2, "'-x'"},
  };
  // Its interface port is held: were the program to start anyway, it would hand over to nobody and say so.
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(port));
  env_.push_back("LANG=C.UTF-8");
  auto before = files_under(root_);
  auto out = fs::temp_directory_path() / ("larkspool-prog-out-" + std::to_string(::getpid()));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv_text{program().string()};
    argv_text.insert(argv_text.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (out.string() + ".1").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (out.string() + ".2").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(wait_exit(), c.code);
    auto stdout_text = read_file(out.string() + ".1"), stderr_text = read_file(out.string() + ".2");
    EXPECT_NE((c.code == 0 ? stdout_text : stderr_text).find(c.out), std::string::npos) << stdout_text << stderr_text;
    if (c.code == 0) {
      EXPECT_EQ(stderr_text, "");
    }
    EXPECT_EQ(files_under(root_), before);
  }
  // Nobody knocked on the interface port.
  pollfd knock{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&knock, 1, 0), 0);
  ::close(listener);
  fs::remove(out.string() + ".1");
  fs::remove(out.string() + ".2");
}

// Without an X display there is no virtual display to make ready: the install verb says it installed
// nothing and why, fails, and leaves nothing behind that a later start would read as a display or
// as sizes to offer (no driver folder and settings file, no state of any display system).
TEST_F(ProgramTest, WithoutXTheInstallVerbInstallsNothingAndSaysWhy) {
  write_config("");
  auto before = files_under(root_);
  auto run = larkspool::platform::run_and_wait({program().string(), "--instalar-pantalla-virtual"},
                                               std::chrono::seconds(60), env_);
  ASSERT_TRUE(run) << run.error().detail;
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err,
            "pantalla virtual: no se ha instalado nada: el programa no puede mostrar, cambiar ni capturar pantallas: "
            "no hay servidor X (DISPLAY está vacío)\n");
  EXPECT_EQ(files_under(root_), before);
  // Nor does the removal pretend to undo anything.
  auto removed = larkspool::platform::run_and_wait({program().string(), "--quitar-pantalla-virtual"},
                                                   std::chrono::seconds(60), env_);
  ASSERT_TRUE(removed) << removed.error().detail;
  EXPECT_EQ(removed->exit_code, 0);
  EXPECT_EQ(removed->out,
            "pantalla virtual: no hay nada instalado que quitar (sin servidor X el programa no instala nada)\n");
  EXPECT_EQ(files_under(root_), before);
}

TEST_F(ProgramTest, SecondStartHandsOverAndExits) {
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  env_.push_back("QV_UI_PORT=" + std::to_string(port));
  // The running copy left its token for its account; the hand-over carries it.
  std::ofstream(data() / ("ui-token-" + std::to_string(port))) << "00112233445566778899aabbccddeeff\n";
  stderr_file_ = root_ / "stderr.txt";
  start({"--tray"});
  // Answered as the running copy's interface answers.
  EXPECT_EQ(
      answer_one(listener, R"({"ok":true})"),
      "GET /__activate?00112233445566778899aabbccddeeff HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(wait_exit(), 0);
  // Whoever started it by hand reads on the terminal why nothing new opened.
  EXPECT_EQ(read_file(stderr_file_),
            "Larkspool is already running: it was asked to show its window, and this copy ends.\n");
  env_.push_back("LANG=es_ES.UTF-8");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_EQ(read_file(stderr_file_),
            "Larkspool ya está en marcha: se le ha pedido que muestre su ventana y esta copia termina.\n");
  ::close(listener);
  EXPECT_NE(read_file(data() / "larkspool-puente.log")
                .find("aviso: la variable QV_UI_PORT está obsoleta; renómbrala a LARKSPOOL_UI_PORT"),
            std::string::npos);
}

TEST_F(ProgramTest, AStrangerOnTheInterfacePortIsNamedAndTheStartFails) {
  std::uint16_t port = 0;
  int listener = listen_loopback(port);
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(port));
  start({"--tray"});
  // Another program that answers anything it is asked.
  answer_one(listener, "hello");
  EXPECT_EQ(wait_exit(), 1);
  ::close(listener);
  EXPECT_TRUE(log_shows(std::regex("no arranca: el puerto de la interfaz 127\\.0\\.0\\.1:" + std::to_string(port) +
                                   " lo tiene otro programa \\(su respuesta no es la de este programa\\)")));
}

TEST_F(ProgramTest, AutostartEntryFollowsTheSetting) {
  std::uint16_t port = 0;
  int listener = listen_loopback(port);  // the start hands over at once after syncing the entry
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(port));
  auto entry = root_ / "config" / "autostart" / "larkspool.desktop";

  // The logon start is for the tray only with "Start in the tray" on.
  write_config("start_with_windows=1\nserver=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  auto text = read_file(entry);
  EXPECT_NE(text.find("Exec=" + program().string() + "\n"), std::string::npos) << text;
  write_config("start_with_windows=1\nstart_hidden=1\nserver=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  text = read_file(entry);
  EXPECT_NE(text.find("Exec=" + program().string() + " --tray\n"), std::string::npos) << text;

  write_config("start_with_windows=0\nserver=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_FALSE(fs::exists(entry));

  // An entry that cannot be written: the start goes on, and the log says why.
  fs::remove_all(root_ / "config" / "autostart");
  std::ofstream(root_ / "config" / "autostart") << "not a folder";
  write_config("start_with_windows=1\nserver=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  start({});
  answer_one(listener, R"({"ok":true})");
  EXPECT_EQ(wait_exit(), 0);
  EXPECT_TRUE(log_shows(std::regex("no se pudo ajustar el inicio con la sesión: .+")));
  ::close(listener);
}

// A SIGTERM in the first instant of a start stops it in order: the signals are blocked from main's
// first instruction, so one that comes early waits for the thread that takes them.
TEST_F(ProgramTest, ASigtermInTheFirstInstantOfAStartStopsItInOrder) {
  write_config("server=127.0.0.1:7575\nservers=127.0.0.1:7575\n");
  {
    SCOPED_TRACE("while the start still hands over to a copy already running");
    std::uint16_t port = 0;
    int listener = listen_loopback(port);
    env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(port));
    start({"--tray"});
    // Its hand-over has connected: the start is far from taking its signals the old way.
    int connection = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(connection, 0);
    EXPECT_TRUE(takes_stop_signals(pid_));
    ::kill(pid_, SIGTERM);
    std::string head;
    char buffer[256];
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
    (void)!::write(connection, answer.data(), answer.size());
    ::close(connection);
    EXPECT_EQ(wait_exit(), 0);  // handed over, never killed
    ::close(listener);
    env_.pop_back();
  }
  {
    SCOPED_TRACE("a start that goes on");
    env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(larkspool::testkit::free_port()));
    start({"--tray"});
    // As soon as its main runs: the very first thing it does is block them.
    ASSERT_TRUE(larkspool::testkit::eventually([&] { return takes_stop_signals(pid_); }));
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(wait_exit(), 0);
    auto log = read_file(data() / "larkspool-puente.log");
    auto asked = log.find("parada: SIGTERM; el programa termina en orden");
    EXPECT_NE(asked, std::string::npos) << log;
    EXPECT_NE(log.find("parada: terminado", asked), std::string::npos) << log;
  }
}

TEST_F(ProgramTest, GuardianWaitsForTheProcessThenEnds) {
  int gate[2];
  ASSERT_EQ(::pipe2(gate, O_CLOEXEC), 0);
  pid_t watched = ::fork();
  if (watched == 0) {
    ::close(gate[1]);
    char byte;
    (void)!::read(gate[0], &byte, 1);  // lives until the test closes its end
    ::_exit(0);
  }
  ::close(gate[0]);
  start({"--guardian", std::to_string(watched)});
  // Watching: parked in poll on a pidfd of the process, and still there while it lives.
  EXPECT_TRUE(larkspool::testkit::eventually(
      [&] { return larkspool::testkit::holds_a_pidfd(pid_) && larkspool::testkit::blocked_in_poll(pid_, pid_); }));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the guardian ended while the process lived";
  ::close(gate[1]);
  int status = 0;
  ::waitpid(watched, &status, 0);
  // Nothing was left to put back: it ends with code 0.
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(ProgramTest, TheInterfacePortIsHeldSoASecondStartHandsOverAndOneHostRuns) {
  // The host on: only one copy may bind its fixed ports, in a network of the test's own (from here
  // on this test process and the programs it starts keep to it). Every endpoint stays on loopback.
  if (!larkspool::testkit::own_network()) GTEST_SKIP() << "a private network namespace needs root";
  constexpr std::uint16_t host_http_port = 7577;  // the host's own, from its configuration
  std::ofstream(data() / "config.ini") << "host_enabled=1\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n";
  auto ui_port = larkspool::testkit::free_port();
  env_.push_back("LARKSPOOL_UI_PORT=" + std::to_string(ui_port));
  env_.push_back("LARKSPOOL_UPDATE_URL=http://127.0.0.1:1");
  env_.push_back("LARKSPOOL_RENDEZVOUS=127.0.0.1:1");
  pid_t first = start({"--tray"});
  ASSERT_TRUE(larkspool::testkit::eventually([&] { return accepts(host_http_port); }));

  // The running copy's interface answers the hand-over bytes, as nc sends them, with the token
  // it left in a file only its account reads.
  auto token_file = data() / ("ui-token-" + std::to_string(ui_port));
  EXPECT_EQ(fs::status(token_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto token = read_file(token_file);
  ASSERT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}\n"))) << token;
  token.pop_back();
  auto command = "printf 'GET /__activate?" + token +
                 " HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | nc -q 5 127.0.0.1 " +
                 std::to_string(ui_port);
  FILE* nc = ::popen(command.c_str(), "r");
  ASSERT_NE(nc, nullptr);
  std::string reply;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, nc)) > 0;) reply.append(buffer, n);
  ::pclose(nc);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\n{\"ok\":true}")) << reply;
  // Another account of the machine gets nothing from it, not even the page, token or not.
  if (larkspool::testkit::can_act_as_other_account()) {
    for (const std::string& target : {std::string("/"), "/__activate?" + token, "/config?" + token}) {
      SCOPED_TRACE(target);
      EXPECT_EQ(larkspool::testkit::exchange_as_other_account(ui_port,
                                                              "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
                std::optional<std::string>(""));
    }
  }

  start({"--tray"});
  EXPECT_EQ(wait_exit(), 0);  // the second copy handed over and ended
  pid_ = first;
  auto log = read_file(data() / "larkspool-puente.log");
  std::size_t listening = 0;
  for (auto at = log.find("host de streaming: escuchando en "); at != std::string::npos;
       at = log.find("host de streaming: escuchando en ", at + 1))
    ++listening;
  EXPECT_EQ(listening, 1u) << log;
  EXPECT_EQ(log.find("host.error.bind"), std::string::npos) << log;
  // The host's own files (its identity, its lists) are the user's alone like the rest.
  EXPECT_TRUE(fs::exists(data() / "host"));
  for (const auto& [path, mode] : modes_under(data())) EXPECT_EQ(mode & 077, 0u) << path << " " << std::oct << mode;

  // A connection that never finishes its head is closed once its ten seconds are up.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(ui_port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto opened = std::chrono::steady_clock::now();
  ASSERT_EQ(::send(s, "GET / HTTP/1.1\r\n", 16, 0), 16);
  timeval guard{30, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  char byte;
  EXPECT_EQ(::recv(s, &byte, 1, 0), 0);  // closed, nothing written
  EXPECT_GE(std::chrono::steady_clock::now() - opened, std::chrono::seconds(9));
  ::close(s);
  ::kill(pid_, SIGTERM);
  EXPECT_EQ(wait_exit(), 0);
}

}  // namespace
