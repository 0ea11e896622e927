// The phone's pointer and keys through a bridge session into a private Xvfb, read back by a
// recording X client; and the pad-as-mouse pointer images as the server shows them.
#include <X11/cursorfont.h>
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <optional>

#include "client-vh/attachment/phone_devices.h"
#include "client-vh/context/cells.h"
#include "client-vh/devices/pad_mouse.h"
#include "client-vh/devices/phone_device_set.h"
#include "client-vh/devices/phone_input.h"
#include "client-vh/runtime/bridge_session.h"
#include "client-vh/runtime/session_state.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/settings/settings.h"
#include "stream-input/cursor.h"
#include "stream-input/injector.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/desktop/x_input_recorder.h"
#include "testkit/manual_clock.h"
#include "testkit/phone/fake_phone.h"
#include "testkit/phone/fake_phone_devices.h"
#include "testkit/phone/phone_wire.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;
using testkit::RecordedInput;

// A 0x50 message as the phone sends it: kind, stamp, seq, then the kind's fields.
Bytes phone_input(std::uint8_t kind, std::uint16_t seq, std::initializer_list<std::uint8_t> fields) {
  Bytes payload(24, 0);
  payload[0] = kind;
  payload[6] = static_cast<std::uint8_t>(seq);
  payload[7] = static_cast<std::uint8_t>(seq >> 8);
  std::size_t at = 8;
  for (auto b : fields) payload[at++] = b;
  return testkit::phone_message(0x50, payload);
}

Bytes key(std::uint16_t seq, std::uint8_t vk, bool down) {
  return phone_input(5, seq, {vk, 0, std::uint8_t(down ? 1 : 0)});
}
Bytes move(std::uint16_t seq, std::int8_t dx) {
  return phone_input(1, seq, {std::uint8_t(dx), std::uint8_t(dx < 0 ? 0xFF : 0), 0, 0});
}

testkit::FakeUsbDevice other_pad() {
  testkit::FakeUsbDevice d;
  d.vid = 0x054C;
  d.pid = 0x09CC;
  d.manufacturer = "Sony";
  d.product = "Wireless Controller";
  d.token = 0xC0DE02;
  return d;
}

class PhoneInputX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = testkit::PrivateXvfb::start({testkit::XvfbScreen{640, 480}});
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    xvfb_ = std::move(*xvfb);
    injector_.emplace(stream_input::system_injection_backends(xvfb_->display(), context_.places.platform.uinput));
    auto recorder = testkit::XInputRecorder::start(xvfb_->display());
    ASSERT_TRUE(recorder) << recorder.error().detail;
    recorder_ = std::move(*recorder);
  }
  void TearDown() override {
    io_.stop();
    phone_.reset();
    injector_.reset();  // its connection goes before the server does
    recorder_.reset();
    xvfb_.reset();
  }

  bool key_seen(RecordedInput::Type type, unsigned long keysym, std::size_t from = 0) {
    return recorder_->wait_for([&](const RecordedInput& e) { return e.type == type && e.keysym == keysym; }, from);
  }

  core::test_support::TempPlaces env_;
  std::unique_ptr<testkit::PrivateXvfb> xvfb_;
  std::optional<stream_input::InputInjector> injector_;
  std::unique_ptr<testkit::XInputRecorder> recorder_;
  IoThread io_{2};
  BridgeContext context_ = test_bridge_context(false, env_, core::program_log());
  std::optional<testkit::FakePhone> phone_;
};

// The session waits for a device the phone does not offer, so its own devices take the input.
TEST_F(PhoneInputX11, PointerAndKeysActUntilTheUserSwitchesThePointerOff) {
  phone_.emplace(testkit::FakePhoneConfig{});
  testkit::FakePhoneDevices devices(*phone_, {.devices = {other_pad()}});
  context_.cells->select_device(0x045E, 0x02EA);
  SessionOptions options;
  options.phone_event_handler = [this] {
    return waiting_phone_event_handler(DeviceParts(context_), phone_device_set_factory({.injector = &*injector_}));
  };
  context_.cells->set_current_server(phone_->server_address());
  auto session = io_.spawn(
      bridge_session_loop(phone_->server_address(), "PC-PRUEBA", SessionParts(context_), 0, options));
  // The page shows the session waiting for the chosen device.
  ASSERT_TRUE(eventually([&] {
    return context_.status->get().value().value_or("").find("Esperando el dispositivo elegido") != std::string::npos;
  }));

  // The context's store starts with the pointer on.
  ASSERT_TRUE(context_.settings->load().host_input_mouse);

  // Absolute to the middle, then 20 to the right; a key goes down and up.
  phone_->send_message(phone_input(6, 1, {0x00, 0x80, 0x00, 0x80}));
  phone_->send_message(move(2, 20));
  phone_->send_message(key(3, 0x2E, true));
  phone_->send_message(key(4, 0x2E, false));
  ASSERT_TRUE(key_seen(RecordedInput::KeyUp, XK_Delete));
  EXPECT_EQ(recorder_->pointer(), (std::pair<std::int32_t, std::int32_t>{340, 240}));

  // Pointer off: within the cache's 2 s the moves stop, the keys go on.
  core::UserSettings settings = context_.settings->load();
  settings.host_input_mouse = false;
  ASSERT_TRUE(context_.settings->save(settings));
  std::uint16_t seq = 5;
  ASSERT_TRUE(eventually([&] {
    auto before = recorder_->pointer();
    auto from = recorder_->count();
    phone_->send_message(move(seq++, 1));
    phone_->send_message(key(seq++, 0x0D, true));
    phone_->send_message(key(seq++, 0x0D, false));
    if (!key_seen(RecordedInput::KeyUp, XK_Return, from)) return false;
    return recorder_->pointer() == before;
  }));

  // A key still down when the link drops is let go.
  auto from = recorder_->count();
  phone_->send_message(key(seq++, 0x41, true));
  ASSERT_TRUE(key_seen(RecordedInput::KeyDown, XK_a, from));
  phone_->disconnect();
  EXPECT_TRUE(key_seen(RecordedInput::KeyUp, XK_a, from));
  (void)wait_result(session);
}

