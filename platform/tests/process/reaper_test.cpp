// The child reaper: one thread reaps every child in whatever order they end, with or without
// pidfds, and its stop waits for none of them.
#include "platform/process/reaper.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process.h"
#include "testkit/eventually.h"

extern char** environ;

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a plain child without the library.
pid_t start_plain(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  return pid;
}

// True when pid is no child of ours any more: reaped, no zombie left.
bool reaped(pid_t pid) {
  errno = 0;
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

// Zombies count as gone.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// While it lives, this process has no descriptor left to open (the limit lowered to what is open,
// the rest taken), so a pidfd cannot be had.
class FullDescriptorTable {
 public:
  FullDescriptorTable() {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &low);
    int seed = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (seed >= 0) fillers_.push_back(seed);
    int fd = -1;
    while (seed >= 0 && (fd = ::fcntl(seed, F_DUPFD_CLOEXEC, 0)) >= 0) fillers_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~FullDescriptorTable() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  FullDescriptorTable(const FullDescriptorTable&) = delete;
  FullDescriptorTable& operator=(const FullDescriptorTable&) = delete;
  bool full() const { return full_; }

 private:
  rlimit old_{};
  std::vector<int> fillers_;
  bool full_ = false;
};

// What the reaper reported, per child, and how many times.
struct Reports {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<pid_t, std::vector<int>> statuses;

  ChildReaper::OnEnd for_child(pid_t pid) {
    return [this, pid](int status) {
      std::lock_guard lock(mutex);
      statuses[pid].push_back(status);
      changed.notify_all();
    };
  }
  bool wait_for(pid_t pid) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testkit::wait_guard, [&] { return statuses.count(pid) != 0; });
  }
  std::vector<int> of(pid_t pid) {
    std::lock_guard lock(mutex);
    auto found = statuses.find(pid);
    return found == statuses.end() ? std::vector<int>{} : found->second;
  }
};

struct Expected {
  pid_t pid;
  int status;
  int signal;  // sent by the test to end it; 0 when it ends by itself
};

// Children that end by themselves at once (maybe before they are handed over) and children the
// test ends one by one in a shuffled order, with several signals. With polled_every, every so
// many are handed over while no descriptor is left, so they are polled on a timer beside the
// others' pidfds and must not hold them up.
void reap_many_in_any_order(std::size_t polled_every) {
  const int signals[] = {SIGTERM, SIGKILL, SIGINT, SIGHUP, SIGUSR1, SIGALRM};
  std::vector<Expected> children;
  for (int code = 1; code <= 12; ++code)
    children.push_back({start_plain({"sh", "-c", "exit " + std::to_string(code)}), code, 0});
  for (int i = 0; i < 24; ++i) {
    int signal = signals[i % std::size(signals)];
    children.push_back({start_plain({"sleep", "60"}), 128 + signal, signal});
  }

  ChildReaper reaper;
  Reports reports;
  for (std::size_t i = 0; i < children.size(); ++i) {
    pid_t pid = children[i].pid;
    ASSERT_GT(pid, 0);
    if (polled_every != 0 && i % polled_every == polled_every - 1) {
      FullDescriptorTable table;
      ASSERT_TRUE(table.full());
      ASSERT_TRUE(reaper.watch(pid, reports.for_child(pid)).has_value());
    } else {
      ASSERT_TRUE(reaper.watch(pid, reports.for_child(pid)).has_value());
    }
  }

  std::vector<Expected> order = children;
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("shuffled with seed " + std::to_string(seed));
  std::shuffle(order.begin(), order.end(), std::mt19937(seed));
  for (const Expected& child : order) {
    if (child.signal != 0) {
      ASSERT_EQ(::kill(child.pid, child.signal), 0);
    }
    ASSERT_TRUE(reports.wait_for(child.pid)) << "child " << child.pid << " was not reaped";
  }
  for (const Expected& child : children) {
    SCOPED_TRACE("child " + std::to_string(child.pid));
    EXPECT_EQ(reports.of(child.pid), std::vector<int>{child.status});
    EXPECT_TRUE(reaped(child.pid));
  }
}

TEST(ChildReaper, ManyChildrenEndingInAnyOrderAreEachReapedOnceWithTheirStatus) { reap_many_in_any_order(0); }

