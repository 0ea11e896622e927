// The injector's verbs, its touch table and pen state, and what a producer still holds.
#include "stream-input/injector.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <map>
#include <mutex>
#include <string>

#include "stream-input/held_input.h"

namespace larkspool::stream_input {
namespace {

using namespace platform;

// Records what the injector hands the system, the X verbs as text.
struct Sink {
  // The fakes take it around their access to the sink; the tests read and change the fields
  // directly between injections.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<std::vector<TouchFinger>> touches;
  std::vector<PenSample> pens;
  // While set, the pen fake answers false and records nothing, which is how a test plays a device
  // that rejects a sample.
  bool refuse_pen = false;
  // The last pixel here is 1919,1079. calls_for puts a smaller screen in its place.
  ScreenArea screen{0, 0, 1920, 1080};
  // The XKB key names the server has, with the keycodes an evdev keymap gives them.
  std::map<std::string, std::uint8_t, std::less<>> keycodes{
      {"AC01", 38}, {"AC12", 51},  {"BKSL", 51}, {"DELE", 119}, {"KPDL", 91},
      {"LCTL", 37}, {"RCTL", 105}, {"RTRN", 36}, {"FK12", 96},
  };
};

std::string down_up(bool down) { return down ? "down" : "up"; }

// Turns each verb into one line of text, so a test can compare a whole sequence, order included,
// with a list of strings. Questions such as the keycode lookup and the screen leave no line, so
// they do not disturb the expected lists.
class RecordingInput final : public Input {
 public:
  explicit RecordingInput(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  bool move_to(std::int32_t x, std::int32_t y) override { return call(fmt::format("move to {},{}", x, y)); }
  bool move_by(std::int32_t dx, std::int32_t dy) override { return call(fmt::format("move by {},{}", dx, dy)); }
  bool button(unsigned int number, bool down) override {
    return call(fmt::format("button {} {}", number, down_up(down)));
  }
  bool scroll(std::int32_t vertical, std::int32_t horizontal) override {
    return call(fmt::format("scroll {},{}", vertical, horizontal));
  }
  std::uint8_t keycode_named(std::string_view name) override {
    std::lock_guard lock(sink_->mutex);
    auto it = sink_->keycodes.find(name);
    // X keycodes start at 8, so 0 can stand for a name the server does not have.
    return it == sink_->keycodes.end() ? 0 : it->second;
  }
  bool key(std::uint8_t keycode, bool down) override { return call(fmt::format("key {} {}", keycode, down_up(down))); }
  bool keysym(std::uint32_t keysym, bool down) override {
    return call(fmt::format("keysym {:#x} {}", keysym, down_up(down)));
  }
  bool text(std::u32string_view characters) override {
    std::string text = "text";
    // At least four hex digits, more when needed: 0xE9 becomes U+00E9 and 0x1F600 stays U+1F600.
    // All characters of one call share a line, so the text also shows how many calls were made.
    for (char32_t c : characters) text += fmt::format(" U+{:04X}", std::uint32_t(c));
    return call(text);
  }
  ScreenArea screen() override {
    std::lock_guard lock(sink_->mutex);
    return sink_->screen;
  }
  bool ibeam_cursor_showing() override { return false; }
  bool install_cursor(std::span<const std::uint8_t>, std::uint32_t, SystemCursor) override { return false; }
  void restore_system_cursors() override {}
  std::uint32_t cursor_size() override { return 32; }

 private:
  bool call(std::string text) {
    std::lock_guard lock(sink_->mutex);
    sink_->calls.push_back(std::move(text));
    // Success whatever the verb, so these tests do not reach what the injector does when a verb
    // fails.
    return true;
  }

  std::shared_ptr<Sink> sink_;
};

class RecordingTouch final : public TouchDevice {
 public:
  explicit RecordingTouch(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  bool inject(std::span<const TouchFinger> fingers) override {
    std::lock_guard lock(sink_->mutex);
    // The span only borrows the fingers, so the frame is copied. One call is one entry, which lets
    // the tests count frames.
    sink_->touches.emplace_back(fingers.begin(), fingers.end());
    return true;
  }

 private:
  std::shared_ptr<Sink> sink_;
};

class RecordingPen final : public PenDevice {
 public:
  explicit RecordingPen(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  bool inject(const PenSample& sample) override {
    std::lock_guard lock(sink_->mutex);
    // The refusal comes before the recording: the size of pens counts accepted samples only.
    if (sink_->refuse_pen) return false;
    sink_->pens.push_back(sample);
    return true;
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Facilities that record what reaches them, all into one sink.
InjectionBackends recording_backends(const std::shared_ptr<Sink>& sink) {
  // Each opener holds its own share of the sink, and so does the device it makes, so the sink
  // lives as long as anything that can still write to it. The touch and pen openers ignore their
  // arguments; the area a test sees comes from the sink's screen.
  InjectionBackends backends;
  backends.open_input = [sink] { return core::Result<std::unique_ptr<Input>>(std::make_unique<RecordingInput>(sink)); };
  backends.open_touch = [sink](std::uint32_t, ScreenArea) {
    return core::Result<std::unique_ptr<TouchDevice>>(std::make_unique<RecordingTouch>(sink));
  };
  backends.open_pen = [sink](ScreenArea) {
    return core::Result<std::unique_ptr<PenDevice>>(std::make_unique<RecordingPen>(sink));
  };
  return backends;
}

// The verbs the events become on a fresh injector over that screen.
std::vector<std::string> calls_for(const std::vector<stream_contract::InputEvent>& events,
                                   ScreenArea screen = {0, 0, 640, 480}) {
  auto sink = std::make_shared<Sink>();
  sink->screen = screen;
  // A new injector for each list of events, so a wheel remainder from one case cannot leak into
  // the next.
  InputInjector injector(recording_backends(sink));
  for (const auto& event : events) injector.inject(event);
  // The copy is made before the injector is destroyed, so nothing its destructor might send can
  // appear in the result.
  return sink->calls;
}

// An area covers left to left + width - 1, so 640 pixels from 0 end at 639, and an area starting
// at 100 turns 99 into 100. The largest 32-bit x must also end at 639, which a sum that wrapped
// round would miss.
TEST(InjectorVerbs, AbsolutePixelsStayOnTheScreen) {
  struct Case {
    const char* name;
    ScreenArea screen;
    std::int32_t x, want;
  };
  const Case cases[] = {
      {"right edge", {0, 0, 640, 480}, 639, 639},
      {"beyond the right edge", {0, 0, 640, 480}, 5000, 639},
      {"left edge", {0, 0, 640, 480}, 0, 0},
      {"left of an area whose corner is not at 0", {100, 0, 640, 480}, 99, 100},
      {"middle", {0, 0, 640, 480}, 320, 320},
      {"one pixel wide", {0, 0, 1, 480}, 0, 0},
      {"one pixel wide, beyond", {0, 0, 1, 480}, 7, 0},
      {"far beyond, no overflow", {0, 0, 640, 480}, std::numeric_limits<std::int32_t>::max(), 639},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // y is -5 in all cases, above the screen, so the expected y is the area's top.
    EXPECT_EQ(calls_for({stream_contract::absolute_pixels_event(c.x, -5)}, c.screen),
              (std::vector<std::string>{fmt::format("move to {},{}", c.want, c.screen.top)}));
  }
}

// The scaled range 0 to 65535 spans the screen: its end must give 639, not 640, and 12 of it is
// under a tenth of a pixel on 480 rows, so 0. Buttons count left, right, middle, while X numbers
// them 1, 3, 2; X keeps 4 to 7 for the wheels, so the extra buttons are 8 and 9. A wheel notch is
// 120 units.
TEST(InjectorVerbs, EachKind) {
  struct Case {
    const char* name;
    stream_contract::InputEvent event;
    // Empty when the event must be dropped without a verb, as for a surrogate half or an unknown
    // key code.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"relative move", stream_contract::relative_move_event(-3, 7), {"move by -3,7"}},
      {"scaled absolute: the far edge is the last pixel",
       stream_contract::absolute_scaled_event(65535, 12),
       {"move to 639,0"}},
      {"scaled absolute: the middle", stream_contract::absolute_scaled_event(32768, 32768), {"move to 320,240"}},
      {"left down", stream_contract::mouse_button_event(0, true), {"button 1 down"}},
      {"right up", stream_contract::mouse_button_event(1, false), {"button 3 up"}},
      {"middle down", stream_contract::mouse_button_event(2, true), {"button 2 down"}},
      {"first extra is back", stream_contract::mouse_button_event(3, true), {"button 8 down"}},
      {"second extra up is forward", stream_contract::mouse_button_event(4, false), {"button 9 up"}},
      {"button 5 is none", stream_contract::mouse_button_event(5, true), {}},
      {"wheel both zero", stream_contract::wheel_event(0, 0), {}},
      {"wheel both set, one verb", stream_contract::wheel_event(-120, 240), {"scroll -1,2"}},
      {"delete by its place", stream_contract::key_event(0x2E, true), {"key 119 down"}},
      {"return up", stream_contract::key_event(0x0D, false), {"key 36 up"}},
      {"right control", stream_contract::key_event(0xA3, true), {"key 105 down"}},
      {"A", stream_contract::key_event(0x41, true), {"key 38 down"}},
      {"no place on the keyboard: the keysym", stream_contract::key_event(0xAF, true), {"keysym 0x1008ff13 down"}},
      {"F24 by its keysym", stream_contract::key_event(0x87, false), {"keysym 0xffd5 up"}},
      {"a code X has no key for", stream_contract::key_event(0x07, true), {}},
      {"a code past the table", stream_contract::key_event(0x1FF, true), {}},
      {"é", stream_contract::character_event(0xE9), {"text U+00E9"}},
      {"U+1F600 is one character", stream_contract::character_event(0x1F600), {"text U+1F600"}},
      {"a surrogate half alone is no character", stream_contract::character_event(0xD83D), {}},
      {"past the last plane is no character", stream_contract::character_event(0x110000), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calls_for({c.event}), c.want);
  }
}

// A key the server lacks goes to its twin; with neither, nothing is pressed.
TEST(InjectorVerbs, KeysTheServerLacksFallToTheirTwin) {
  auto sink = std::make_shared<Sink>();
  // Without DELE, delete must use KPDL, keycode 91; without BKSL, backslash must use AC12, keycode
  // 51.
  sink->keycodes.erase("DELE");
  sink->keycodes.erase("BKSL");
  InputInjector injector(recording_backends(sink));
  injector.inject(stream_contract::key_event(0x2E, true));  // delete: the keypad's
  injector.inject(stream_contract::key_event(0xDC, true));  // backslash: the key beside return
  // Erased after the injector is already in use: the test counts on the names not having been read
  // when it was made. With both control keys gone the last event adds no call, not even a keysym,
  // unlike a key that has no place on the keyboard.
  sink->keycodes.erase("RCTL");
  sink->keycodes.erase("LCTL");
  injector.inject(stream_contract::key_event(0xA3, true));
  EXPECT_EQ(sink->calls, (std::vector<std::string>{"key 91 down", "key 51 down"}));
}

// Parts of a notch add up across events, each wheel on its own, until a whole notch clicks.
TEST(InjectorVerbs, WheelPartsWaitForTheRest) {
  // -60 and -60 make -120, one notch, so the first event is silent and the second scrolls.
  EXPECT_EQ(calls_for({stream_contract::wheel_event(0, -60), stream_contract::wheel_event(0, -60)}),
            (std::vector<std::string>{"scroll 0,-1"}));
  // Opposite halves cancel: 60 - 60 leaves 0, and no notch is reached.
  EXPECT_EQ(calls_for({stream_contract::wheel_event(60, 0), stream_contract::wheel_event(-60, 0)}),
            std::vector<std::string>{});
  // 200 gives one notch and leaves 80, while 60 across waits. Then 80 + 40 and 60 + 60 are both
  // 120, so the second event scrolls both wheels in one verb. The remainders are now 0, and -119
  // is one short of a notch.
  EXPECT_EQ(calls_for({stream_contract::wheel_event(200, 60), stream_contract::wheel_event(40, 60),
                       stream_contract::wheel_event(-119, 0)}),
            (std::vector<std::string>{"scroll 1,0", "scroll 1,1"}));
}

// What a finger gives reaches the touch screen in its units; what it does not give stays unsaid.
TEST(InjectorVerbs, TouchValuesAsTheFingerGivesThem) {
  auto sink = std::make_shared<Sink>();
  InputInjector injector(recording_backends(sink));
  stream_contract::TouchFields t;
  t.phase = pointer_action::down;
  t.x = 30;
  t.y = 40;
  t.pressure = 2000;
  t.rotation = 400;
  t.area_major = 20;
  t.area_minor = 8;
  injector.inject(stream_contract::touch_event(t));
  // The same record is used again, so pointer id and place stay as they were and the move finds
  // the finger that landed.
  t.phase = pointer_action::move;
  // For a finger, pressure 0, rotation 0xFFFF and an area of 0 mean not given, and they must
  // arrive as nullopt, not as zeros.
  t.pressure = 0;
  t.rotation = 0xFFFF;
  t.area_major = t.area_minor = 0;
  injector.inject(stream_contract::touch_event(t));
  // Stops the test here if a frame is missing, since the entries are indexed below.
  ASSERT_EQ(sink->touches.size(), 2u);
  // Pressure 2000 arrives as 1024, rotation 400 as 40, a full turn less, and the contact size
  // takes the minor axis first.
  TouchFinger landing{0, FingerPhase::Lands, 30, 40, 1024, ContactSize{8, 20}, 40};
  TouchFinger moving{0, FingerPhase::Moves, 30, 40, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(sink->touches[0], std::vector<TouchFinger>{landing});
  EXPECT_EQ(sink->touches[1], std::vector<TouchFinger>{moving});
}

class Injector : public ::testing::Test {
 protected:
  static stream_contract::InputEvent touch(std::uint8_t action, std::int32_t id, std::int32_t x = 0,
                                           std::int32_t y = 0) {
    stream_contract::TouchFields t;
    t.phase = action;
    t.pointer_id = static_cast<std::uint32_t>(id);
    t.x = x;
    t.y = y;
    return stream_contract::touch_event(t);
  }

  static stream_contract::InputEvent pen(std::uint8_t action, std::uint8_t buttons = 0, std::int32_t x = 0,
                                         std::int32_t y = 0) {
    stream_contract::PenFields p;
    p.phase = action;
    p.buttons = buttons;
    // 255 and 0xFFFF are a tilt and a rotation the pen does not give; a sample made from them is
    // expected to keep PenSample's defaults.
    p.tilt = 255;
    p.rotation = 0xFFFF;
    p.x = x;
    p.y = y;
    return stream_contract::pen_event(p);
  }

  // Must stay declared before injector_, whose initializer passes it on: members are initialized
  // in order of declaration.
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  InputInjector injector_{recording_backends(sink_)};
};

// Each event is one verb, so what one event does reaches the server at once (one flush).
TEST_F(Injector, KeysAndPointerGoOutAsOneVerbEach) {
  injector_.inject(stream_contract::character_event(0x1F600));
  // The far corner of the sink's default screen, so it passes through unchanged.
  injector_.inject(stream_contract::absolute_pixels_event(1919, 1079));
  injector_.inject(stream_contract::wheel_event(0, 0));
  EXPECT_EQ(sink_->calls, (std::vector<std::string>{"text U+1F600", "move to 1919,1079"}));
}

TEST_F(Injector, TouchFramesFollowTheTable) {
  injector_.inject(touch(pointer_action::down, 7, 10, 10));
  injector_.inject(touch(pointer_action::down, 9, 50, 50));
  injector_.inject(touch(pointer_action::move, 7, 20, 30));
  ASSERT_EQ(sink_->touches.size(), 3u);
  const auto& third = sink_->touches[2];
  // A frame carries all fingers that are down, not just the one that moved, so 9 is in it as an
  // update at its old place.
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].slot, 0u);
  EXPECT_EQ(third[0].phase, FingerPhase::Moves);
  EXPECT_EQ(third[0].x, 20);
  EXPECT_EQ(third[0].y, 30);
  EXPECT_EQ(third[1].slot, 1u);
  EXPECT_EQ(third[1].phase, FingerPhase::Moves);

  // Up of 7: sent as up beside 9's update, and its slot is free for the next finger.
  injector_.inject(touch(pointer_action::up, 7, 20, 30));
  const auto& fourth = sink_->touches[3];
  ASSERT_EQ(fourth.size(), 2u);
  EXPECT_EQ(fourth[0].phase, FingerPhase::Lifts);
  EXPECT_EQ(fourth[1].phase, FingerPhase::Moves);
  injector_.inject(touch(pointer_action::down, 11, 1, 1));
  // Place in the frame and slot are different things: 9 now comes first with slot 1, and 11
  // follows it with slot 0, which 7 gave up.
  EXPECT_EQ(sink_->touches[4][1].slot, 0u);
  EXPECT_EQ(sink_->touches[4][1].phase, FingerPhase::Lands);

  // A second down for a known id is an update; a move for an unknown id is dropped.
  injector_.inject(touch(pointer_action::down, 11, 2, 2));
  EXPECT_EQ(sink_->touches[5][1].phase, FingerPhase::Moves);
  // Taken before the unknown move and used again below: the dropped move must leave the count as
  // it is, and the release must add exactly one frame for both fingers.
  auto frames = sink_->touches.size();
  injector_.inject(touch(pointer_action::move, 99));
  EXPECT_EQ(sink_->touches.size(), frames);

  // The end of the session lifts every finger at once, cancelled.
  injector_.release_all_contacts();
  ASSERT_EQ(sink_->touches.size(), frames + 1);
  for (const auto& finger : sink_->touches.back()) EXPECT_EQ(finger.phase, FingerPhase::Cancelled);
  // The table is empty by now, so a second release has no finger to cancel and sends no frame.
  injector_.release_all_contacts();
  EXPECT_EQ(sink_->touches.size(), frames + 1);
}

TEST_F(Injector, AnEleventhFingerIsDropped) {
  for (int id = 0; id < 10; ++id) injector_.inject(touch(pointer_action::down, id));
  injector_.inject(touch(pointer_action::down, 10));
  // Ten landings made ten frames and the eleventh made none; the last frame still holds the first
  // ten fingers, so none was pushed out for the new one.
  EXPECT_EQ(sink_->touches.size(), 10u);
  EXPECT_EQ(sink_->touches.back().size(), 10u);
}

TEST_F(Injector, PenButtonsOnlyKeepsRangeAndContact) {
  injector_.inject(pen(pointer_action::down, 0, 5, 6));
  injector_.inject(pen(pointer_action::buttons_only, 1, 5, 6));
  ASSERT_EQ(sink_->pens.size(), 2u);
  PenSample want;
  // In range and touching come from the earlier down; only the stylus button is new, from buttons
  // value 1.
  want.in_range = want.touching = want.stylus = true;
  want.x = 5;
  want.y = 6;
  EXPECT_EQ(sink_->pens[1], want);

  // The end of the session takes the pen out of range at its last place, once.
  injector_.release_all_contacts();
  ASSERT_EQ(sink_->pens.size(), 3u);
  EXPECT_FALSE(sink_->pens[2].in_range);
  EXPECT_FALSE(sink_->pens[2].touching);
  EXPECT_FALSE(sink_->pens[2].stylus);
  EXPECT_EQ(sink_->pens[2].x, 5);
  // The pen is already out of range, so there is nothing left to take out.
  injector_.release_all_contacts();
  EXPECT_EQ(sink_->pens.size(), 3u);
}

TEST_F(Injector, PenTiltAndARefusedSample) {
  stream_contract::PenFields p;
  p.phase = pointer_action::move;
  p.tilt = 45;
  p.rotation = 90;
  p.pressure = 2000;
  injector_.inject(stream_contract::pen_event(p));
  ASSERT_EQ(sink_->pens.size(), 1u);
  // With rotation 90 the whole tilt of 45 falls on the x axis and none on y.
  EXPECT_EQ(sink_->pens[0].tilt_x, 45);
  EXPECT_EQ(sink_->pens[0].tilt_y, 0);
  EXPECT_EQ(sink_->pens[0].pressure, std::optional<std::uint32_t>(1024));

  // A refused leave keeps the pen in range, so the end of the session still takes it out.
  sink_->refuse_pen = true;
  // Refused, so pens stays at one sample. Had the injector forgotten the pen at this point, the
  // release below would send nothing and the size would not reach 2.
  injector_.inject(pen(pointer_action::leave));
  sink_->refuse_pen = false;
  injector_.release_all_contacts();
  ASSERT_EQ(sink_->pens.size(), 2u);
  EXPECT_FALSE(sink_->pens[1].in_range || sink_->pens[1].touching);
}

TEST(HeldInput, ReleasesWhatIsStillDown) {
  HeldInput held;
  held.note(stream_contract::key_event(0x41, true));
  held.note(stream_contract::key_event(0x10, true));
  held.note(stream_contract::key_event(0x10, false));
  held.note(stream_contract::mouse_button_event(0, true));
  held.note(stream_contract::mouse_button_event(4, true));
  held.note(stream_contract::mouse_button_event(4, false));
  auto releases = held.take_releases();
  // Key 0x10 and button 4 were released by the producer itself, so only 0x41 and button 0 remain,
  // the key before the button.
  EXPECT_EQ(releases, (std::vector<stream_contract::InputEvent>{stream_contract::key_event(0x41, false),
                                                                stream_contract::mouse_button_event(0, false)}));
  EXPECT_TRUE(held.empty());
  // Taking the releases also clears what was held, so a second call cannot release the same key
  // twice.
  EXPECT_TRUE(held.take_releases().empty());
}

}  // namespace
}  // namespace larkspool::stream_input
