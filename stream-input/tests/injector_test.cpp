// The injector's records, its touch table and pen state, and what a producer still holds.
#include "stream-input/injector.h"

#include <gtest/gtest.h>

#include <mutex>

#include "stream-input/held_input.h"

namespace larkspool::stream_input {
namespace {

using namespace platform;

TEST(InputRecords, AbsolutePixelsClampToTheDesktop) {
  struct Case {
    const char* name;
    VirtualDesktop desktop;
    std::int32_t x, want;
  };
  const Case cases[] = {
      {"right edge", {0, 0, 640, 480}, 639, 65535},
      {"beyond the right edge", {0, 0, 640, 480}, 5000, 65535},
      {"left edge", {0, 0, 640, 480}, 0, 0},
      {"left of the desktop", {100, 0, 640, 480}, 99, 0},
      {"middle", {0, 0, 640, 480}, 320, (320 * 65535 + 319) / 639},
      {"one pixel wide uses span 1", {0, 0, 1, 480}, 0, 0},
      {"one pixel wide, beyond", {0, 0, 1, 480}, 7, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = input_records(stream_contract::absolute_pixels_event(c.x, 0), c.desktop);
    ASSERT_EQ(records.size(), 1u);
    auto mouse = std::get<MouseInput>(records[0]);
    EXPECT_EQ(mouse.dx, c.want);
    EXPECT_EQ(mouse.flags, 0xC001u);
  }
}

TEST(InputRecords, EachKind) {
  struct Case {
    const char* name;
    stream_contract::InputEvent event;
    std::vector<InputRecord> want;
  };
  const Case cases[] = {
      {"relative move", stream_contract::relative_move_event(-3, 7), {MouseInput{-3, 7, 0, mouse_flag::move}}},
      {"scaled absolute", stream_contract::absolute_scaled_event(65535, 12), {MouseInput{65535, 12, 0, 0xC001}}},
      {"left down", stream_contract::mouse_button_event(0, true), {MouseInput{0, 0, 0, mouse_flag::left_down}}},
      {"right up", stream_contract::mouse_button_event(1, false), {MouseInput{0, 0, 0, mouse_flag::right_up}}},
      {"middle down", stream_contract::mouse_button_event(2, true), {MouseInput{0, 0, 0, mouse_flag::middle_down}}},
      {"first extra", stream_contract::mouse_button_event(3, true), {MouseInput{0, 0, xbutton1, mouse_flag::x_down}}},
      {"second extra up",
       stream_contract::mouse_button_event(4, false),
       {MouseInput{0, 0, xbutton2, mouse_flag::x_up}}},
      {"button 5 is none", stream_contract::mouse_button_event(5, true), {}},
      {"wheel both zero", stream_contract::wheel_event(0, 0), {}},
      {"wheel both set, vertical first",
       stream_contract::wheel_event(-120, 240),
       {MouseInput{0, 0, static_cast<std::uint32_t>(-120), mouse_flag::wheel},
        MouseInput{0, 0, 240, mouse_flag::hwheel}}},
      {"delete is extended",
       stream_contract::key_event(0x2E, true),
       {KeyboardInput{0, 0x53, key_flag::scan_code | key_flag::extended}}},
      {"return is not",
       stream_contract::key_event(0x0D, false),
       {KeyboardInput{0, 0x1C, key_flag::scan_code | key_flag::key_up}}},
      {"right control",
       stream_contract::key_event(0xA3, true),
       {KeyboardInput{0, 0x1D, key_flag::scan_code | key_flag::extended}}},
      {"no scan code: the virtual key", stream_contract::key_event(0xAF, true), {KeyboardInput{0xAF, 0, 0}}},
      {"é",
       stream_contract::character_event(0xE9),
       {KeyboardInput{0, 0xE9, key_flag::unicode}, KeyboardInput{0, 0xE9, key_flag::unicode | key_flag::key_up}}},
      {"U+1F600 as a surrogate pair",
       stream_contract::character_event(0x1F600),
       {KeyboardInput{0, 0xD83D, key_flag::unicode}, KeyboardInput{0, 0xD83D, key_flag::unicode | key_flag::key_up},
        KeyboardInput{0, 0xDE00, key_flag::unicode}, KeyboardInput{0, 0xDE00, key_flag::unicode | key_flag::key_up}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(input_records(c.event, {0, 0, 640, 480}), c.want);
  }
}

// Records what the injector hands the system.
struct Sink {
  std::mutex mutex;
  std::vector<std::vector<InputRecord>> batches;
  std::vector<std::vector<TouchPointer>> touches;
  std::vector<PenPointer> pens;
  bool refuse_pen = false;
};

class RecordingInput final : public Input {
 public:
  explicit RecordingInput(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  std::uint32_t send_input(std::span<const InputRecord> records) override {
    std::lock_guard lock(sink_->mutex);
    sink_->batches.emplace_back(records.begin(), records.end());
    return static_cast<std::uint32_t>(records.size());
  }
  VirtualDesktop virtual_desktop() override { return {0, 0, 1920, 1080}; }
  bool ibeam_cursor_showing() override { return false; }
  bool install_cursor(std::span<const std::uint8_t>, std::uint32_t, SystemCursor) override { return false; }
  void restore_system_cursors() override {}
  std::uint32_t cursor_size() override { return 32; }

 private:
  std::shared_ptr<Sink> sink_;
};

class RecordingTouch final : public TouchDevice {
 public:
  explicit RecordingTouch(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  bool inject(std::span<const TouchPointer> contacts) override {
    std::lock_guard lock(sink_->mutex);
    sink_->touches.emplace_back(contacts.begin(), contacts.end());
    return true;
  }

 private:
  std::shared_ptr<Sink> sink_;
};

class RecordingPen final : public PenDevice {
 public:
  explicit RecordingPen(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  bool inject(const PenPointer& sample) override {
    std::lock_guard lock(sink_->mutex);
    if (sink_->refuse_pen) return false;
    sink_->pens.push_back(sample);
    return true;
  }

 private:
  std::shared_ptr<Sink> sink_;
};

// Facilities that record what reaches them, all into one sink.
InjectionBackends recording_backends(const std::shared_ptr<Sink>& sink) {
  InjectionBackends backends;
  backends.open_input = [sink] { return core::Result<std::unique_ptr<Input>>(std::make_unique<RecordingInput>(sink)); };
  backends.open_touch = [sink](std::uint32_t, VirtualDesktop) {
    return core::Result<std::unique_ptr<TouchDevice>>(std::make_unique<RecordingTouch>(sink));
  };
  backends.open_pen = [sink](VirtualDesktop) {
    return core::Result<std::unique_ptr<PenDevice>>(std::make_unique<RecordingPen>(sink));
  };
  return backends;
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
    p.tilt = 255;
    p.rotation = 0xFFFF;
    p.x = x;
    p.y = y;
    return stream_contract::pen_event(p);
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  InputInjector injector_{recording_backends(sink_)};
};

TEST_F(Injector, KeysAndPointerGoOutAsOneBatchEach) {
  injector_.inject(stream_contract::character_event(0x1F600));
  injector_.inject(stream_contract::absolute_pixels_event(1919, 1079));
  injector_.inject(stream_contract::wheel_event(0, 0));
  ASSERT_EQ(sink_->batches.size(), 2u);
  EXPECT_EQ(sink_->batches[0].size(), 4u);
  EXPECT_EQ(sink_->batches[1], (std::vector<InputRecord>{MouseInput{65535, 65535, 0, 0xC001}}));
}

TEST_F(Injector, TouchFramesFollowTheTable) {
  injector_.inject(touch(pointer_action::down, 7, 10, 10));
  injector_.inject(touch(pointer_action::down, 9, 50, 50));
  injector_.inject(touch(pointer_action::move, 7, 20, 30));
  ASSERT_EQ(sink_->touches.size(), 3u);
  const auto& third = sink_->touches[2];
  ASSERT_EQ(third.size(), 2u);
  constexpr auto update = pointer_flag::update | pointer_flag::in_range | pointer_flag::in_contact;
  EXPECT_EQ(third[0].pointer_id, 0u);
  EXPECT_EQ(third[0].pointer_flags, update);
  EXPECT_EQ(third[0].x, 20);
  EXPECT_EQ(third[0].y, 30);
  EXPECT_EQ(third[1].pointer_id, 1u);
  EXPECT_EQ(third[1].pointer_flags, update);

  // Up of 7: sent as up beside 9's update, and its slot is free for the next finger.
  injector_.inject(touch(pointer_action::up, 7, 20, 30));
  const auto& fourth = sink_->touches[3];
  ASSERT_EQ(fourth.size(), 2u);
  EXPECT_EQ(fourth[0].pointer_flags, pointer_flag::up);
  EXPECT_EQ(fourth[1].pointer_flags, update);
  injector_.inject(touch(pointer_action::down, 11, 1, 1));
  EXPECT_EQ(sink_->touches[4][1].pointer_id, 0u);
  EXPECT_EQ(sink_->touches[4][1].pointer_flags, pointer_flag::down | pointer_flag::in_range | pointer_flag::in_contact);

  // A second down for a known id is an update; a move for an unknown id is dropped.
  injector_.inject(touch(pointer_action::down, 11, 2, 2));
  EXPECT_EQ(sink_->touches[5][1].pointer_flags, update);
  auto frames = sink_->touches.size();
  injector_.inject(touch(pointer_action::move, 99));
  EXPECT_EQ(sink_->touches.size(), frames);

  // The end of the session lifts every finger at once, cancelled.
  injector_.release_all_contacts();
  ASSERT_EQ(sink_->touches.size(), frames + 1);
  for (const auto& contact : sink_->touches.back())
    EXPECT_EQ(contact.pointer_flags, pointer_flag::up | pointer_flag::canceled);
  injector_.release_all_contacts();
  EXPECT_EQ(sink_->touches.size(), frames + 1);
}

TEST_F(Injector, AnEleventhFingerIsDropped) {
  for (int id = 0; id < 10; ++id) injector_.inject(touch(pointer_action::down, id));
  injector_.inject(touch(pointer_action::down, 10));
  EXPECT_EQ(sink_->touches.size(), 10u);
  EXPECT_EQ(sink_->touches.back().size(), 10u);
}

TEST_F(Injector, PenButtonsOnlyKeepsRangeAndContact) {
  injector_.inject(pen(pointer_action::down, 0, 5, 6));
  injector_.inject(pen(pointer_action::buttons_only, 1, 5, 6));
  ASSERT_EQ(sink_->pens.size(), 2u);
  EXPECT_EQ(sink_->pens[1].pointer_flags,
            pointer_flag::update | pointer_flag::in_range | pointer_flag::in_contact | pointer_flag::second_button);
  EXPECT_EQ(sink_->pens[1].pen_flags, pen_flag::barrel);

  // The end of the session takes the pen out of range at its last place, once.
  injector_.release_all_contacts();
  ASSERT_EQ(sink_->pens.size(), 3u);
  EXPECT_EQ(sink_->pens[2].pointer_flags, pointer_flag::update);
  EXPECT_EQ(sink_->pens[2].x, 5);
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
  EXPECT_EQ(sink_->pens[0].tilt_x, 45);
  EXPECT_EQ(sink_->pens[0].tilt_y, 0);
  EXPECT_EQ(sink_->pens[0].pressure, 1024u);
  EXPECT_EQ(sink_->pens[0].pen_mask, pen_mask::pressure | pen_mask::tilt_x | pen_mask::tilt_y);

  // A refused leave keeps the pen in range, so the end of the session still takes it out.
  sink_->refuse_pen = true;
  injector_.inject(pen(pointer_action::leave));
  sink_->refuse_pen = false;
  injector_.release_all_contacts();
  ASSERT_EQ(sink_->pens.size(), 2u);
  EXPECT_EQ(sink_->pens[1].pointer_flags, pointer_flag::update);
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
  EXPECT_EQ(releases, (std::vector<stream_contract::InputEvent>{stream_contract::key_event(0x41, false),
                                                                stream_contract::mouse_button_event(0, false)}));
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(held.take_releases().empty());
}

}  // namespace
}  // namespace larkspool::stream_input
