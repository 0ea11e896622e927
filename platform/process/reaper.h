// The one thread that collects ended children and drains what they write, in place of a wait and a
// reader per child.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/files/unique_fd.h"
#include "core/result.h"

namespace larkspool::platform {

// Collects the exit status of the children handed to it, all on one thread of its own
// ("larkspool-reaper", started with the first child). The thread waits on each child's pidfd and on
// an eventfd that tells it of new children and of its stop. Stopping (or destroying) the reaper
// ends and joins that thread without waiting for any child: a child still running then is left
// alone, as one meant to outlive the program (the display guardian) must be; the system reaps it
// once we have exited.
class ChildReaper {
 public:
  // Runs once, on the reaper's thread, with the exit code (128 + signal number when a signal ended
  // the child; -1 when something else reaped it). Keep it short: the other children wait meanwhile.
  using OnEnd = std::function<void(int status)>;
  // Runs on the reaper's thread with each piece read from a child's output.
  using OnOutput = std::function<void(std::string_view bytes)>;

  ChildReaper() = default;
  ~ChildReaper();
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // pid must be a child of this process, not yet reaped, that nothing else waits for. Fails when
  // the reaper is stopped or has no thread; the child is then still unreaped.
  core::Result<void> watch(pid_t pid, OnEnd on_end);

  // Reads `output` (a non-blocking pipe's reading end) until its last writer closes it, then closes
  // it; left open when the reaper stops. Everything written before a child handed over earlier
  // ended has been read when its on_end runs. Fails as watch() does, the descriptor closed.
  core::Result<void> keep_output(core::UniqueFd output, OnOutput on_output);

  // Ends and joins the thread; later watches fail. Children not yet reaped are left as they are.
  void stop();

 private:
  struct Child {
    pid_t pid = -1;
    int pidfd = -1;
    OnEnd on_end;
    bool polled = false;  // asked on a timer: no pidfd could be opened, or it woke too early
  };
  struct Output {
    int fd = -1;
    OnOutput on_output;
  };
  core::Result<void> start_locked();
  static bool drain(Output& output);
  void wake();
  void run();
  // The child's exit code once it is reaped (its pidfd then closed); none while it runs.
  static std::optional<int> reap_if_ended(Child& child, bool pidfd_ready, bool ask_anyway);

  std::mutex mutex_;
  int wake_fd_ = -1;  // -1: none could be had, the thread wakes on a timer
  bool stopping_ = false;
  std::vector<Child> added_;           // handed over, not yet taken by the thread; under mutex_
  std::vector<Output> added_outputs_;  // the same for outputs
  std::thread thread_;
};

// A wait status as an exit code: the code itself, or 128 + signal number; -1 for anything else.
int exit_code_of_wait_status(int status);

// The process's own reaper, built at its first use. It is stopped and its thread joined at normal
// exit, after main returns; the object itself stays, so a child started later still is refused
// cleanly.
ChildReaper& process_reaper();

}  // namespace larkspool::platform
