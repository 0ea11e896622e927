// Child processes (in place of job objects, process handles, the shell's URL handler and cmd).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace larkspool::platform {

// Waits with no time limit until the process ends. Returns false at once when it cannot be watched
// (already ended, no such process, no permission); true after it ended. Blocks: not on a worker.
bool wait_for_process_exit(pid_t pid);

struct ChildState;

// A program started as the leader of its own session and process group, so ending the group ends
// whatever it started too. Copies share one child; the process's reaper (process_reaper()) collects
// its exit status, so nothing else in the program may wait for it.
struct ProcessGroup {
  pid_t pid = -1;
  pid_t pgid = -1;
  std::shared_ptr<ChildState> state;
};

// What becomes of what a started program writes: dropped, or its last bytes kept (output_tail).
enum class ProgramOutput { Dropped, TailKept };

// The most of the end of a program's output that is kept.
constexpr std::size_t output_tail_limit = 4096;

// Starts program (looked up on PATH unless it holds a '/') with args as its argument vector, never
// through a shell. Standard input is the null device; standard output and error are too, or with
// TailKept one pipe the reaper's thread drains for as long as the program or anything it started
// holds it, keeping the last output_tail_limit bytes. working_dir, when given, must exist.
// Fails with not_found when the program is missing or may not be run, io otherwise.
core::Result<ProcessGroup> spawn_process_group(const std::string& program, const std::vector<std::string>& args,
                                               const std::optional<std::filesystem::path>& working_dir = std::nullopt,
                                               ProgramOutput output = ProgramOutput::Dropped);

// The last bytes the program (and what it started) wrote to standard output and error so far, as
// they were written; empty when it wrote nothing or its output was dropped. Once exit_status() has
// a value, the tail holds everything the program wrote before it ended.
std::string output_tail(const ProcessGroup& group);

// SIGTERM to the whole group, up to grace for it to end, then SIGKILL; returns once the leader is
// reaped. Ending an already ended group is fine.
core::Result<void> terminate_process_group(const ProcessGroup& group, std::chrono::milliseconds grace);

// False once the leader has ended.
bool process_running(const ProcessGroup& group);

// The leader's exit code once it has ended (128 + signal number when a signal ended it).
std::optional<int> exit_status(const ProcessGroup& group);

// Waits up to timeout for the leader to end; true when it has.
bool wait_for_exit(const ProcessGroup& group, std::chrono::milliseconds timeout);

// Hands a URL or document to the desktop's opener (xdg-open), detached and reaped; returns the
// opener's process id. A target starting with '-' is refused, as the opener would take it for an option.
// `opener` is the program that opens it, looked for on PATH unless it is a path.
core::Result<pid_t> open_with_desktop(const std::string& target, const std::string& opener = "xdg-open");

struct RunOutput {
  int exit_code = -1;  // 128 + signal number when a signal ended it
  std::string out;
  std::string err;
};

// Closes a descriptor for good: when this returns no child holds a copy. A child copies every
// descriptor as it is created and drops them only when it runs its program, so a listener closed
// in that moment would stay bound and the next bind of its port would fail. Waits for children
// being started right now (never for a running child); a negative descriptor is ignored.
void close_unshared(int fd);

// Runs argv (argv[0] looked up on PATH) in its own process group with standard input the null
// device, collects standard output and error, and waits for it to end. At the timeout the group is
// killed and the result is Errc::timeout. `environment` ("NAME=value" entries) is the child's whole
// environment; none: this process's. Blocks: not on a worker.
core::Result<RunOutput> run_and_wait(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                                     const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace larkspool::platform
