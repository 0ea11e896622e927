// Counting repeated peer-caused log lines.
#include "core/log/log_fold.h"

#include <fmt/format.h>

namespace larkspool::core {

// Keeps one window per kind, timed from the line that opened it and not extended by later ones.
// Adding a line opens or feeds a window, due closes those that have run out, and drain closes the
// rest whatever their age. The lines are returned for the caller to write, and the time is passed
// in.
std::string LineFolder::program_count_line(std::string_view, const std::string& last, std::size_t more,
                                           Clock::duration window) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  return fmt::format("{} (y {} más como esta en {} s)", last, more, seconds);
}

std::string LineFolder::close(std::string_view kind, const Window& window) const {
  return count_line_(kind, window.last, window.more, window_);
}

std::vector<std::string> LineFolder::add(std::string_view kind, std::string message, Clock::time_point now) {
  std::vector<std::string> lines;
  auto found = open_.find(kind);
  // The end is exclusive: with a 60 s window, a line at 59 s is folded and one at 60 s opens a new
  // window.
  if (found != open_.end() && now - found->second.opened < window_) {
    ++found->second.more;
    found->second.last = std::move(message);
    return lines;
  }
  if (found != open_.end()) {
    // The old count is built before the window is overwritten, and precedes the new message in the
    // output.
    if (found->second.more > 0) lines.push_back(close(found->first, found->second));
    found->second = Window{now, 0, {}};
  } else {
    open_.emplace(std::string(kind), Window{now, 0, {}});
  }
  lines.push_back(std::move(message));
  return lines;
}

std::vector<std::string> LineFolder::due(Clock::time_point now) {
  std::vector<std::string> lines;
  for (auto it = open_.begin(); it != open_.end();) {
    if (now - it->second.opened < window_) {
      ++it;
      continue;
    }
    if (it->second.more > 0) lines.push_back(close(it->first, it->second));
    it = open_.erase(it);
  }
  return lines;
}

// Windows with nothing folded count too, so due may return no line at that time.
std::optional<LineFolder::Clock::time_point> LineFolder::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [kind, window] : open_) {
    auto end = window.opened + window_;
    if (!next || end < *next) next = end;
  }
  return next;
}

std::vector<std::string> LineFolder::drain() {
  std::vector<std::string> lines;
  for (const auto& [kind, window] : open_)
    if (window.more > 0) lines.push_back(close(kind, window));
  open_.clear();
  return lines;
}

}  // namespace larkspool::core
