// The kernel events of the touch screen and the pen: fingers landing, moving, lifting, cancelled
// and past the slots; the pen hovering, touching, turned to the eraser and with its buttons. Every
// event must be one the device declared, with a value inside its range.
#include "platform/input/detail/evdev_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace larkspool::platform::detail {
namespace {

// Feeds frames of finger and pen samples through touch_events and pen_events and compares the
// returned kernel events, order included, with hand-written lists. Each table case builds its own
// state object, plays its earlier frames into it, then checks the last frame, since what is sent
// depends on what that state already holds. The events are also held against the matching layout,
// so that writer and device description cannot drift apart. Most cases use this 640 by 480 area,
// whose valid positions run from 0 to 639 and from 0 to 479.
constexpr ScreenArea screen{0, 0, 640, 480};

constexpr auto landing = FingerPhase::Lands;
constexpr auto moving = FingerPhase::Moves;
constexpr auto lifting = FingerPhase::Lifts;
constexpr auto cancelled = FingerPhase::Cancelled;

EvdevEvent abs(std::uint16_t code, std::int32_t value) { return {EV_ABS, code, value}; }
EvdevEvent key(std::uint16_t code, std::int32_t value) { return {EV_KEY, code, value}; }
// Closes a frame. A frame that changes nothing is expected to be an empty list, without even this
// event.
const EvdevEvent syn{EV_SYN, SYN_REPORT, 0};

// Leaves pressure, size and heading as TouchFinger sets them by default; the table expects no
// pressure, touch size or orientation events for such a finger.
TouchFinger finger(std::uint32_t slot, FingerPhase phase, std::int32_t x, std::int32_t y) {
  TouchFinger f;
  f.slot = slot;
  f.phase = phase;
  f.x = x;
  f.y = y;
  return f;
}

// A finger 10 wide and 30 high, pressing at 700, its heading 300 degrees clockwise from up.
TouchFinger wide_finger(FingerPhase phase) {
  auto f = finger(0, phase, 100, 200);
  f.pressure = 700;
  // The longer side is the second one here, so the table can tell sorting from copying: it expects
  // major 30 and minor 10.
  f.size = ContactSize{10, 30};
  // A heading of 300 is 60 degrees short of a full turn, 300 - 360 = -60, which is the orientation
  // the table expects and lies inside the declared -90 to 90.
  f.heading = 300;
  return f;
}

// Failure text for a whole list, as (type,code,value) numbers: a finger's x of 100 reads
// (3,53,100).
std::string describe(const std::vector<EvdevEvent>& events) {
  std::string text;
  for (const auto& e : events)
    text += "(" + std::to_string(e.type) + "," + std::to_string(e.code) + "," + std::to_string(e.value) + ")";
  return text;
}

// Every event is one the layout declares, inside its range (a tracking id of -1 ends a finger).
void expect_declared(const std::vector<EvdevEvent>& events, const EvdevLayout& layout) {
  // The ASSERT macros below return from this helper only, so a bad event ends the check of its own
  // list while the calling test goes on to its next case.
  for (const auto& e : events) {
    // The frame end is neither a key nor an axis, so it is not looked up in the layout.
    if (e.type == EV_SYN) continue;
    if (e.type == EV_KEY) {
      EXPECT_NE(std::find(layout.keys.begin(), layout.keys.end(), e.code), layout.keys.end()) << "key " << e.code;
      EXPECT_TRUE(e.value == 0 || e.value == 1);
      continue;
    }
    ASSERT_EQ(e.type, EV_ABS);
    auto axis = std::find_if(layout.axes.begin(), layout.axes.end(),
                             [&](const AbsAxis& a) { return a.code == e.code; });
    // Must stop here when the axis is missing, as the range checks below read through the
    // iterator.
    ASSERT_NE(axis, layout.axes.end()) << "axis " << e.code;
    // Comes after the lookup, so the tracking id axis still has to be declared; only the range
    // check is skipped for the -1.
    if (e.code == ABS_MT_TRACKING_ID && e.value == -1) continue;
    EXPECT_GE(e.value, axis->minimum) << "axis " << e.code;
    EXPECT_LE(e.value, axis->maximum) << "axis " << e.code;
  }
}

// Events of the earlier frames are checked against the layout but not compared with a list; only
// the last frame has a wanted result. The area stands last with a default, so a case names one
// only when it differs from the usual screen.
struct TouchCase {
  const char* name;
  std::vector<std::vector<TouchFinger>> before;  // frames already written
  std::vector<TouchFinger> frame;
  std::vector<EvdevEvent> want;
  ScreenArea area = screen;
};

TEST(TouchEvents, Table) {
  // The wanted lists fix the order: slot, then that finger's changes, then the touch key and the
  // single-touch axes, then the frame end. The slot is named again in each frame that says
  // something about a finger, even if it is the same slot as before. In the case of a slot used
  // again, the finger's own position is sent afresh, but ABS_X and ABS_Y are not, because they
  // still stand at 100 and 200 from the cancelled finger. With ten slots the last is 9, so slot 10
  // gives nothing.
  const TouchCase cases[] = {
      {"a finger lands",
       {},
       {finger(0, landing, 100, 200)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TRACKING_ID, 0), abs(ABS_MT_TOOL_TYPE, MT_TOOL_FINGER),
        abs(ABS_MT_POSITION_X, 100), abs(ABS_MT_POSITION_Y, 200), key(BTN_TOUCH, 1), abs(ABS_X, 100), abs(ABS_Y, 200),
        syn}},
      {"it moves: only what changed",
       {{finger(0, landing, 100, 200)}},
       {finger(0, moving, 110, 200)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_POSITION_X, 110), abs(ABS_X, 110), syn}},
      {"re-sent where it was: nothing", {{finger(0, landing, 100, 200)}}, {finger(0, moving, 100, 200)}, {}},
      {"a second finger: the first, re-sent unchanged, says nothing; the single-touch axes stay with it",
       {{finger(0, landing, 100, 200)}},
       {finger(0, moving, 100, 200), finger(1, landing, 300, 50)},
       {abs(ABS_MT_SLOT, 1), abs(ABS_MT_TRACKING_ID, 1), abs(ABS_MT_TOOL_TYPE, MT_TOOL_FINGER),
        abs(ABS_MT_POSITION_X, 300), abs(ABS_MT_POSITION_Y, 50), syn}},
      {"the older finger lifts: the single-touch axes follow the other",
       {{finger(0, landing, 100, 200)}, {finger(0, moving, 100, 200), finger(1, landing, 300, 50)}},
       {finger(0, lifting, 100, 200), finger(1, moving, 300, 50)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TRACKING_ID, -1), abs(ABS_X, 300), abs(ABS_Y, 50), syn}},
      {"the last finger lifts",
       {{finger(0, landing, 100, 200)}},
       {finger(0, lifting, 100, 200)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TRACKING_ID, -1), key(BTN_TOUCH, 0), syn}},
      {"cancelled: a palm first, then the end",
       {{finger(0, landing, 100, 200)}},
       {finger(0, cancelled, 100, 200)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TOOL_TYPE, MT_TOOL_PALM), abs(ABS_MT_TRACKING_ID, -1), key(BTN_TOUCH, 0), syn}},
      {"all cancelled at once",
       {{finger(0, landing, 100, 200)}, {finger(0, moving, 100, 200), finger(1, landing, 300, 50)}},
       {finger(0, cancelled, 100, 200), finger(1, cancelled, 300, 50)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TOOL_TYPE, MT_TOOL_PALM), abs(ABS_MT_TRACKING_ID, -1), abs(ABS_MT_SLOT, 1),
        abs(ABS_MT_TOOL_TYPE, MT_TOOL_PALM), abs(ABS_MT_TRACKING_ID, -1), key(BTN_TOUCH, 0), syn}},
      {"a slot used again after a cancel: a finger with a new tracking id, every value sent",
       {{finger(0, landing, 100, 200)}, {finger(0, cancelled, 100, 200)}},
       {finger(0, landing, 100, 200)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TRACKING_ID, 1), abs(ABS_MT_TOOL_TYPE, MT_TOOL_FINGER),
        abs(ABS_MT_POSITION_X, 100), abs(ABS_MT_POSITION_Y, 200), key(BTN_TOUCH, 1), syn}},
      {"a slot past the last one is left out", {}, {finger(10, landing, 100, 200)}, {}},
      {"lifting a finger that never landed sends nothing", {}, {finger(3, lifting, 100, 200)}, {}},
      {"pressure, size and heading as given: major is the longer side, the heading a signed quarter turn",
       {},
       {wide_finger(landing)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TRACKING_ID, 0), abs(ABS_MT_TOOL_TYPE, MT_TOOL_FINGER),
        abs(ABS_MT_POSITION_X, 100), abs(ABS_MT_POSITION_Y, 200), abs(ABS_MT_PRESSURE, 700),
        abs(ABS_MT_TOUCH_MAJOR, 30), abs(ABS_MT_TOUCH_MINOR, 10), abs(ABS_MT_ORIENTATION, -60), key(BTN_TOUCH, 1),
        abs(ABS_X, 100), abs(ABS_Y, 200), syn}},
      {"places past the area's edges stop at its first and last pixel",
       {},
       {finger(0, landing, 900, -40)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TRACKING_ID, 0), abs(ABS_MT_TOOL_TYPE, MT_TOOL_FINGER),
        abs(ABS_MT_POSITION_X, 639), abs(ABS_MT_POSITION_Y, 0), key(BTN_TOUCH, 1), abs(ABS_X, 639), abs(ABS_Y, 0),
        syn}},
      {"an area whose corner is not at 0: its corner is the device's 0",
       {},
       {finger(0, landing, 100, 50)},
       {abs(ABS_MT_SLOT, 0), abs(ABS_MT_TRACKING_ID, 0), abs(ABS_MT_TOOL_TYPE, MT_TOOL_FINGER),
        abs(ABS_MT_POSITION_X, 0), abs(ABS_MT_POSITION_Y, 0), key(BTN_TOUCH, 1), abs(ABS_X, 0), abs(ABS_Y, 0), syn},
       ScreenArea{100, 50, 640, 480}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case makes tracking ids start at 0 again. Slot count and area must
    // match those given to the layout, or the range checks would measure against another device.
    TouchScreenState state(10, c.area);
    auto layout = touch_layout(10, c.area);
    for (const auto& frame : c.before) expect_declared(touch_events(state, frame), layout);
    auto got = touch_events(state, c.frame);
    EXPECT_EQ(got, c.want) << describe(got);
    expect_declared(got, layout);
  }
}

