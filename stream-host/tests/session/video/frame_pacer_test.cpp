// The pacer's slots on a clock that moves only when the pacer sleeps or the test moves it.
#include "stream-host/session/video/frame_pacer.h"

#include <gtest/gtest.h>

#include <utility>

#include "testkit/manual_clock.h"

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;

// What happens before a wait, and the slot (in intervals after the start) the wait ends on.
struct PacerCase {
  const char* name;
  std::chrono::nanoseconds work;     // the time the frame before the wait took
  std::uint32_t rest_ms;             // a paused stream's sleep before the wait (0: none)
  std::uint32_t fps;                 // the frame rate from this wait on
  std::chrono::nanoseconds wake;     // the wait's end, from the start
  std::uint64_t missed;              // slots the wait let pass
  std::chrono::nanoseconds late{0};  // how much later than asked the wait's sleep ends
};

TEST(FramePacer, SlotsTable) {
  constexpr auto i60 = std::chrono::nanoseconds(16'666'000);
  constexpr auto i30 = std::chrono::nanoseconds(33'333'000);
  const PacerCase steps[] = {
      {"the first slot is one interval after the start", 0ns, 0, 60, i60, 0},
      {"on time: the next slot", 5ms, 0, 60, 2 * i60, 0},
      {"work within the slot costs nothing", 16ms, 0, 60, 3 * i60, 0},
      // 50 ms of work from slot 3 ends past slots 4, 5 and 6: the wait ends on slot 7.
      {"a late frame skips the slots it missed", 50ms, 0, 60, 7 * i60, 3},
      {"a wake exactly on a slot moves to the next", i60, 0, 60, 9 * i60, 1},
      // A paused stream sleeps 100 ms; its next slot is one interval after it wakes.
      {"after a rest, one interval on", 0ns, 100, 60, 9 * i60 + 100ms + i60, 0},
      // The slot already set keeps its time; the ones after it are 30 fps apart.
      {"a new frame rate spaces the slots after the next", 0ns, 0, 30, 9 * i60 + 100ms + 2 * i60, 0},
      {"then at its own interval", 0ns, 0, 30, 9 * i60 + 100ms + 2 * i60 + i30, 0},
      // Woken 10 ms late: still this slot's time.
      {"a slightly late wake keeps its slot", 0ns, 0, 30, 9 * i60 + 100ms + 2 * i60 + 2 * i30 + 10ms, 0, 10ms},
      // Woken 70 ms late: its slot and the two after it have passed; the wait goes on to the next.
      {"a wake past whole slots lets them pass", 0ns, 0, 30, 9 * i60 + 100ms + 2 * i60 + 6 * i30, 3, 70ms},
  };
  testkit::ManualClock clock{testkit::ManualClock::Sleeps::run};
  std::chrono::nanoseconds late{0};
  clock.on_sleep = [&](testkit::ManualClock::duration length, std::size_t) {
    if (late.count() != 0) clock.advance(length + std::exchange(late, std::chrono::nanoseconds{0}));
    return true;
  };
  FramePacer pacer(clock, 60);
  auto start = clock.now();
  pacer.start(start);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clock.advance(step.work);
    pacer.set_frame_rate(step.fps);
    if (step.rest_ms != 0) pacer.rest(std::chrono::milliseconds(step.rest_ms));
    late = step.late;
    EXPECT_EQ(pacer.wait_for_slot(), step.missed);
    EXPECT_EQ(clock.now() - start, step.wake);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
