// Folds repeated log lines: the first line of a kind within a window is written at once, further
// ones are counted and written as one line when the window ends, so a flood of refusals costs a
// few lines rather than one each.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace larkspool::rendezvous_server {

class FoldedLog {
 public:
  using Clock = std::chrono::steady_clock;
  FoldedLog(Clock::duration window, std::function<void(std::string)> write)
      : window_(window), write_(std::move(write)) {}

  // `line` is of kind `kind` (the same text for lines to fold together, e.g. without the peer's
  // address). Written when it is the first of its kind in the window, else counted.
  void note(const std::string& kind, std::string line, Clock::time_point now);
  // Writes the count of each kind whose window has ended by `now`; answers when the next window
  // still counting ends.
  std::optional<Clock::time_point> flush(Clock::time_point now);
  // Writes every count now.
  void flush_all();

 private:
  struct Fold {
    Clock::time_point start;
    std::size_t more = 0;
  };
  void write_count(const std::string& kind, const Fold& fold);

  Clock::duration window_;
  std::function<void(std::string)> write_;
  std::map<std::string, Fold> folds_;
};

}  // namespace larkspool::rendezvous_server