// Ten fingers fill the slots; their tracking ids run on and wrap at the top of their range.
TEST(TouchEvents, TrackingIdsRunOnAndWrap) {
  TouchScreenState state(10, screen);
  // Set by hand to the last id, to reach the wrap without landing 65536 fingers.
  state.next_tracking_id = 65535;
  auto first = touch_events(state, std::vector{finger(0, landing, 1, 1)});
  // Index 1 because the slot event comes first in the frame.
  EXPECT_EQ(first[1], abs(ABS_MT_TRACKING_ID, 65535));
  (void)touch_events(state, std::vector{finger(0, lifting, 1, 1)});
  // The lift before this frees slot 0, so this landing is a new contact and takes the next id:
  // after 65535 comes 0, not 65536, which would be out of range, nor -1, which ends a finger.
  auto again = touch_events(state, std::vector{finger(0, landing, 1, 1)});
  EXPECT_EQ(again[1], abs(ABS_MT_TRACKING_ID, 0));
}

// TouchingOnly sets touching but leaves in_range false; the table expects the same events for it
// as for Touching from a new state.
enum class Pen { OutOfRange, Hover, Touching, TouchingOnly };

PenSample pen(Pen where, std::int32_t x = 10, std::int32_t y = 20) {
  PenSample p;
  p.in_range = where == Pen::Hover || where == Pen::Touching;
  p.touching = where == Pen::Touching || where == Pen::TouchingOnly;
  p.x = x;
  p.y = y;
  return p;
}
// Takes the sample by value and hands back the changed copy, as the next two helpers do, so they
// nest: pressing(buttons(pen(touching), true, false), 800). A touching sample that skips this
// helper is expected to press at pen_default_pressure.
PenSample pressing(PenSample p, std::uint32_t pressure) {
  p.pressure = pressure;
  return p;
}
PenSample buttons(PenSample p, bool stylus, bool stylus2) {
  p.stylus = stylus;
  p.stylus2 = stylus2;
  return p;
}
PenSample rubber(PenSample p) {
  p.eraser = true;
  return p;
}

