// Child processes: process groups end whole, waits on foreign pids, captured runs, the desktop opener.
#include "platform/process/process.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/thread.h"
#include "testkit/eventually.h"
#include "testkit/thread_state.h"

extern char** environ;

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file that another process writes, once its last line is complete; empty when the guard passes.
std::string wait_for_file(const fs::path& path) {
  std::string text;
  if (testkit::eventually([&] {
        text = read_file(path);
        return !text.empty() && text.back() == '\n';
      }))
    return text;
  return {};
}

// Zombies count as gone: an orphan may wait for a reaper that this container lacks.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Starts a plain child without the library, so the test reaps it itself.
pid_t start_plain(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

// The kernel names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name = read_file(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// A new thread takes its starter's name; the reaper must not pass for the thread that spawned the
// child (a runtime worker, in the program).
TEST_F(ProcessTest, TheReaperHasANameOfItsOwn) {
  std::vector<std::string> seen;
  std::thread([&] {
    set_current_thread_name("quien-arranca");
    auto group = spawn_process_group("sleep", {"30"});
    ASSERT_TRUE(group.has_value());
    // The reaper names itself as it starts.
    EXPECT_TRUE(testkit::eventually([&] {
      seen = thread_names();
      return std::count(seen.begin(), seen.end(), kernel_thread_name("larkspool-reaper")) == 1;
    }));
    ASSERT_TRUE(terminate_process_group(*group, 1s).has_value());
  }).join();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "quien-arranca"), 1);
}

TEST_F(ProcessTest, TerminateEndsTheLeader) {
  auto group = spawn_process_group("sleep", {"30"});
  ASSERT_TRUE(group.has_value()) << group.error().detail;
  EXPECT_EQ(group->pgid, group->pid);
  EXPECT_EQ(::getpgid(group->pid), group->pid);
  EXPECT_TRUE(process_running(*group));
  ASSERT_TRUE(terminate_process_group(*group, 5s).has_value());
  EXPECT_FALSE(process_running(*group));
  EXPECT_EQ(exit_status(*group), 128 + SIGTERM);
  EXPECT_FALSE(alive(group->pid));
  EXPECT_TRUE(terminate_process_group(*group, 5s).has_value()) << "ending it twice is fine";
}

