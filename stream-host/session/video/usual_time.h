// The usual length of a step of the frame loop: the upper middle of its last four lengths. The
// longer middle one: a step planned on it that finishes early waits, which costs a picture a little
// latency; one that finishes late costs the stage after it idle time.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace larkspool::stream_host {

class UsualTime {
 public:
  using Duration = std::chrono::steady_clock::duration;

  void add(Duration length) {
    lengths_[added_++ % lengths_.size()] = length;
    auto known = lengths_;
    auto count = std::min(added_, known.size());
    std::sort(known.begin(), known.begin() + std::ptrdiff_t(count));
    usual_ = known[count / 2];
    shortest_ = known[0];
  }
  // None before the first length.
  std::optional<Duration> usual() const { return usual_; }
  // The shortest of the last four; none before the first length.
  std::optional<Duration> shortest() const { return shortest_; }

 private:
  std::array<Duration, 4> lengths_{};
  std::size_t added_ = 0;
  std::optional<Duration> usual_, shortest_;
};

}  // namespace larkspool::stream_host
