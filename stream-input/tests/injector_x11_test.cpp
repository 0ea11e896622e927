// The injector into a private Xvfb, read back by a recording X client.
#include <X11/XF86keysym.h>
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "stream-input/cursor.h"
#include "stream-input/injector.h"
#include "stream-input/key_repeat.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/desktop/x_input_recorder.h"
#include "testkit/eventually.h"
#include "testkit/manual_clock.h"
#include "testkit/process_options.h"

namespace larkspool::stream_input {
namespace {

using testkit::RecordedInput;

class InjectorX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = testkit::PrivateXvfb::start({testkit::XvfbScreen{640, 480}});
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    xvfb_ = std::move(*xvfb);
    injector_.emplace(system_injection_backends(xvfb_->display(), testkit::environment_platform_options().uinput));
    auto recorder = testkit::XInputRecorder::start(xvfb_->display());
    ASSERT_TRUE(recorder) << recorder.error().detail;
    recorder_ = std::move(*recorder);
    ASSERT_NE(injector_->input(), nullptr);
  }
  void TearDown() override {
    injector_.reset();  // its connection goes before the server does
    recorder_.reset();
    xvfb_.reset();
  }

  // Everything injected before it has reached the recorder once F12 comes back up.
  void settle() {
    auto from = recorder_->count();
    injector_->inject(stream_contract::key_event(0x7B, true));
    injector_->inject(stream_contract::key_event(0x7B, false));
    ASSERT_TRUE(recorder_->wait_for(
        [](const RecordedInput& e) { return e.type == RecordedInput::KeyUp && e.keysym == XK_F12; }, from));
  }

  std::vector<RecordedInput> recorded(RecordedInput::Type type, bool without_sentinel = true) {
    std::vector<RecordedInput> out;
    for (const auto& e : recorder_->events())
      if (e.type == type && !(without_sentinel && e.keysym == XK_F12)) out.push_back(e);
    return out;
  }

  std::unique_ptr<testkit::PrivateXvfb> xvfb_;
  std::optional<InputInjector> injector_;
  std::unique_ptr<testkit::XInputRecorder> recorder_;
};

TEST_F(InjectorX11, AbsolutePixelsLandOnTheExactPixel) {
  struct Case {
    const char* name;
    std::int32_t x, y, want_x, want_y;
  };
  const Case cases[] = {
      {"top left", 0, 0, 0, 0},       {"bottom right", 639, 479, 639, 479},
      {"beyond", 9000, -40, 639, 0},  {"left of the desktop", -1, 200, 0, 200},
      {"inside", 321, 123, 321, 123}, {"one in from the edge", 638, 478, 638, 478},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    injector_->inject(stream_contract::absolute_pixels_event(c.x, c.y));
    settle();
    EXPECT_EQ(recorder_->pointer(), (std::pair<std::int32_t, std::int32_t>{c.want_x, c.want_y}));
  }
  // Every pixel of a row comes back as itself.
  for (std::int32_t x = 0; x < 640; x += 7) {
    injector_->inject(stream_contract::absolute_pixels_event(x, 5));
    settle();
    ASSERT_EQ(recorder_->pointer().first, x);
  }
}

TEST_F(InjectorX11, RelativeMovesAreExact) {
  injector_->inject(stream_contract::absolute_pixels_event(100, 100));
  injector_->inject(stream_contract::relative_move_event(50, -30));
  settle();
  EXPECT_EQ(recorder_->pointer(), (std::pair<std::int32_t, std::int32_t>{150, 70}));
}

TEST_F(InjectorX11, ButtonsAndWheels) {
  for (std::uint8_t index = 0; index < 5; ++index) {
    injector_->inject(stream_contract::mouse_button_event(index, true));
    injector_->inject(stream_contract::mouse_button_event(index, false));
  }
  injector_->inject(stream_contract::wheel_event(240, 0));   // two notches up
  injector_->inject(stream_contract::wheel_event(-120, 0));  // one down
  injector_->inject(stream_contract::wheel_event(0, 120));   // right
  injector_->inject(stream_contract::wheel_event(0, -60));   // half a notch left: waits for the other half
  injector_->inject(stream_contract::wheel_event(0, -60));
  settle();
  std::vector<std::uint32_t> pressed, released;
  for (const auto& e : recorded(RecordedInput::ButtonDown)) pressed.push_back(e.detail);
  for (const auto& e : recorded(RecordedInput::ButtonUp)) released.push_back(e.detail);
  EXPECT_EQ(pressed, (std::vector<std::uint32_t>{1, 3, 2, 8, 9, 4, 4, 5, 7, 6}));
  EXPECT_EQ(released, pressed);
}

