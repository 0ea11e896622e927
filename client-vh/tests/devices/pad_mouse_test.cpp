// The pad-as-mouse tick on an injected clock, its images, and its clock's log lines.
#include "client-vh/devices/pad_mouse.h"

#include <gtest/gtest.h>

#include <mutex>

#include "client-vh/attachment/phone_devices.h"
#include "client-vh/tests/devices/devices_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"

namespace larkspool::client_vh {
namespace {

using namespace std::chrono_literals;
using stream_contract::InputEvent;
using Clock = std::chrono::steady_clock;

// What the pad mouse did through its hooks. The tick tests run on one thread and read the fields
// directly; under the clock the hooks can run on another thread, so the hooks take the mutex, and
// so does the clock test before its last checks.
struct Recorded {
  std::mutex mutex;
  std::vector<InputEvent> events;
  std::vector<platform::SystemCursor> installed;
  int restores = 0;
  // Makes install_cursor answer false before it notes anything, so installed holds accepted images
  // alone.
  bool refuse_cursor = false;
};

// Each recording hook keeps its own shared_ptr to the record, so the record lives as long as the
// hooks do, whichever side lets go first.
PadMouseHooks recording(std::shared_ptr<Recorded> r) {
  PadMouseHooks hooks;
  hooks.inject = [r](const InputEvent& e) {
    std::lock_guard lock(r->mutex);
    r->events.push_back(e);
  };
  hooks.install_cursor = [r](std::span<const std::uint8_t>, std::uint32_t, platform::SystemCursor which) {
    std::lock_guard lock(r->mutex);
    if (r->refuse_cursor) return false;
    r->installed.push_back(which);
    return true;
  };
  hooks.restore_cursors = [r] {
    std::lock_guard lock(r->mutex);
    ++r->restores;
  };
  hooks.cursor_size = [] { return 32u; };
  // Answering yes here is what leads a left click to the keyboard.show=1 note in the clock test.
  hooks.ibeam_cursor_showing = [] { return true; };
  return hooks;
}

// Drives pad_mouse_tick directly: state_ carries over from tick to tick and now_ moves only when a
// test ticks, so durations are exact counts of ticks and nothing sleeps.
class PadMouseTick : public ::testing::Test {
 protected:
  TickResult tick(const PadSnapshot& snapshot) {
    // Time moves before the call, so the first tick already falls one period after the starting
    // hour.
    now_ += pad_mouse_tick_period;
    return pad_mouse_tick(state_, snapshot, now_, hooks_, log_.log());
  }
  // One tick with share down and one with it up: the mode has to stay on after the button is let
  // go. The assertion leaves only this helper when it fails; the calling test runs on.
  void switch_on() {
    tick(PadSnapshot{.share = 1});
    tick(PadSnapshot{});
    ASSERT_TRUE(state_.mode);
  }
  // Pixels moved over `ticks` ticks with the stick held.
  std::pair<std::int64_t, std::int64_t> moved(const PadSnapshot& snapshot, int ticks,
                                              std::vector<std::int32_t>* steps = nullptr) {
    std::int64_t x = 0, y = 0;
    for (int i = 0; i < ticks; ++i) {
      for (const auto& e : tick(snapshot).events) {
        // Other kinds of event are passed over, since the offsets below hold for a relative move:
        // x at byte 4, y at byte 8. Only the x part goes into steps.
        if (e.kind() != InputEvent::RelativeMove) continue;
        x += e.i32(4);
        y += e.i32(8);
        if (steps != nullptr) steps->push_back(e.i32(4));
      }
    }
    return {x, y};
  }

