// The start script as a user runs it on a machine without a display: it starts its own X server,
// session bus, demo phone and rendezvous server, and a stop ends the program in order before them.
// The script runs in a namespace of its own: a network where its fixed loopback ports are free, and
// a private X socket folder, so the display number its Xvfb picks touches no other server.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/eventually.h"

namespace {

namespace fs = std::filesystem;

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path(); }

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The wait for a start: the script's Xvfb, session bus and helpers, then the program's first
// window with its web view. On two cores beside three busy processes it took 18 to 50 s, and past
// 60 s while other builds shared those cores; the stop that follows takes seconds.
constexpr std::chrono::seconds start_wait{150};

// Exit code the child gives when the namespaces cannot be made (not root): the test is skipped.
constexpr int no_namespace = 77;

[[noreturn]] void run_script_isolated(const fs::path& root, const fs::path& out,
                                      const std::vector<std::string>& args = {}) {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) ::_exit(no_namespace);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(no_namespace);
  ::mkdir("/tmp/.X11-unix", 01777);
  if (::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") != 0) ::_exit(no_namespace);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &request) != 0) ::_exit(no_namespace);
  request.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &request) != 0) ::_exit(no_namespace);
  ::close(s);
  // A group of its own, every signal at its default and none blocked, as a terminal's foreground
  // job is: a runner started in a script's background ignores SIGINT, and bash can trap no signal
  // it was started ignoring, so the Ctrl-C would never reach the script.
  ::setpgid(0, 0);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int number = 1; number < NSIG; ++number)
    if (number != SIGKILL && number != SIGSTOP) ::sigaction(number, &default_action, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  std::vector<std::string> env{"HOME=" + root.string(),
                               "TMPDIR=" + root.string(),
                               "XDG_RUNTIME_DIR=" + (root / "runtime").string(),
                               "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
                               "LANG=C.UTF-8",
                               "NO_AT_BRIDGE=1",
                               "LARKSPOOL_BUILD_DIR=" + build_dir().string(),
                               "LARKSPOOL_DEMO_DIR=" + (root / "demo").string()};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  std::string script = std::string(LARKSPOOL_SOURCE_DIR) + "/scripts/run-built";
  std::vector<std::string> words(args);
  std::vector<char*> argv{script.data()}, envp;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

// The inode of a process's network namespace, or 0 once it is gone.
ino_t network_of(pid_t pid) {
  struct stat info {};
  if (::stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &info) != 0) return 0;
  return info.st_ino;
}

// Whether any process still lives in that network namespace.
bool someone_in(ino_t network) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (network_of(std::stoi(name)) == network) return true;
  }
  return false;
}

// Ends every process left in the script's network namespace. The helpers and the program run in
// sessions of their own, so a kill of the script's group misses them; left running, a failed run's
// program and web engine would load the machine under every run after it.
void end_namespace(pid_t script) {
  ino_t network = network_of(script);
  if (network == 0 || network == network_of(::getpid())) return;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    if (pid != script && network_of(pid) == network) ::kill(pid, SIGKILL);
  }
}

struct StopCase {
  const char* name;
  int signal;
  bool whole_group;  // a terminal's Ctrl-C reaches the foreground group; `kill` the script alone
  const char* logged;
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class RunScriptTest : public ::testing::TestWithParam<StopCase> {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("larkspool-run-" + std::to_string(::getpid()) + "-" + GetParam().name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "runtime");
    fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  }
  void TearDown() override {
    if (pid_ > 0) {
      end_namespace(pid_);
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(root_);
  }

  fs::path root_;
  pid_t pid_ = -1;
};

TEST_P(RunScriptTest, AStopEndsTheProgramInOrderBeforeItsOwnDisplayAndExitsZero) {
  auto out = root_ / "out.txt";
  pid_ = ::fork();
  ASSERT_GE(pid_, 0);
  if (pid_ == 0) run_script_isolated(root_, out);
  ::setpgid(pid_, pid_);  // whichever of the two runs first

  // The script names the data folder, and the program logs its window once it shows on the display.
  std::smatch found;
  std::string said;
  ASSERT_TRUE(larkspool::testkit::eventually(
      [&] {
        said = read_file(out);
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          if (WIFEXITED(status) && WEXITSTATUS(status) == no_namespace) return true;
          ADD_FAILURE() << "the script ended early:\n" << said;
          return true;
        }
        return std::regex_search(said, found, std::regex("data folder: (\\S+) "));
      },
      start_wait));
  if (pid_ < 0) {
    if (!HasFailure()) GTEST_SKIP() << "a private network and mount namespace needs root";
    return;
  }
  EXPECT_NE(said.find("no display here: the window is on a private Xvfb at :"), std::string::npos) << said;
  fs::path data = found[1].str();
  auto log = data / "larkspool-puente.log";
  ASSERT_TRUE(larkspool::testkit::eventually(
      [&] { return std::regex_search(read_file(log), std::regex("interfaz: a la vista")); }, start_wait))
      << read_file(log) << said;
  ino_t network = network_of(pid_);
  ASSERT_NE(network, 0u);

