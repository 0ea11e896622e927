// The program-wide log: stamp, fold repeats, print, append to the file, keep the last lines.
#include "core/log/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "core/files/paths.h"
#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "core/log/log_fold.h"
#include "core/text/readable_name.h"

namespace larkspool::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_file_name = "larkspool-puente.log";
constexpr std::string_view old_log_file_name = "larkspool-puente.log.1";

struct RepeatState {
  std::mutex mutex;
  std::optional<std::string> last;
  std::uint32_t count = 0;
};

struct RecentLines {
  std::mutex mutex;
  std::deque<std::string> lines;
};

// The log's state lives as long as the process, never destroyed at exit: a thread left
// running (a detached lookup, a media thread given up on) may still log while the process ends.
RepeatState& repeat_state() {
  static auto* state = new RepeatState;
  return *state;
}

RecentLines& recent_lines() {
  static auto* recent = new RecentLines;
  return *recent;
}

struct FoldState {
  std::mutex mutex;
  LineFolder folder;
};

FoldState& fold_state() {
  static auto* state = new FoldState;
  return *state;
}

// Two threads seeing the same full file must not both rotate: the second would move the
// fresh file over the older copy.
std::mutex& rotation_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// A child forked while another thread logs would inherit a held lock and hang at its first line:
// the fork waits until no thread is inside the log.
void hold_log_locks() {
  fold_state().mutex.lock();
  repeat_state().mutex.lock();
  rotation_mutex().lock();
  recent_lines().mutex.lock();
}
void release_log_locks() {
  recent_lines().mutex.unlock();
  rotation_mutex().unlock();
  repeat_state().mutex.unlock();
  fold_state().mutex.unlock();
}
[[maybe_unused]] const bool fork_safe_log = [] {
  return ::pthread_atfork(hold_log_locks, release_log_locks, release_log_locks) == 0;
}();

// A line feed inside a message would forge a line of its own, and a bidi override or a zero-width
// character in a peer's name would make the line read as something else: escape them all.
void append_escaped(std::string& out, std::string_view message) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string shown;
  append_hidden_escaped(shown, message);
  for (char c : shown) {
    auto byte = static_cast<unsigned char>(c);
    switch (byte) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\x";
          out.push_back(hex[byte >> 4]);
          out.push_back(hex[byte & 0x0F]);
        } else {
          out.push_back(c);
        }
    }
  }
}