constexpr auto hover = Pen::Hover;
constexpr auto touching = Pen::Touching;
constexpr auto out_of_range = Pen::OutOfRange;

// Has no area of its own, unlike the touch cases: the pen cases all run on the same screen.
struct PenCase {
  const char* name;
  std::vector<PenSample> before;
  PenSample sample;
  std::vector<EvdevEvent> want;
};

TEST(PenEvents, Table) {
  auto tilted = pen(hover);
  tilted.tilt_x = 30;
  // Past the limit on purpose: -95 must come out as -90, while the tilt of 30 on the other axis
  // passes unchanged.
  tilted.tilt_y = -95;
  // On entering, the axes come before the tool key, so the position is already known when the tool
  // appears. On leaving, the order turns round: touch and buttons go up first, pressure drops to
  // 0, and the tool key goes last. Changing to the eraser gives two frames from one call, and the
  // second repeats all the axes although the pen has not moved. A pressure of 5000 is cut to 1024.
  const PenCase cases[] = {
      {"hovering brings the pen into range with all its axes",
       {},
       pen(hover),
       {abs(ABS_X, 10), abs(ABS_Y, 20), abs(ABS_PRESSURE, 0), abs(ABS_TILT_X, 0), abs(ABS_TILT_Y, 0),
        key(BTN_TOOL_PEN, 1), syn}},
      {"touching with a pressure",
       {pen(hover)},
       pressing(pen(touching), 800),
       {abs(ABS_PRESSURE, 800), key(BTN_TOUCH, 1), syn}},
      {"touching straight from out of range",
       {},
       pressing(pen(touching), 800),
       {abs(ABS_X, 10), abs(ABS_Y, 20), abs(ABS_PRESSURE, 800), abs(ABS_TILT_X, 0), abs(ABS_TILT_Y, 0),
        key(BTN_TOOL_PEN, 1), key(BTN_TOUCH, 1), syn}},
      {"touching is in range without saying so",
       {},
       pressing(pen(Pen::TouchingOnly), 800),
       {abs(ABS_X, 10), abs(ABS_Y, 20), abs(ABS_PRESSURE, 800), abs(ABS_TILT_X, 0), abs(ABS_TILT_Y, 0),
        key(BTN_TOOL_PEN, 1), key(BTN_TOUCH, 1), syn}},
      {"touching without a pressure presses at the middle of the range",
       {pen(hover)},
       pen(touching),
       {abs(ABS_PRESSURE, pen_default_pressure), key(BTN_TOUCH, 1), syn}},
      {"a pressure above the range is cut to it",
       {pen(hover)},
       pressing(pen(touching), 5000),
       {abs(ABS_PRESSURE, 1024), key(BTN_TOUCH, 1), syn}},
      {"lifted: out of contact, still in range",
       {pen(hover), pressing(pen(touching), 800)},
       pen(hover),
       {abs(ABS_PRESSURE, 0), key(BTN_TOUCH, 0), syn}},
      {"moving in contact",
       {pen(hover), pressing(pen(touching), 800)},
       pressing(pen(touching, 15, 20), 800),
       {abs(ABS_X, 15), syn}},
      {"the barrel and the second button",
       {pen(hover)},
       buttons(pen(hover), true, true),
       {key(BTN_STYLUS, 1), key(BTN_STYLUS2, 1), syn}},
      {"leaving lets go of everything still pressed, then the tool",
       {pen(hover), pressing(buttons(pen(touching), true, false), 800)},
       pen(out_of_range),
       {key(BTN_TOUCH, 0), key(BTN_STYLUS, 0), abs(ABS_PRESSURE, 0), key(BTN_TOOL_PEN, 0), syn}},
      {"out of range and staying out: nothing", {}, pen(out_of_range), {}},
      {"the eraser end comes in as the rubber",
       {},
       rubber(pen(hover)),
       {abs(ABS_X, 10), abs(ABS_Y, 20), abs(ABS_PRESSURE, 0), abs(ABS_TILT_X, 0), abs(ABS_TILT_Y, 0),
        key(BTN_TOOL_RUBBER, 1), syn}},
      {"turned to the eraser in range: the pen leaves in a frame of its own",
       {pen(hover)},
       rubber(pen(hover)),
       {key(BTN_TOOL_PEN, 0), syn, abs(ABS_X, 10), abs(ABS_Y, 20), abs(ABS_PRESSURE, 0), abs(ABS_TILT_X, 0),
        abs(ABS_TILT_Y, 0), key(BTN_TOOL_RUBBER, 1), syn}},
      {"tilt as given, cut to a right angle",
       {},
       tilted,
       {abs(ABS_X, 10), abs(ABS_Y, 20), abs(ABS_PRESSURE, 0), abs(ABS_TILT_X, 30), abs(ABS_TILT_Y, -90),
        key(BTN_TOOL_PEN, 1), syn}},
      {"places past the area stop at its edge",
       {},
       pen(hover, 2000, -3),
       {abs(ABS_X, 639), abs(ABS_Y, 0), abs(ABS_PRESSURE, 0), abs(ABS_TILT_X, 0), abs(ABS_TILT_Y, 0),
        key(BTN_TOOL_PEN, 1), syn}},
  };
  // One layout serves all the cases, since it depends on the area alone; the written state is made
  // anew for each.
  auto layout = pen_layout(screen);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PenWrittenState state(screen);
    for (const auto& sample : c.before) expect_declared(pen_events(state, sample), layout);
    auto got = pen_events(state, c.sample);
    EXPECT_EQ(got, c.want) << describe(got);
    expect_declared(got, layout);
  }
}

