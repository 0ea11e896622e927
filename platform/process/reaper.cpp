// One thread reaps every child: their pidfds and a wake-up eventfd in a single poll.
#include "platform/process/reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/process/thread.h"

namespace larkspool::platform {

namespace {

// A child with no pidfd (a kernel without pidfd_open, or no descriptor left) is asked with WNOHANG
// this often instead, by the same thread: a blocking wait there would hold up every other child.
constexpr int polled_period_ms = 20;

int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// The exit code once pid has ended and is reaped here; nothing while it runs.
std::optional<int> try_reap(pid_t pid) {
  int status = 0;
  pid_t got = -1;
  do {
    got = ::waitpid(pid, &status, WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return std::nullopt;
  if (got < 0) return -1;  // reaped elsewhere (ECHILD): no status to give
  return exit_code_of_wait_status(status);
}

}  // namespace

int exit_code_of_wait_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

ChildReaper::~ChildReaper() { stop(); }

core::Result<void> ChildReaper::keep_output(core::UniqueFd output, OnOutput on_output) {
  std::lock_guard lock(mutex_);
  auto started = stopping_ ? core::fail(core::Errc::unavailable, "the child reaper has stopped") : start_locked();
  if (!started) return started;
  added_outputs_.push_back(Output{output.release(), std::move(on_output)});
  wake();
  return {};
}

bool ChildReaper::drain(Output& output) {
  std::array<char, 4096> chunk;
  for (;;) {
    ssize_t got = ::read(output.fd, chunk.data(), chunk.size());
    if (got > 0) {
      if (output.on_output) output.on_output(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // The last writer closed it, or it cannot be read at all.
    ::close(output.fd);
    output.fd = -1;
    return false;
  }
}

core::Result<void> ChildReaper::watch(pid_t pid, OnEnd on_end) {
  // Nothing reaps the child before the thread has it, so its pid cannot be reused while this opens.
  int pidfd = open_pidfd(pid);
  std::lock_guard lock(mutex_);
  auto started = stopping_ ? core::fail(core::Errc::unavailable, "the child reaper has stopped") : start_locked();
  if (!started) {
    if (pidfd >= 0) ::close(pidfd);
    return started;
  }
  added_.push_back(Child{pid, pidfd, std::move(on_end), pidfd < 0});
  wake();
  return {};
}

void ChildReaper::stop() {
  std::thread ending;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    ending = std::move(thread_);
  }
  if (ending.joinable()) {
    wake();
    ending.join();
  }
  std::lock_guard lock(mutex_);
  for (const Child& child : added_) {
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
  added_.clear();
  for (const Output& output : added_outputs_) ::close(output.fd);
  added_outputs_.clear();
  if (wake_fd_ >= 0) ::close(wake_fd_);
  wake_fd_ = -1;
}

core::Result<void> ChildReaper::start_locked() {
  if (thread_.joinable()) return {};
  // With no descriptor left for the eventfd, the thread wakes on the timer instead: new children
  // and the stop are then seen within a period.
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return core::fail(core::Errc::io, std::string("no reaper thread: ") + e.what());
  }
  return {};
}

void ChildReaper::wake() {
  if (wake_fd_ < 0) return;
  // Only a counter at its limit refuses the write, and then the thread is due to wake anyway.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

std::optional<int> ChildReaper::reap_if_ended(Child& child, bool pidfd_ready, bool ask_anyway) {
  if (!pidfd_ready && !ask_anyway && !child.polled) return std::nullopt;
  std::optional<int> code = try_reap(child.pid);
  if (!code) {
    // Readable yet not waitable: ask again on the timer rather than spin on the pidfd.
    if (pidfd_ready) child.polled = true;
    return std::nullopt;
  }
  if (child.pidfd >= 0) ::close(child.pidfd);
  child.pidfd = -1;
  return code;
}

void ChildReaper::run() {
  set_current_thread_name("larkspool-reaper");
  std::vector<Child> children;
  std::vector<Output> outputs;
  std::vector<pollfd> watched;
  while (true) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) break;
      for (Output& output : added_outputs_) outputs.push_back(std::move(output));
      added_outputs_.clear();
      for (Child& child : added_) children.push_back(std::move(child));
      added_.clear();
    }
    watched.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const Output& output : outputs) watched.push_back(pollfd{output.fd, POLLIN, 0});
    bool timed = wake_fd_ < 0;
    for (const Child& child : children) {
      if (child.polled) {
        timed = true;
      } else {
        watched.push_back(pollfd{child.pidfd, POLLIN, 0});
      }
    }
    int ready = ::poll(watched.data(), watched.size(), timed ? polled_period_ms : -1);
    // Should the poll itself fail (more descriptors than the limit allows, say), every child is
    // asked once a period instead.
    bool ask_all = ready < 0 && errno != EINTR;
    if (ask_all) ::poll(nullptr, 0, polled_period_ms);
    if (!ask_all && watched[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t got = ::read(wake_fd_, &count, sizeof count);
    }
    std::size_t at = 1 + outputs.size();
    std::vector<Child> running;
    std::vector<std::pair<OnEnd, int>> ended;
    running.reserve(children.size());
    for (Child& child : children) {
      bool pidfd_ready = false;
      if (!child.polled) {
        pidfd_ready = ready > 0 && watched[at].revents != 0;
        ++at;
      }
      if (auto code = reap_if_ended(child, pidfd_ready, ask_all)) {
        ended.emplace_back(std::move(child.on_end), *code);
      } else {
        running.push_back(std::move(child));
      }
    }
    children = std::move(running);
    // Every output is read, ready or not, after the reaps and before any end is told: all an ended
    // child wrote is in its pipe by then, so its end comes with it.
    std::erase_if(outputs, [](Output& output) { return !drain(output); });
    for (auto& [on_end, code] : ended) {
      if (on_end) on_end(code);
    }
  }
  // Left running: the system reaps them once the program has exited.
  for (const Child& child : children) {
    if (child.pidfd >= 0) ::close(child.pidfd);
  }
  for (const Output& output : outputs) ::close(output.fd);
}

ChildReaper& process_reaper() {
  // The object stays for good, so a child started after the stop (from a later destructor) is
  // refused rather than handed to a destroyed reaper; the owner below stops it at exit.
  static ChildReaper* const reaper = new ChildReaper;
  static const struct Owner {
    ~Owner() { reaper->stop(); }
  } owner;
  return *reaper;
}

}  // namespace larkspool::platform
