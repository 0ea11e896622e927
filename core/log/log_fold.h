// Folding of log lines a peer can cause at any rate (a failed handshake per connection): the
// first of a kind is written, more of the same kind within a window are only counted, and the
// count is written as one line when the window is over. A flood then costs a line per window
// instead of pushing the log's history out through its rotation.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspool::core {

constexpr std::chrono::seconds log_fold_window{60};

// Not thread-safe: the log guards its own.
class LineFolder {
 public:
  using Clock = std::chrono::steady_clock;
  // The line that stands for `more` lines of `kind` folded within `window`, `last` the latest.
  using CountLine = std::function<std::string(std::string_view kind, const std::string& last, std::size_t more,
                                              Clock::duration window)>;

  explicit LineFolder(Clock::duration window = log_fold_window, CountLine count_line = program_count_line)
      : window_(window), count_line_(std::move(count_line)) {}

  // The lines to write now for `message` of `kind`: the count of an earlier window of that kind
  // that is over, then the message itself when it opens a window; nothing when it is folded.
  std::vector<std::string> add(std::string_view kind, std::string message, Clock::time_point now);
  // The counts of the windows that are over by `now`, each as its line; those kinds start afresh.
  std::vector<std::string> due(Clock::time_point now);
  // When the earliest window still open ends; none when no window is open.
  std::optional<Clock::time_point> next_due() const;
  // Every count still held (the program ends), each as its line.
  std::vector<std::string> drain();

  // The program's own: "{last folded message} (y {n} más como esta en {s} s)".
  static std::string program_count_line(std::string_view kind, const std::string& last, std::size_t more,
                                        Clock::duration window);

 private:
  struct Window {
    Clock::time_point opened;
    std::size_t more = 0;
    std::string last;
  };
  std::string close(std::string_view kind, const Window& window) const;

  Clock::duration window_;
  CountLine count_line_;
  std::map<std::string, Window, std::less<>> open_;
};

}  // namespace larkspool::core