// A closed pipe on standard output must not end the process with SIGPIPE: block it for
// this thread around the write and swallow one raised by it.
void write_stdout(std::string_view text) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool blocked = pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0;
  bool broken_pipe = false;
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      broken_pipe = errno == EPIPE;
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (blocked) {
    if (broken_pipe && !was_pending) {
      timespec zero{};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
}

std::optional<fs::path> log_folder() {
  // The program's own log alone writes where the program's start put the process's places.
  if (auto data = data_folder(data_places())) return data;
  auto exe = executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

void rotate_if_full(const fs::path& folder) {
  std::lock_guard lock(rotation_mutex());
  fs::path path = folder / log_file_name;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return;
  if (static_cast<unsigned long long>(info.st_size) < log_rotate_size) return;
  // rename() replaces an older copy in one step.
  ::rename(path.c_str(), (folder / old_log_file_name).c_str());
}

void write_whole(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Something else than a file of ours stands where the log goes (a link another account planted while
// the folder was open to it, a FIFO, a folder): it is set aside, never written through, and a new
// log begins with a line saying so. The new log's descriptor, or -1.
int open_log_past_a_stranger(const fs::path& path) {
  std::lock_guard lock(rotation_mutex());
  int fd = open_private_for_writing(path, O_APPEND);
  if (fd >= 0) return fd;  // another thread set it aside first
  struct stat seen {};
  if (::lstat(path.c_str(), &seen) != 0 || S_ISREG(seen.st_mode)) return -1;
  auto aside = set_aside_damaged(path);
  if (!aside) return -1;
  fd = open_private_for_writing(path, O_APPEND);
  if (fd < 0) return -1;
  std::string_view what = S_ISLNK(seen.st_mode)   ? "un enlace"
                          : S_ISDIR(seen.st_mode) ? "una carpeta"
                                                  : "algo que no es un fichero";
  write_whole(fd, format_log_line(fmt::format("registro: en lugar de {} había {}; se aparta como {} sin seguirlo y el "
                                              "registro empieza de nuevo aquí",
                                              path.filename().string(), what, aside->filename().string())) +
                      "\n");
  return fd;
}

}  // namespace

std::string format_log_line_at(std::chrono::system_clock::time_point when, std::string_view message) {
  using namespace std::chrono;
  long long millis = duration_cast<milliseconds>(when.time_since_epoch()).count();
  if (when < system_clock::time_point{}) millis = 0;
  long long seconds = millis / 1000;
  long long of_day = seconds % 86400;
  std::string line = fmt::format("{:02}:{:02}:{:02}.{:03}Z ", of_day / 3600, (of_day / 60) % 60, of_day % 60,
                                 millis % 1000);
  append_escaped(line, message);
  return line;
}

std::string format_log_line(std::string_view message) {
  return format_log_line_at(std::chrono::system_clock::now(), message);
}

void log_file_open(std::string_view line) {
  try {
    auto folder = log_folder();
    if (!folder) return;
    rotate_if_full(*folder);
    fs::path path = *folder / log_file_name;
    int fd = open_private_for_writing(path, O_APPEND);
    if (fd < 0 && (errno == ELOOP || errno == EINVAL || errno == ENXIO || errno == EISDIR))
      fd = open_log_past_a_stranger(path);
    if (fd < 0) return;
    // One write per line: with O_APPEND, lines of other threads and processes never interleave.
    std::string record;
    record.reserve(line.size() + 1);
    record.append(line);
    record.push_back('\n');
    write_whole(fd, record);
    ::close(fd);
  } catch (...) {
    // There is nowhere left to report a failing log.
  }
}

namespace {

void write_line(std::string message) {
  try {
    std::optional<std::string> notice;
    {
      RepeatState& state = repeat_state();
      std::lock_guard lock(state.mutex);
      if (state.last && *state.last == message) {
        if (state.count < UINT32_MAX) ++state.count;
        return;
      }
      if (state.last && state.count >= 2) {
        notice = fmt::format("(lo anterior se repitió {} veces: {})", state.count, *state.last);
      }
      state.last = message;
      state.count = 1;
    }
    // The notice belongs to the file's history only.
    if (notice) log_file_open(format_log_line(*notice));

    std::string line = format_log_line(message);
    std::string printed = line;
    printed.push_back('\n');
    write_stdout(printed);
    log_file_open(line);

    RecentLines& recent = recent_lines();
    std::lock_guard lock(recent.mutex);
    while (recent.lines.size() >= recent_log_capacity) recent.lines.pop_front();
    recent.lines.push_back(std::move(line));
  } catch (...) {
    // The log never fails its caller.
  }
}

// Lines of folded kinds whose minute is over go before whatever is written next.
void write_due_folds() {
  std::vector<std::string> due;
  {
    FoldState& state = fold_state();
    std::lock_guard lock(state.mutex);
    due = state.folder.due(LineFolder::Clock::now());
  }
  for (auto& line : due) write_line(std::move(line));
}

}  // namespace

void log_line(std::string message) {
  try {
    write_due_folds();
  } catch (...) {
  }
  write_line(std::move(message));
}

void log_line_folded(std::string_view kind, std::string message) {
  std::vector<std::string> lines;
  try {
    FoldState& state = fold_state();
    auto now = LineFolder::Clock::now();
    std::lock_guard lock(state.mutex);
    lines = state.folder.due(now);
    for (auto& line : state.folder.add(kind, std::move(message), now)) lines.push_back(std::move(line));
  } catch (...) {
    return;
  }
  for (auto& line : lines) write_line(std::move(line));
}

void flush_folded_log_lines() {
  std::vector<std::string> lines;
  try {
    FoldState& state = fold_state();
    std::lock_guard lock(state.mutex);
    lines = state.folder.drain();
  } catch (...) {
    return;
  }
  for (auto& line : lines) write_line(std::move(line));
}

std::vector<std::string> recent_log_lines() {
  RecentLines& recent = recent_lines();
  std::lock_guard lock(recent.mutex);
  return {recent.lines.begin(), recent.lines.end()};
}

}  // namespace larkspool::core

namespace larkspool::core {

std::optional<std::filesystem::path> log_file_path() {
  auto folder = log_folder();
  if (!folder) return std::nullopt;
  return *folder / log_file_name;
}

}  // namespace larkspool::core
