// Child processes on Linux: process groups, posix_spawn with an argument vector, pidfd waits.
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/files/unique_fd.h"
#include "core/result.h"
#include "core/text/page_reason.h"
#include "platform/process/reaper.h"

extern char** environ;

namespace larkspool::platform {

struct ChildState {
  std::mutex mutex;
  std::condition_variable ended;
  std::optional<int> status;
  std::string tail;  // the end of what it wrote, when kept
};

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t output_cap = 1 << 20;  // per stream; the rest is read and dropped
constexpr auto kill_wait = std::chrono::seconds(10);

// Shared while a child is being started (it holds copies of our descriptors until it runs its
// program), exclusive while a descriptor is closed for good.
std::shared_mutex& start_fence() {
  static std::shared_mutex fence;
  return fence;
}

using Fd = core::UniqueFd;

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return exit_code_of_wait_status(status);
}

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// A new session makes the child the leader of its own process group. Signal dispositions and the
// mask go back to defaults: the program's own (SIGPIPE ignored, say) are no business of the child.
// Descriptors past the standard three are closed so sockets do not leak into launched programs.
core::Result<pid_t> spawn_leader(const std::vector<std::string>& argv, const std::optional<fs::path>& working_dir,
                                 int out_fd, int err_fd, const std::vector<std::string>* environment = nullptr) {
  if (argv.empty() || argv.front().empty()) return core::fail(core::Errc::invalid, "no program to start");
  SpawnAttributes spawn;
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&spawn.actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (err_fd >= 0) {
    posix_spawn_file_actions_adddup2(&spawn.actions, err_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&spawn.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  if (working_dir) posix_spawn_file_actions_addchdir_np(&spawn.actions, working_dir->c_str());

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  if (environment != nullptr) {
    env.reserve(environment->size() + 1);
    for (const std::string& entry : *environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
  }

  pid_t pid = -1;
  int err = 0;
  {
    // posix_spawn returns once the child runs its program or has failed to: its copies are gone.
    std::shared_lock starting(start_fence());
    err = ::posix_spawnp(&pid, argv.front().c_str(), &spawn.actions, &spawn.attr, args.data(),
                         environment != nullptr ? env.data() : environ);
  }
  if (err != 0) {
    std::string detail = "start " + argv.front();
    if (working_dir) detail += " in " + working_dir->string();
    detail += ": ";
    detail += core::errno_text({}, err);
    // EACCES too: a PATH search that meets an unreadable folder reports it for a missing program.
    bool missing = err == ENOENT || err == ENOTDIR || err == EACCES;
    return std::unexpected(core::Error{missing ? core::Errc::not_found : core::Errc::io,
                                       std::move(detail),
                                       {},
                                       err,
                                       std::string(core::system_reason_key(err))});
  }
  return pid;
}

bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

// Reads what is there now; false once the writer side is closed.
bool read_available(int fd, std::string& into) {
  std::array<char, 16384> chunk;
  while (true) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      std::size_t room = output_cap - std::min(output_cap, into.size());
      into.append(chunk.data(), std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

}  // namespace

bool wait_for_process_exit(pid_t pid) {
  if (pid <= 0) return false;
  Fd fd(pidfd_open(pid));
  if (!fd) return false;
  pollfd watch{fd.get(), POLLIN, 0};
  while (::poll(&watch, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

core::Result<ProcessGroup> spawn_process_group(const std::string& program, const std::vector<std::string>& args,
                                               const std::optional<fs::path>& working_dir, ProgramOutput output) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  Fd output_read;
  Fd output_write;
  if (output == ProgramOutput::TailKept) {
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) return core::fail_errno(core::Errc::io, "pipe");
    output_read.reset(ends[0]);
    output_write.reset(ends[1]);
    // The program's end blocks as a terminal would when it writes faster than the tail is kept.
    int flags = ::fcntl(output_write.get(), F_GETFL);
    ::fcntl(output_write.get(), F_SETFL, flags & ~O_NONBLOCK);
  }
  auto pid = spawn_leader(argv, working_dir, output_write.get(), output_write.get());
  output_write.reset();
  if (!pid) return std::unexpected(std::move(pid.error()));

  auto state = std::make_shared<ChildState>();
  // Handed over before the child is watched, so the reaper reads what it wrote before it learns
  // of its end.
  if (output_read) {
    auto kept = process_reaper().keep_output(std::move(output_read), [state](std::string_view bytes) {
      std::lock_guard lock(state->mutex);
      state->tail.append(bytes);
      if (state->tail.size() > output_tail_limit) state->tail.erase(0, state->tail.size() - output_tail_limit);
    });
    if (!kept) {
      ::kill(-*pid, SIGKILL);
      reap(*pid);
      return std::unexpected(std::move(kept.error()));
    }
  }
  auto watched = process_reaper().watch(*pid, [state](int status) {
    std::lock_guard lock(state->mutex);
    state->status = status;
    state->ended.notify_all();
  });
  if (!watched) {
    ::kill(-*pid, SIGKILL);
    reap(*pid);
    return std::unexpected(std::move(watched.error()));
  }
  return ProcessGroup{*pid, *pid, std::move(state)};
}

std::optional<int> exit_status(const ProcessGroup& group) {
  if (!group.state) return std::nullopt;
  std::lock_guard lock(group.state->mutex);
  return group.state->status;
}

bool process_running(const ProcessGroup& group) { return group.state && !exit_status(group).has_value(); }

std::string output_tail(const ProcessGroup& group) {
  if (!group.state) return {};
  std::lock_guard lock(group.state->mutex);
  return group.state->tail;
}

bool wait_for_exit(const ProcessGroup& group, std::chrono::milliseconds timeout) {
  if (!group.state) return true;
  std::unique_lock lock(group.state->mutex);
  return group.state->ended.wait_for(lock, timeout, [&] { return group.state->status.has_value(); });
}

core::Result<void> terminate_process_group(const ProcessGroup& group, std::chrono::milliseconds grace) {
  if (!group.state || group.pgid <= 0) return core::fail(core::Errc::invalid, "no process group");
  if (::kill(-group.pgid, SIGTERM) != 0 && errno != ESRCH)
    return core::fail_errno(core::Errc::io, "end process group " + std::to_string(group.pgid));
  auto deadline = Clock::now() + grace;
  wait_for_exit(group, grace);
  // Members the leader left behind get the rest of the grace too. Orphans that nobody reaps still
  // count as alive, so this may wait the whole grace; SIGKILL then costs nothing.
  while (group_alive(group.pgid) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-group.pgid, SIGKILL);
  if (!wait_for_exit(group, kill_wait))
    return core::fail(core::Errc::timeout, "process " + std::to_string(group.pid) + " outlived SIGKILL");
  return {};
}

core::Result<pid_t> open_with_desktop(const std::string& target, const std::string& opener) {
  if (target.empty()) return core::fail(core::Errc::invalid, "nothing to open");
  if (target.front() == '-') return core::fail(core::Errc::invalid, "target looks like an option: " + target);
  auto group = spawn_process_group(opener, {target});
  if (!group) return std::unexpected(std::move(group.error()));
  return group->pid;
}

void close_unshared(int fd) {
  if (fd < 0) return;
  std::unique_lock closing(start_fence());
  ::close(fd);
}

core::Result<RunOutput> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                     const std::optional<std::vector<std::string>>& environment) {
  std::array<int, 2> out_pipe{-1, -1};
  std::array<int, 2> err_pipe{-1, -1};
  if (::pipe2(out_pipe.data(), O_CLOEXEC) != 0) return core::fail_errno(core::Errc::io, "pipe");
  Fd out_read(out_pipe[0]);
  Fd out_write(out_pipe[1]);
  if (::pipe2(err_pipe.data(), O_CLOEXEC) != 0) return core::fail_errno(core::Errc::io, "pipe");
  Fd err_read(err_pipe[0]);
  Fd err_write(err_pipe[1]);

  auto pid = spawn_leader(argv, std::nullopt, out_write.get(), err_write.get(), environment ? &*environment : nullptr);
  if (!pid) return std::unexpected(std::move(pid.error()));
  out_write.reset();
  err_write.reset();

  // The child is not reaped until below, so its pid cannot be reused while the pidfd opens.
  Fd exit_fd(pidfd_open(*pid));
  if (!exit_fd) {
    auto error = core::fail_errno(core::Errc::unavailable, "pidfd_open");
    ::kill(-*pid, SIGKILL);
    reap(*pid);
    return error;
  }
  ::fcntl(out_read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK);

  RunOutput output;
  auto deadline = Clock::now() + timeout;
  bool exited = false;
  while (!exited) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    std::array<pollfd, 3> watch{};
    std::size_t count = 0;
    watch[count++] = {exit_fd.get(), POLLIN, 0};
    if (out_read) watch[count++] = {out_read.get(), POLLIN, 0};
    if (err_read) watch[count++] = {err_read.get(), POLLIN, 0};
    int ready = ::poll(watch.data(), count, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (std::size_t i = 1; i < count; ++i) {
      if (watch[i].revents == 0) continue;
      bool is_out = watch[i].fd == out_read.get();
      if (!read_available(watch[i].fd, is_out ? output.out : output.err)) (is_out ? out_read : err_read).reset();
    }
    if (watch[0].revents != 0) exited = true;
  }

  if (!exited) {
    ::kill(-*pid, SIGKILL);
    reap(*pid);
    return std::unexpected(core::Error{core::Errc::timeout,
                                       argv.front() + " did not end within " + std::to_string(timeout.count()) + " ms",
                                       {},
                                       0,
                                       std::string(core::system_reason_key(ETIMEDOUT))});
  }
  // What it wrote before it ended is in the pipes; a descendant that keeps them open is not waited for.
  if (out_read) read_available(out_read.get(), output.out);
  if (err_read) read_available(err_read.get(), output.err);
  output.exit_code = reap(*pid);
  return output;
}

}  // namespace larkspool::platform
