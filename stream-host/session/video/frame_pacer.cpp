// Pacing slots of the frame loop.
#include "stream-host/session/video/frame_pacer.h"

#include <algorithm>
#include <utility>

namespace larkspool::stream_host {

std::chrono::nanoseconds frame_interval_for(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
}

std::chrono::steady_clock::time_point skip_missed_slots(std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::steady_clock::time_point now,
                                                        std::chrono::nanoseconds interval) {
  if (now < deadline) return deadline;
  auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(now - deadline).count();
  std::int64_t step = std::max<std::int64_t>(interval.count(), 1);
  std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(late / step), 4'294'967'294ull);
  return deadline + interval * std::int64_t(n + 1);
}

std::uint64_t FramePacer::wait_for_slot() {
  auto next = skip_missed_slots(deadline_, clock_.now(), interval_);
  bool first = std::exchange(started_, false);
  auto missed = first || interval_.count() <= 0 ? 0 : std::uint64_t((next - deadline_) / interval_);
  clock_.block_until(next);
  // A wake a whole interval after its slot lets that slot pass as well: the picture belongs to the
  // slot it is taken in, and that one has not come yet.
  for (auto now = clock_.now(); interval_.count() > 0 && now - next >= interval_; now = clock_.now()) {
    auto later = skip_missed_slots(next, now, interval_);
    missed += std::uint64_t((later - next) / interval_);
    next = later;
    clock_.block_until(next);
  }
  deadline_ = next + interval_;
  return missed;
}

void FramePacer::rest(std::chrono::nanoseconds length) {
  clock_.block_for(std::chrono::duration_cast<core::ThreadClock::duration>(length));
  deadline_ = clock_.now() + interval_;
}

}  // namespace larkspool::stream_host