// The axes cover the area and the slots; both devices give a physical size, without which a
// tablet is not taken.
TEST(EvdevLayouts, CoverTheAreaAndGiveASize) {
  // Returns a default AbsAxis when the code is not declared, so the comparisons below never read
  // through end().
  auto axis = [](const EvdevLayout& layout, std::uint16_t code) {
    auto found = std::find_if(layout.axes.begin(), layout.axes.end(), [&](const AbsAxis& a) { return a.code == code; });
    return found == layout.axes.end() ? AbsAxis{} : *found;
  };
  auto touch = touch_layout(10, screen);
  // Ten slots are numbered 0 to 9, so the maximum is one less than the count, just as 640 pixels
  // end at 639.
  EXPECT_EQ(axis(touch, ABS_MT_SLOT), (AbsAxis{ABS_MT_SLOT, 0, 9, 0}));
  EXPECT_EQ(axis(touch, ABS_MT_POSITION_X), (AbsAxis{ABS_MT_POSITION_X, 0, 639, pixels_per_mm}));
  EXPECT_EQ(axis(touch, ABS_MT_POSITION_Y), (AbsAxis{ABS_MT_POSITION_Y, 0, 479, pixels_per_mm}));
  EXPECT_EQ(axis(touch, ABS_MT_ORIENTATION), (AbsAxis{ABS_MT_ORIENTATION, -90, 90, 0}));
  // The smallest area: with one pixel the first and last position are both 0, so minimum and
  // maximum meet.
  auto pen = pen_layout(ScreenArea{0, 0, 1, 1});
  EXPECT_EQ(axis(pen, ABS_X), (AbsAxis{ABS_X, 0, 0, pixels_per_mm}));  // a 1-pixel area
  // Only asks that tilt has some resolution; its exact value is left open.
  EXPECT_GT(axis(pen, ABS_TILT_X).resolution, 0);
}

}  // namespace
}  // namespace larkspool::platform::detail