TEST_F(ProcessTest, TerminateEndsWhatTheLeaderStarted) {
  struct Case {
    const char* name;
    const char* script;  // writes the grandchild's pid to the file in $1
    int leader_status;
  };
  const Case cases[] = {
      {"obeys SIGTERM", "sleep 30 & echo $! > \"$1\"; wait", 128 + SIGTERM},
      {"ignores SIGTERM", "trap '' TERM; sleep 30 & echo $! > \"$1\"; wait", 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path pid_file = root_ / "grandchild";
    fs::remove(pid_file);
    auto group = spawn_process_group("sh", {"-c", c.script, "sh", pid_file.string()});
    ASSERT_TRUE(group.has_value()) << group.error().detail;
    std::string text = wait_for_file(pid_file);
    ASSERT_FALSE(text.empty());
    pid_t grandchild = std::stoi(text);
    EXPECT_TRUE(alive(grandchild));
    EXPECT_EQ(::getpgid(grandchild), group->pgid);

    ASSERT_TRUE(terminate_process_group(*group, 300ms).has_value());
    EXPECT_EQ(exit_status(*group), c.leader_status);
    EXPECT_TRUE(testkit::eventually([&] { return !alive(grandchild); }));
  }
}

// Many children at once, each ending its own way: every one gets its own status, and none is left
// a zombie.
TEST_F(ProcessTest, ChildrenEndingTogetherEachGetTheirStatus) {
  struct Case {
    std::string script;
    int status;
  };
  std::vector<Case> cases;
  for (int code = 0; code < 8; ++code) cases.push_back({"exit " + std::to_string(code), code});
  for (int signal : {SIGTERM, SIGKILL, SIGINT, SIGUSR2})
    cases.push_back({"kill -" + std::to_string(signal) + " $$", 128 + signal});
  std::vector<ProcessGroup> groups;
  for (const Case& c : cases) {
    auto group = spawn_process_group("sh", {"-c", c.script});
    ASSERT_TRUE(group.has_value()) << group.error().detail;
    groups.push_back(*group);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].script);
    ASSERT_TRUE(wait_for_exit(groups[i], 30s));
    EXPECT_EQ(exit_status(groups[i]), cases[i].status);
    errno = 0;
    EXPECT_EQ(::waitpid(groups[i].pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "not reaped";
  }
}

TEST_F(ProcessTest, SpawnRunsInTheWorkingFolderWithExactArguments) {
  fs::path folder = root_ / "carpeta con espacios";
  fs::create_directory(folder);
  // The arguments would mean something to a shell; they must reach the program untouched.
  auto group = spawn_process_group(
      "sh", {"-c", "pwd > out; printf '%s|' \"$@\" >> out", "sh", "a b", "$(id)", "*", "", "'"}, folder);
  ASSERT_TRUE(group.has_value()) << group.error().detail;
  ASSERT_TRUE(wait_for_exit(*group, 30s));
  EXPECT_EQ(exit_status(*group), 0);
  EXPECT_EQ(read_file(folder / "out"), folder.string() + "\na b|$(id)|*||'|");
}

TEST_F(ProcessTest, AKeptTailHoldsTheLastOutputOnceTheLeaderEnded) {
  struct Case {
    const char* name;
    std::string script;
    int code;
    std::string tail;
  };
  const Case cases[] = {
      {"both streams, in the order written", "echo uno; echo dos >&2; echo tres; exit 3", 3, "uno\ndos\ntres\n"},
      {"the last bytes of much", "head -c 200000 /dev/zero | tr '\\0' x; echo; echo fin; exit 1", 1,
       std::string(output_tail_limit - 5, 'x') + "\nfin\n"},
      {"written just before a signal ended it", "echo adiós; kill -KILL $$", 128 + SIGKILL, "adiós\n"},
      {"nothing written", "exit 0", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto group = spawn_process_group("sh", {"-c", c.script}, std::nullopt, ProgramOutput::TailKept);
    ASSERT_TRUE(group.has_value()) << group.error().detail;
    ASSERT_TRUE(wait_for_exit(*group, testkit::wait_guard));
    EXPECT_EQ(exit_status(*group), c.code);
    EXPECT_EQ(output_tail(*group), c.tail);
  }
  // Dropped output is not kept; a descendant holding the pipe after its leader ended still has its
  // lines read, and blocks on nothing.
  auto dropped = spawn_process_group("sh", {"-c", "echo nada"});
  ASSERT_TRUE(dropped.has_value());
  ASSERT_TRUE(wait_for_exit(*dropped, testkit::wait_guard));
  EXPECT_EQ(output_tail(*dropped), "");
  auto left = spawn_process_group("sh", {"-c", "(sleep 0.2; echo después) & echo antes"}, std::nullopt,
                                  ProgramOutput::TailKept);
  ASSERT_TRUE(left.has_value());
  ASSERT_TRUE(wait_for_exit(*left, testkit::wait_guard));
  EXPECT_TRUE(testkit::eventually([&] { return output_tail(*left) == "antes\ndespués\n"; })) << output_tail(*left);
}

TEST_F(ProcessTest, SpawnFailures) {
  auto missing = spawn_process_group("larkspool-no-such-program", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, core::Errc::not_found);

  auto no_folder = spawn_process_group("true", {}, root_ / "missing");
  ASSERT_FALSE(no_folder.has_value());
  EXPECT_NE(no_folder.error().detail.find("missing"), std::string::npos);
}

TEST_F(ProcessTest, WaitForProcessExitOnGoneProcessesReturnsAtOnce) {
  pid_t ended = start_plain({"true"});
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  EXPECT_FALSE(wait_for_process_exit(ended));
  EXPECT_FALSE(wait_for_process_exit(0));
  EXPECT_FALSE(wait_for_process_exit(-1));
  EXPECT_FALSE(wait_for_process_exit(0x7FFFFFFF));  // beyond any pid_max
}

TEST_F(ProcessTest, WaitForProcessExitFollowsALiveProcess) {
  pid_t child = start_plain({"sleep", "30"});
  ASSERT_GT(child, 0);
  std::promise<pid_t> waiter;
  auto waiter_tid = waiter.get_future();
  auto waited = std::async(std::launch::async, [&] {
    waiter.set_value(::gettid());
    return wait_for_process_exit(child);
  });
  auto tid = waiter_tid.get();
  // Parked in poll on the process: it has not returned while the process lives.
  EXPECT_TRUE(testkit::eventually([&] { return testkit::blocked_in_poll(::getpid(), tid); }));
  EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout) << "returned while the process lived";
  ::kill(child, SIGKILL);
  EXPECT_TRUE(waited.get());
  ::waitpid(child, nullptr, 0);
}

TEST_F(ProcessTest, RunAndWaitCapturesOutputAndStatus) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"both streams and a code", {"sh", "-c", "echo salida; echo error >&2; exit 3"}, 3, "salida\n", "error\n"},
      {"arguments untouched", {"printf", "%s|", "a b", "$(id)", "*", "%"}, 0, "a b|$(id)|*|%|", ""},
      {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
      {"reads no input", {"cat"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_and_wait(c.argv, 30s);
    ASSERT_TRUE(run.has_value()) << run.error().detail;
    EXPECT_EQ(run->exit_code, c.code);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
  }
}

TEST_F(ProcessTest, RunAndWaitCapturesLargeOutput) {
  auto run = run_and_wait({"head", "-c", "300000", "/dev/zero"}, 30s);
  ASSERT_TRUE(run.has_value()) << run.error().detail;
  EXPECT_EQ(run->out.size(), 300000u);
}

TEST_F(ProcessTest, RunAndWaitDoesNotWaitForADescendantHoldingThePipes) {
  // The background sleep keeps standard output open; the run ends with its leader all the same.
  auto run = run_and_wait({"sh", "-c", "sleep 60 & echo $!"}, 30s);
  ASSERT_TRUE(run.has_value()) << run.error().detail;
  EXPECT_EQ(run->exit_code, 0);
  pid_t orphan = std::stoi(run->out);
  ::kill(orphan, SIGKILL);
}

TEST_F(ProcessTest, RunAndWaitKillsTheGroupAtTheTimeout) {
  fs::path pid_file = root_ / "grandchild";
  auto run = run_and_wait({"sh", "-c", "sleep 60 & echo $! > \"$1\"; wait", "sh", pid_file.string()}, 1s);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().code, core::Errc::timeout);
  EXPECT_EQ(run.error().reason_key, "sys.ETIMEDOUT");  // the page's words for it
  std::string text = wait_for_file(pid_file);
  ASSERT_FALSE(text.empty());
  pid_t grandchild = std::stoi(text);
  EXPECT_TRUE(testkit::eventually([&] { return !alive(grandchild); }));

  auto missing = run_and_wait({"larkspool-no-such-program"}, 1s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, core::Errc::not_found);
  EXPECT_EQ(missing.error().reason_key, "sys.ENOENT");
  EXPECT_FALSE(run_and_wait({}, 1s).has_value());
}

