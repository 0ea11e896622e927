/*
 * Collects log lines in memory behind one mutex, so a test can query them or block until one
 * appears. Writers come in through the sink's two overrides, which append to the line list and
 * signal the condition variable; readers take the same lock and get copies, so a result stays
 * valid while the code under test keeps logging. Lines of folded kinds pass through a folder first
 * and reach the list when it releases them, during a write or a flush.
 */
#include "testkit/log/captured_log.h"

#include <algorithm>

#include "testkit/task_panics.h"

namespace larkspool::testkit {

struct CapturedLog::Sink final : core::LogSink {
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> lines;
  core::LineFolder folder;

  void line(std::string message) override {
    std::lock_guard lock(mutex);
    // What the folder releases by now goes in first, so it stands ahead of the new message.
    for (auto& due : folder.due(core::LineFolder::Clock::now())) lines.push_back(std::move(due));
    lines.push_back(std::move(message));
    changed.notify_all();
  }
  void folded(std::string_view kind, std::string message) override {
    std::lock_guard lock(mutex);
    // One clock reading serves both calls, so due and add judge the same moment.
    auto now = core::LineFolder::Clock::now();
    for (auto& due : folder.due(now)) lines.push_back(std::move(due));
    for (auto& written : folder.add(kind, std::move(message), now)) lines.push_back(std::move(written));
    changed.notify_all();
  }
};

CapturedLog::CapturedLog() : sink_(std::make_shared<Sink>()) {}

core::Log CapturedLog::log() const { return core::Log(sink_); }

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(sink_->mutex);
  return sink_->lines;
}

bool CapturedLog::contains(std::string_view text) const { return count(text) > 0; }

std::size_t CapturedLog::count(std::string_view text) const {
  std::lock_guard lock(sink_->mutex);
  return static_cast<std::size_t>(std::count_if(sink_->lines.begin(), sink_->lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

std::vector<std::string> CapturedLog::matching(std::string_view text) const {
  std::vector<std::string> found;
  std::lock_guard lock(sink_->mutex);
  for (const auto& line : sink_->lines)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

bool CapturedLog::wait_for(std::string_view text, std::chrono::milliseconds guard) const {
  auto end = std::chrono::steady_clock::now() + guard;
  std::unique_lock lock(sink_->mutex);
  // Index of the first line not searched yet, so a wake looks only at lines added since the last
  // one.
  std::size_t seen = 0;
  while (true) {
    for (; seen < sink_->lines.size(); ++seen)
      if (sink_->lines[seen].find(text) != std::string::npos) return true;
    // Tested after the search, so a line already present counts even with a guard of zero.
    if (task_panicked() || std::chrono::steady_clock::now() > end) return false;
    // Woken by each line; the short bound only lets a panic end the wait.
    sink_->changed.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void CapturedLog::flush_folded() {
  std::lock_guard lock(sink_->mutex);
  for (auto& held : sink_->folder.drain()) sink_->lines.push_back(std::move(held));
  sink_->changed.notify_all();
}

// Drops only the written lines; what the folder still holds stays there for a later flush_folded.
void CapturedLog::clear() {
  std::lock_guard lock(sink_->mutex);
  sink_->lines.clear();
}

}  // namespace larkspool::testkit