TEST_F(PhoneInputX11, PadAsMouseShowsTheYellowCircleAndGivesTheOldPointerBack) {
  injector_->input();  // the injector's connection first, as the program has it
  recorder_->show_named_cursor_window(XC_xterm, "xterm");
  ASSERT_TRUE(eventually([&] { return stream_input::ibeam_cursor_showing(*injector_); }));
  auto before = recorder_->cursor_image();
  ASSERT_GT(before.width, 0u);

  auto shared = std::make_shared<PadMouseShared>();
  auto clock = start_pad_mouse_loop(shared, {.hooks = {.injector = &*injector_}}, core::program_log());
  constexpr std::uint32_t light = 0xFFD7E344;  // (215, 227, 68), opaque
  store_pad_state(*shared, PadSnapshot{.share = 1});
  ASSERT_TRUE(eventually([&] { return shared->mode_on.load(); }));
  // Over the text window the bar shows; the I-beam is still told apart.
  auto bar = recorder_->cursor_image();
  ASSERT_EQ(bar.width, 32u);
  EXPECT_EQ(bar.at(15, 16), light);
  EXPECT_TRUE(stream_input::ibeam_cursor_showing(*injector_));
  // Elsewhere the circle.
  injector_->inject(stream_contract::absolute_pixels_event(400, 300));
  ASSERT_TRUE(eventually([&] {
    auto circle = recorder_->cursor_image();
    return circle.width == 32 && circle.at(16, 16) == light && circle.at(12, 16) == light;
  }));

  // The clock's end puts the system's pointers back.
  clock.reset();
  injector_->inject(stream_contract::absolute_pixels_event(50, 50));
  ASSERT_TRUE(eventually([&] {
    auto after = recorder_->cursor_image();
    return after.width == before.width && after.argb == before.argb;
  }));
}

// A held stick moves the server's own pointer, read back from the server: at full deflection 14
// pixels a tick the way the stick points, nothing inside the dead zone.
TEST_F(PhoneInputX11, PadAsMouseHeldStickMovesTheXPointer) {
  // The ticks wait for the test; the pause after a click passes at once.
  testkit::ManualClock ticks;
  ticks.on_sleep = [](testkit::ManualClock::duration d, std::size_t) { return d != pad_mouse_tick_period; };
  PadMouseClockOptions options;
  options.clock = &ticks;
  options.hooks.injector = &*injector_;
  auto shared = std::make_shared<PadMouseShared>();
  auto clock = start_pad_mouse_loop(shared, options, core::program_log());
  struct Stop {
    testkit::ManualClock& ticks;
    ~Stop() { ticks.release_threads(); }
  } stop{ticks};

  std::pair<std::int32_t, std::int32_t> at{200, 300};
  injector_->inject(stream_contract::absolute_pixels_event(at.first, at.second));
  ASSERT_TRUE(eventually([&] { return recorder_->pointer() == at; }));
  store_pad_state(*shared, PadSnapshot{.share = 1});
  ASSERT_TRUE(ticks.step_thread());
  ASSERT_TRUE(shared->mode_on.load());

  struct Case {
    const char* name;
    std::int16_t x, y;
    int ticks;
    std::int32_t dx, dy;
  };
  const Case cases[] = {
      {"right", 32767, 0, 10, 140, 0}, {"inside the dead zone", 3932, 0, 20, 0, 0},
      {"up", 0, 32767, 5, 0, -70},     {"left", -32768, 0, 3, -42, 0},
      {"down", 0, -32767, 4, 0, 56},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store_pad_state(*shared, PadSnapshot{.right_x = c.x, .right_y = c.y});
    ASSERT_TRUE(ticks.step_thread(c.ticks));
    at = {at.first + c.dx, at.second + c.dy};
    // The injector's requests are flushed, not awaited: the server takes them a moment later.
    EXPECT_TRUE(eventually([&] { return recorder_->pointer() == at; }))
        << recorder_->pointer().first << "," << recorder_->pointer().second;
  }
}

}  // namespace
}  // namespace larkspool::client_vh