TEST_F(InjectorX11, KeysByTheirPlaceAndByTheirKeysym) {
  struct Case {
    const char* name;
    std::uint16_t vk;
    unsigned long keysym;
  };
  const Case cases[] = {
      {"delete", 0x2E, XK_Delete},
      {"return", 0x0D, XK_Return},
      {"A", 0x41, XK_a},
      {"right arrow", 0x27, XK_Right},
      {"keypad 7", 0x67, XK_KP_Home},
      {"right control", 0xA3, XK_Control_R},
      {"volume up", 0xAF, XF86XK_AudioRaiseVolume},
      {"execute: the keymap has no key for it, so one is lent", 0x2B, XK_Execute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->clear();
    injector_->inject(stream_contract::key_event(c.vk, true));
    injector_->inject(stream_contract::key_event(c.vk, false));
    settle();
    auto presses = recorded(RecordedInput::KeyDown);
    auto releases = recorded(RecordedInput::KeyUp);
    ASSERT_EQ(presses.size(), 1u);
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(presses[0].keysym, c.keysym);
    EXPECT_EQ(releases[0].detail, presses[0].detail);
  }
}

TEST_F(InjectorX11, CharactersAreTyped) {
  struct Case {
    const char* name;
    char32_t scalar;
    unsigned long keysym;
  };
  const Case cases[] = {{"é", 0xE9, XK_eacute},
                        {"U+1F600", 0x1F600, 0x0101F600},
                        {"€", 0x20AC, 0x010020AC},
                        {"é again", 0xE9, XK_eacute}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorder_->clear();
    injector_->inject(stream_contract::character_event(c.scalar));
    settle();
    auto presses = recorded(RecordedInput::KeyDown);
    ASSERT_EQ(presses.size(), 1u);  // a surrogate pair is one character
    EXPECT_EQ(presses[0].keysym, c.keysym);
    EXPECT_EQ(recorded(RecordedInput::KeyUp).size(), 1u);
  }
}

TEST_F(InjectorX11, HeldKeyRepeatsOnlyByTheRepeater) {
  testkit::ManualClock ticks;  // each tick waits for the test
  KeyRepeatOptions options;
  options.clock = &ticks;
  options.inject = [this](const stream_contract::InputEvent& event) { injector_->inject(event); };
  auto repeat = spawn_key_repeat_thread(std::move(options), core::program_log());
  track_key_repeat(*repeat, 0x41, true);
  injector_->inject(stream_contract::key_event(0x41, true));
  ASSERT_TRUE(ticks.step_thread(100));  // held 1 s
  track_key_repeat(*repeat, 0x41, false);
  injector_->inject(stream_contract::key_event(0x41, false));
  ASSERT_TRUE(ticks.step_thread(60));
  settle();
  ticks.release_threads();
  repeat.reset();
  // One press and 13 repeats (each shown as X shows a repeat), the last event the release: the
  // server added none of its own.
  auto presses = recorded(RecordedInput::KeyDown);
  EXPECT_EQ(presses.size(), 14u);
  auto events = recorded(RecordedInput::KeyUp);
  EXPECT_EQ(events.size(), 14u);
  std::vector<RecordedInput> keys;
  for (const auto& e : recorder_->events())
    if ((e.type == RecordedInput::KeyDown || e.type == RecordedInput::KeyUp) && e.keysym == XK_a) keys.push_back(e);
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys.back().type, RecordedInput::KeyUp);
}

// The server's own repetition is off for the injection device only.
TEST_F(InjectorX11, ServerDoesNotRepeatInjectedKeys) {
  EXPECT_EQ(recorder_->device_repeats("Virtual core XTEST keyboard"), std::optional<bool>(false));
  EXPECT_EQ(recorder_->device_repeats("Xvfb keyboard"), std::optional<bool>(true));
}

// A server that dies under a connection: a request on one thread finds the loss, and another
// thread closes the connection while the first is still there. Xlib left the display locked for
// the thread that found the loss (the close waited for ever) and released its internal lock twice.
// The pad-as-mouse images replace every cursor of the system's names, other programs' too, and those
// stay replaced after the program that replaced them is gone: the next start puts them back.
TEST_F(InjectorX11, ACursorLeftByAnEndedRunIsPutBackAtStart) {
  injector_->input();  // the injector's connection first, as the program has it
  recorder_->show_named_cursor_window(XC_left_ptr, "left_ptr");  // another program's arrow
  testkit::XInputRecorder::CursorImage before;
  ASSERT_TRUE(testkit::eventually([&] { return (before = recorder_->cursor_image()).name == "left_ptr"; }));
  {
    auto earlier_run = platform::open_input(xvfb_->display());
    ASSERT_TRUE(earlier_run) << earlier_run.error().detail;
    std::vector<std::uint8_t> magenta(32 * 32 * 4);
    for (std::size_t i = 0; i < magenta.size(); i += 4) magenta[i] = magenta[i + 2] = magenta[i + 3] = 0xFF;
    ASSERT_TRUE((*earlier_run)->install_cursor(magenta, 32, platform::SystemCursor::Normal));
  }  // its connection closes without a restore, as a killed program's would
  // What the ended run left in place is not the arrow (the X server shows its image, or none once
  // the image's owner is gone).
  EXPECT_NE(recorder_->cursor_image().argb, before.argb);

  restore_system_cursors_at_start(*injector_);
  ASSERT_TRUE(testkit::eventually([&] {
    auto now = recorder_->cursor_image();
    return now.width == before.width && now.argb == before.argb;
  }));
}

TEST_F(InjectorX11, AServerLostOnOneThreadLetsAnotherCloseTheConnection) {
  auto opened = platform::open_input(xvfb_->display());
  ASSERT_TRUE(opened) << opened.error().detail;
  std::shared_ptr<platform::Input> input = std::move(*opened);
  injector_.reset();
  recorder_.reset();
  xvfb_->kill();

  std::promise<bool> found;
  auto found_future = found.get_future();
  auto closed = std::make_shared<std::promise<void>>();
  auto closing = closed->get_future().share();
  auto is_closed = [closing] { return closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // The finder stays alive until the close is done: a thread of its own, not one Xlib could
  // mistake for it.
  std::thread finder([&] {
    found.set_value(testkit::eventually([&] { return !input->move_by(5, 5); }));
    testkit::eventually(is_closed);
  });
  ASSERT_TRUE(found_future.get());
  // Left to itself if it never returns, so a hang fails the test instead of holding it.
  std::thread([input = std::move(input), closed]() mutable {
    input.reset();
    closed->set_value();
  }).detach();
  EXPECT_TRUE(testkit::eventually(is_closed));
  finder.join();
}

}  // namespace
}  // namespace larkspool::stream_input
