// Folding repeated log lines.
#include "rendezvous-server/folded_log.h"

#include <fmt/format.h>

namespace larkspool::rendezvous_server {

// Writes the first line of a kind and counts the rest until its window is over. The count goes out
// when note next sees that kind after the window, or from flush or flush_all, whichever comes
// first; no timer runs here, so the caller must call flush at the time it answers.
void FoldedLog::note(const std::string& kind, std::string line, Clock::time_point now) {
  auto found = folds_.find(kind);
  if (found != folds_.end() && now - found->second.start < window_) {
    ++found->second.more;
    return;
  }
  if (found != folds_.end()) {
    // The old window's count goes out before the line that opens the new one.
    write_count(kind, found->second);
    found->second = Fold{now, 0};
  } else {
    folds_.emplace(kind, Fold{now, 0});
  }
  write_(std::move(line));
}

void FoldedLog::write_count(const std::string& kind, const Fold& fold) {
  if (fold.more == 0) return;
  write_(fmt::format("rendezvous: … and {} more like this within {} s: {}", fold.more,
                     std::chrono::duration_cast<std::chrono::seconds>(window_).count(), kind));
}

std::optional<FoldedLog::Clock::time_point> FoldedLog::flush(Clock::time_point now) {
  std::optional<Clock::time_point> next;
  for (auto it = folds_.begin(); it != folds_.end();) {
    auto end = it->second.start + window_;
    // Matches note, where a line exactly one window later already starts anew. Kinds without
    // repeats are erased too, silently.
    if (end <= now) {
      write_count(it->first, it->second);
      it = folds_.erase(it);
      continue;
    }
    if (!next || end < *next) next = end;
    ++it;
  }
  return next;
}

void FoldedLog::flush_all() {
  for (const auto& [kind, fold] : folds_) write_count(kind, fold);
  folds_.clear();
}

}  // namespace larkspool::rendezvous_server