  ::kill(GetParam().whole_group ? -pid_ : pid_, GetParam().signal);
  int status = 0;
  ASSERT_TRUE(larkspool::testkit::eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                                             std::chrono::seconds(60)));
  pid_ = -1;
  auto text = read_file(log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text << said;
  EXPECT_NE(text.find(std::string("parada: ") + GetParam().logged + "; el programa termina en orden"),
            std::string::npos)
      << text;
  // The orderly stop's last line is the log's last: nothing was cut short after it.
  auto body = std::string_view(text).substr(0, text.find_last_not_of('\n') + 1);
  EXPECT_TRUE(body.substr(body.rfind('\n') + 1).ends_with("parada: terminado")) << text;
  // Asked once: the program heard the stop from the script alone.
  EXPECT_EQ(text.find("llega con la parada ya en marcha"), std::string::npos) << text;
  // The helpers ended after the program; the script left nothing running in its namespace but
  // the web engine's processes on their way out.
  EXPECT_TRUE(larkspool::testkit::eventually([&] { return !someone_in(network); }, std::chrono::seconds(60)));
  // Nothing is left in the temporary folder (TMPDIR) but the demo folder the next run keeps.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root_)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"demo", "out.txt", "runtime"}));
  EXPECT_EQ(data, root_ / "demo" / "Larkspool");
}

// Runs the script to its window and stops it; the host identity its log names, empty when the
// namespaces could not be made.
std::string identity_of_one_run(const fs::path& root, const std::vector<std::string>& args) {
  auto out = root / "out.txt";
  fs::remove(out);
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) run_script_isolated(root, out, args);
  ::setpgid(pid, pid);
  auto log = root / "demo" / "Larkspool" / "larkspool-puente.log";
  const std::regex identity("host de streaming: mi identidad es ([0-9a-f]+)");
  std::smatch found;
  std::string text;
  int status = 0;
  bool ended = false;
  bool seen = larkspool::testkit::eventually(
      [&] {
        if (::waitpid(pid, &status, WNOHANG) == pid) return ended = true;
        text = read_file(log);
        return std::regex_search(text, found, identity) && text.find("interfaz: a la vista") != std::string::npos;
      },
      start_wait);
  std::string name = seen && !ended ? found[1].str() : std::string();
  if (!ended) {
    if (!seen) ADD_FAILURE() << "the window did not show within the wait:\n" << text << read_file(out);
    ::kill(-pid, SIGINT);
    if (!larkspool::testkit::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                        std::chrono::seconds(60))) {
      ADD_FAILURE() << "the script did not end after the stop";
      end_namespace(pid);
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  if (ended && !(WIFEXITED(status) && WEXITSTATUS(status) == no_namespace))
    ADD_FAILURE() << "the script ended early:\n" << read_file(out);
  // Each run writes its log afresh after the last one's: the next run finds its own line.
  std::error_code ec;
  fs::rename(log, log.string() + ".before", ec);
  return name;
}

// A client paired with the demo stays paired: the demo folder, and with it the host's identity,
// outlives the run; --fresh starts over with a new one.
TEST(RunScript, RunsKeepOneDemoFolderAndFreshStartsOver) {
  auto root = fs::temp_directory_path() / ("larkspool-run-" + std::to_string(::getpid()) + "-kept");
  fs::remove_all(root);
  fs::create_directories(root / "runtime");
  fs::permissions(root / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  auto first = identity_of_one_run(root, {});
  if (first.empty() && !::testing::Test::HasFailure()) {
    fs::remove_all(root);
    GTEST_SKIP() << "a private network and mount namespace needs root";
  }
  auto second = identity_of_one_run(root, {});
  auto fresh = identity_of_one_run(root, {"--fresh"});
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(second, first);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, first);
  EXPECT_NE(read_file(root / "out.txt").find("--fresh: the demo folder starts over"), std::string::npos);
  fs::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Stops, RunScriptTest,
                         ::testing::Values(StopCase{"CtrlC", SIGINT, true, "SIGINT"},
                                           StopCase{"TermToTheScript", SIGTERM, false, "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