// The cases that fill the descriptor table are left out of the AddressSanitizer run, whose
// runtime needs free descriptors itself.
TEST(ChildReaperNoDescriptor, ChildrenWithNoPidfdArePolledBesideTheOthers) { reap_many_in_any_order(3); }

// The stop is the owner's end of the thread: it waits for no running child and leaves it as it
// is, still a child of ours, for the system (here the test) to reap.
TEST(ChildReaper, TheStopWaitsForNoRunningChild) {
  pid_t quick = start_plain({"sh", "-c", "exit 3"});
  pid_t lasting = start_plain({"sleep", "60"});
  ASSERT_GT(quick, 0);
  ASSERT_GT(lasting, 0);
  Reports reports;
  auto reaper = std::make_unique<ChildReaper>();
  ASSERT_TRUE(reaper->watch(quick, reports.for_child(quick)).has_value());
  ASSERT_TRUE(reaper->watch(lasting, reports.for_child(lasting)).has_value());
  ASSERT_TRUE(reports.wait_for(quick));
  EXPECT_EQ(reports.of(quick), std::vector<int>{3});

  auto destroyed = std::async(std::launch::async, [&] { reaper.reset(); });
  bool in_time = testkit::eventually_ready(destroyed);
  bool left_unreaped = ::waitpid(lasting, nullptr, WNOHANG) == 0;
  // Ends the wait of a reaper that held on to the child, so a failure does not hang here.
  ::kill(lasting, SIGKILL);
  destroyed.get();
  EXPECT_TRUE(in_time) << "the stop waited for a running child";
  EXPECT_TRUE(left_unreaped);
  EXPECT_TRUE(reports.of(lasting).empty());
  EXPECT_EQ(::waitpid(lasting, nullptr, 0), lasting);
}

// With not even a descriptor for its eventfd, the reaper still runs: on its timer.
TEST(ChildReaperNoDescriptor, AReaperStartedWithNoDescriptorLeftStillReapsAndStops) {
  pid_t lasting = start_plain({"sleep", "60"});
  ASSERT_GT(lasting, 0);
  Reports reports;
  ChildReaper reaper;
  {
    FullDescriptorTable table;
    ASSERT_TRUE(table.full());
    ASSERT_TRUE(reaper.watch(lasting, reports.for_child(lasting)).has_value());
  }
  pid_t quick = start_plain({"sh", "-c", "exit 9"});
  ASSERT_GT(quick, 0);
  ASSERT_TRUE(reaper.watch(quick, reports.for_child(quick)).has_value());
  ASSERT_TRUE(reports.wait_for(quick));
  EXPECT_EQ(reports.of(quick), std::vector<int>{9});
  ::kill(lasting, SIGKILL);
  ASSERT_TRUE(reports.wait_for(lasting));
  EXPECT_EQ(reports.of(lasting), std::vector<int>{128 + SIGKILL});
  EXPECT_TRUE(reaped(quick));
  EXPECT_TRUE(reaped(lasting));
  reaper.stop();
}

TEST(ChildReaper, AStoppedReaperRefusesChildren) {
  ChildReaper reaper;
  reaper.stop();
  reaper.stop();  // twice is fine
  pid_t child = start_plain({"true"});
  ASSERT_GT(child, 0);
  bool called = false;
  auto watched = reaper.watch(child, [&](int) { called = true; });
  ASSERT_FALSE(watched.has_value());
  EXPECT_EQ(watched.error().code, core::Errc::unavailable);
  EXPECT_EQ(::waitpid(child, nullptr, 0), child) << "the refused child stays ours to reap";
  EXPECT_FALSE(called);
}

// The process's own reaper is stopped at exit, after main returns, with the program's child left
// running (the display guardian outlives the program the same way).
TEST(ChildReaper, TheProcessReaperEndsAtExitLeavingRunningChildren) {
  fs::path probe = fs::read_symlink("/proc/self/exe").parent_path() / "reaper-exit-probe";
  auto run = run_and_wait({probe.string()}, 60s);
  ASSERT_TRUE(run.has_value()) << run.error().detail;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  ASSERT_FALSE(run->out.empty());
  pid_t left = std::stoi(run->out);
  EXPECT_TRUE(alive(left)) << "the child was not left running";
  ::kill(left, SIGKILL);
}

}  // namespace
}  // namespace larkspool::platform