// A loopback listener on `port` (0: any), address reuse on as every server here has it; -1 when
// the port is taken.
int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

TEST(CloseUnshared, APortClosedWhileChildrenStartIsNotKeptByThem) {
  int listener = listen_on(0);
  ASSERT_GE(listener, 0);
  const std::uint16_t port = port_of(listener);
  // Long-lived children start one after another while the listener is closed and bound again and
  // again; a child caught half-started would keep the old listener bound as long as it lives. The
  // kernel may take a moment to free a closed port on a busy machine, so each bind is waited for.
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  std::vector<ProcessGroup> children;
  std::thread starter([&] {
    while (!stop && started < 50) {
      auto child = spawn_process_group("sleep", {"60"});
      if (child) children.push_back(std::move(*child));
      ++started;
    }
  });
  bool rebound = true;
  while (rebound && started < 50) {
    close_unshared(listener);
    rebound = testkit::eventually([&] { return (listener = listen_on(port)) >= 0; }, 5s);
  }
  stop = true;
  starter.join();
  for (const ProcessGroup& child : children) EXPECT_TRUE(terminate_process_group(child, 1s).has_value());
  EXPECT_TRUE(rebound) << "port " << port << " stayed bound after close_unshared";
  EXPECT_EQ(children.size(), 50u);
  close_unshared(listener);
  close_unshared(-1);  // nothing to close: ignored
}

TEST_F(ProcessTest, OpenWithDesktopHandsTheTargetToXdgOpen) {
  // A stand-in opener on PATH records what it was given.
  fs::path bin = root_ / "bin";
  fs::create_directory(bin);
  fs::path log = root_ / "opened";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << log.string() << ".tmp'\nmv '" << log.string()
           << ".tmp' '" << log.string() << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms(0755));
  const std::string target = "steam://rungameid/42?x=$(id) & echo";
  auto opener = open_with_desktop(target, (bin / "xdg-open").string());
  ASSERT_TRUE(opener.has_value()) << opener.error().detail;
  EXPECT_GT(*opener, 0);
  EXPECT_EQ(wait_for_file(log), "1\n" + target + "\n");
  EXPECT_TRUE(testkit::eventually([&] { return !fs::exists("/proc/" + std::to_string(*opener)); }))
      << "the opener was not reaped";

  for (const char* refused : {"", "--help", "-x"}) {
    auto result = open_with_desktop(refused);
    ASSERT_FALSE(result.has_value()) << refused;
    EXPECT_EQ(result.error().code, core::Errc::invalid);
  }
}

}  // namespace
}  // namespace larkspool::platform