  testkit::CapturedLog log_;
  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  PadMouseHooks hooks_ = recording(recorded_);
  PadMouseState state_;
  Clock::time_point now_{1h};
};

TEST_F(PadMouseTick, RightStickMovesThePointer) {
  switch_on();
  struct Case {
    const char* name;
    std::int16_t x, y;
    std::int64_t want_x, want_y;
  };
  // At full deflection a tick moves 14 pixels, so 125 ticks give 1750; stick up is positive but
  // screen y falls. The dead zone reaches 0.12 of 32767, about 3932. The diagonal 2780, -2780 has
  // a length of about 3931.5, so it lies just inside as well.
  const Case cases[] = {
      {"full right", 32767, 0, 14 * 125, 0},
      {"full up", 0, 32767, 0, -14 * 125},
      {"dead zone", 3932, 0, 0, 0},
      {"dead zone, diagonal", 2780, -2780, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(moved(PadSnapshot{.right_x = c.x, .right_y = c.y}, 125),
              (std::pair<std::int64_t, std::int64_t>{c.want_x, c.want_y}));
  }
  // Half deflection: s = 0.38 / 0.88, about 2.6 pixels a tick, as 2 or 3 by the remainder.
  std::vector<std::int32_t> steps;
  // The expected distance fits a squared curve: 14 × (0.38 / 0.88)² is about 2.61 pixels a tick,
  // 261 over 100 ticks. Events carry whole pixels, so the fraction has to be kept between ticks;
  // were it cut off, each step would be 2 and the sum 200. The tolerance of 1 leaves room for what
  // is still held back at the end.
  auto half = moved(PadSnapshot{.right_x = 16384}, 100, &steps);
  EXPECT_NEAR(static_cast<double>(half.first), 261, 1);
  for (auto step : steps) EXPECT_TRUE(step == 2 || step == 3) << step;
}

TEST_F(PadMouseTick, LeftStickScrollsFifteenNotchesASecond) {
  switch_on();
  std::vector<int> wheel_ticks;
  // Fifteen notches a second is one every 8.33 ticks, hence gaps of 8 or 9. In 130 ticks 15.6
  // notches build up and 15 come out; if the first came at once instead of after a full interval,
  // there would be 16.
  for (int i = 0; i < 130; ++i) {  // a second and a little
    for (const auto& e : tick(PadSnapshot{.left_y = 32767}).events) {
      ASSERT_EQ(e.kind(), InputEvent::Wheel);
      EXPECT_EQ(e.i16(2), 120);
      EXPECT_EQ(e.i16(4), 0);
      wheel_ticks.push_back(i);
    }
  }
  EXPECT_EQ(wheel_ticks.size(), 15u);
  for (std::size_t i = 1; i < wheel_ticks.size(); ++i) {
    int gap = wheel_ticks[i] - wheel_ticks[i - 1];
    EXPECT_TRUE(gap == 8 || gap == 9) << gap;
  }
}

TEST_F(PadMouseTick, ButtonsAndTheirReleases) {
  // With the mode off, nothing is injected.
  tick(PadSnapshot{.buttons = gip_button::x, .right_x = 32767});
  EXPECT_TRUE(recorded_->events.empty());
  tick(PadSnapshot{});
  switch_on();

  // Five buttons going down in one tick give five presses ordered by mouse button index, 0 to 4. X
  // is index 0, the left button, as its lone release further down shows.
  auto pressed = tick(PadSnapshot{.buttons = gip_button::x | gip_button::b | gip_button::right_stick |
                                             gip_button::left_shoulder | gip_button::right_shoulder});
  EXPECT_TRUE(pressed.left_pressed);
  std::vector<InputEvent> want;
  for (std::uint8_t i = 0; i < 5; ++i) want.push_back(stream_contract::mouse_button_event(i, true));
  EXPECT_EQ(pressed.events, want);

  // The left stick's click lifts every button.
  auto clicked = tick(PadSnapshot{.buttons = gip_button::x | gip_button::left_stick});
  want.clear();
  for (std::uint8_t i = 0; i < 5; ++i) want.push_back(stream_contract::mouse_button_event(i, false));
  EXPECT_EQ(clicked.events, want);

  // Switching off while X is held releases the left button.
  tick(PadSnapshot{.buttons = gip_button::x});
  auto off = tick(PadSnapshot{.buttons = gip_button::x, .share = 1});
  EXPECT_EQ(off.events, std::vector<InputEvent>{stream_contract::mouse_button_event(0, false)});
  EXPECT_FALSE(off.mode_on);
  EXPECT_EQ(off.cursor, CursorChange::ToSystem);
}

TEST_F(PadMouseTick, HoldingTheLeftStickThreeWholeSecondsSwitchesOnce) {
  PadSnapshot held{.buttons = gip_button::left_stick};
  int switches = 0;
  // The first tick marks the press at time zero, so tick n falls at (n - 1) × 8 ms: the 375th at
  // 2992 ms and the 376th at 3000 ms, the first to reach the limit.
  for (int i = 0; i < 375; ++i) switches += tick(held).cursor != CursorChange::None;  // to 2.992 s
  EXPECT_EQ(switches, 0);
  switches += tick(held).cursor != CursorChange::None;  // 3.000 s
  EXPECT_EQ(switches, 1);
  // Four more seconds of holding, longer than the gesture itself: a count that started over
  // without a release would switch the mode back off.
  for (int i = 0; i < 500; ++i) switches += tick(held).cursor != CursorChange::None;
  EXPECT_EQ(switches, 1);
  EXPECT_TRUE(state_.mode);
  // A clock reading earlier than the press counts as not yet.
  tick(PadSnapshot{});
  state_.gesture_started_at = now_ + 1h;
  EXPECT_EQ(pad_mouse_tick(state_, held, now_, hooks_, log_.log()).cursor, CursorChange::None);
}

TEST_F(PadMouseTick, CursorImagesFollowTheMode) {
  switch_on();
  EXPECT_EQ(recorded_->installed,
            (std::vector<platform::SystemCursor>{platform::SystemCursor::Normal, platform::SystemCursor::IBeam}));
  EXPECT_EQ(state_.cursor, PadCursor::Replaced);
  tick(PadSnapshot{.share = 1});
  EXPECT_EQ(recorded_->restores, 1);
  EXPECT_EQ(state_.cursor, PadCursor::System);

  // A refused circle leaves the system's pointer and says so once; the mode works all the same.
  recorded_->refuse_cursor = true;
  log_.clear();
  tick(PadSnapshot{});
  tick(PadSnapshot{.share = 1});
  EXPECT_TRUE(state_.mode);
  EXPECT_EQ(state_.cursor, PadCursor::System);
  EXPECT_TRUE(log_.contains("no ha dejado cambiar el puntero al círculo amarillo; el modo funciona igual"));
  // A single tick at full deflection already moves the whole 14 pixels; there is no run-up.
  EXPECT_EQ(moved(PadSnapshot{.right_x = 32767}, 1).first, 14);

  pad_mouse_finish(state_, hooks_);
  EXPECT_FALSE(state_.mode);
  // The count is still the one from switching off earlier: finishing with the cursor at System
  // must not call restore.
  EXPECT_EQ(recorded_->restores, 1);  // nothing was replaced this time
}

TEST(PadMouseImages, CircleAndBar) {
  auto circle = pad_mouse_circle_image(32);
  // Reads rows of 32 pixels, four bytes each, stored as blue, green, red, alpha; it fits only
  // images made at size 32.
  auto pixel = [&](const std::vector<std::uint8_t>& image, int x, int y) {
    const auto* p = &image[(std::size_t(y) * 32 + x) * 4];
    return std::array<int, 4>{p[2], p[1], p[0], p[3]};  // red, green, blue, alpha
  };
  EXPECT_EQ(pixel(circle, 16, 16), (std::array<int, 4>{215, 227, 68, 255}));  // light inside
  EXPECT_EQ(pixel(circle, 0, 0)[3], 0);                                       // transparent corner
  EXPECT_EQ(pixel(circle, 16, 25), (std::array<int, 4>{16, 16, 16, 255}));    // dark rim
  auto bar = pad_mouse_bar_image(32);
  EXPECT_EQ(pixel(bar, 15, 16), (std::array<int, 4>{215, 227, 68, 255}));
  EXPECT_EQ(pixel(bar, 14, 16), (std::array<int, 4>{16, 16, 16, 255}));  // its outer column
  EXPECT_EQ(pixel(bar, 10, 16)[3], 0);
}

// The clock on a tick the test hands out: its log lines, and the mode told to the phone.
TEST(PadMouseClockLines, GestureAndModeLines) {
  testkit::CapturedLog log_;
  // The ticks wait for the test; the pause after a click passes at once.
  testkit::ManualClock ticks;
  // The two waits are told apart by length alone: a sleep of one tick period is held until the
  // test steps it, and any other returns at once.
  ticks.on_sleep = [](testkit::ManualClock::duration d, std::size_t) { return d != pad_mouse_tick_period; };
  auto recorded = std::make_shared<Recorded>();
  PadMouseClockOptions options;
  options.clock = &ticks;
  options.hooks = recording(recorded);
  auto shared = std::make_shared<PadMouseShared>();
  auto context = test_bridge_context(false, log_.log());
  auto [notes_tx, notes_rx] = core::mpsc_channel<PhoneNotesItem>();
  // The sender is in place before the clock starts, so the notes it sends can be read from
  // notes_rx.
  context.phone_notes->set(notes_tx);
  auto clock = start_pad_mouse_clock(shared, DeviceParts(context), options);
  // Declared after clock, so destroyed before it: when an assertion leaves the test early, a
  // thread held in a sleep is let go before the clock is torn down. On the normal path
  // release_threads runs twice.
  struct Stop {
    testkit::ManualClock& ticks;
    ~Stop() { ticks.release_threads(); }
  } stop{ticks};
  // Running once its first tick waits on the clock.
  ASSERT_TRUE(testkit::eventually([&] { return !ticks.sleeps().empty(); }));
  EXPECT_TRUE(log_.contains("mando como ratón: reloj en marcha (125 latidos por segundo; el gesto son 3 s)"));

  store_pad_state(*shared, PadSnapshot{.buttons = gip_button::left_stick});
  // The press is seen on the first of these ticks and the release on the one stepped after them,
  // 150 periods of 8 ms later, which gives the 1.2 s in the log line.
  ASSERT_TRUE(ticks.step_thread(150));  // 1.2 s
  store_pad_state(*shared, PadSnapshot{});
  ASSERT_TRUE(ticks.step_thread());
  EXPECT_TRUE(log_.contains("mando como ratón: stick izquierdo pulsado; contando 3 s…"));
  EXPECT_TRUE(log_.contains("mando como ratón: se soltó a los 1.2 s (hacen falta 3)"));
  EXPECT_FALSE(shared->mode_on.load());

  store_pad_state(*shared, PadSnapshot{.share = 1});
  ASSERT_TRUE(ticks.step_thread());
  EXPECT_TRUE(shared->mode_on.load());
  EXPECT_TRUE(log_.contains("mando como ratón: ACTIVADO; el juego ve el mando en reposo"));
  // try_recv does not wait, so the note must already be queued when step_thread returns.
  auto note = notes_rx.try_recv();
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<UiStateText>(*note).text, "pad.mouse=1");

  // A left click asks, 60 ms later, whether the text cursor shows.
  store_pad_state(*shared, PadSnapshot{.buttons = gip_button::x});
  ASSERT_TRUE(ticks.step_thread());
  note = notes_rx.try_recv();
  ASSERT_TRUE(note);
  // Only the start is compared, as the sequence number is not fixed by this test.
  EXPECT_TRUE(std::get<UiStateText>(*note).text.starts_with("keyboard.show=1;keyboard.seq="));

  // The thread has to be let out of its held sleep before the clock is reset. X is still down in
  // the stored snapshot, so stopping has a left button to release and replaced cursors to restore.
  ticks.release_threads();
  clock.reset();
  EXPECT_FALSE(shared->mode_on.load());
  EXPECT_TRUE(log_.contains("mando como ratón: reloj parado (fin de la conexión)"));
  std::lock_guard lock(recorded->mutex);
  EXPECT_EQ(recorded->events.back(), stream_contract::mouse_button_event(0, false));  // the held button let go
  EXPECT_EQ(recorded->restores, 1);
}

}  // namespace
}  // namespace larkspool::client_vh
