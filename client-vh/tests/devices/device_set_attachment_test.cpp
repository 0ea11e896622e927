// The phone's devices behind a running attachment: the phone's pad state plugs a pad into the
// in-process bus and the phone is told; a game's rumble reaches the phone as notes; a clipboard
// owner that never answers leaves the USB requests flowing; the microphone plays until it falls
// silent; a key and a button the phone holds when the link drops are let go on the X server.
#include <X11/keysym.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "client-vh/attachment/attachment_parts.h"
#include "client-vh/attachment/attachment_supervisor.h"
#include "client-vh/context/cells.h"
#include "client-vh/devices/phone_device_set.h"
#include "client-vh/tests/attachment_test_support.h"
#include "client-vh/tests/devices/devices_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/log/log.h"
#include "core/tests/temp_data_env.h"
#include "stream-input/injector.h"
#include "testkit/desktop/mute_clipboard_owner.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/desktop/x_input_recorder.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"
#include "testkit/pad/emulated_pad_bus.h"
#include "testkit/phone/phone_microphone.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;
namespace bus = testkit::emulated_pad_bus;

constexpr std::uint32_t token = 0xC0DE02;

Bytes phone_event(std::uint8_t kind, std::initializer_list<std::uint8_t> fields) {
  Bytes payload(24, 0);
  payload[0] = kind;
  std::size_t at = 8;
  for (auto b : fields) payload[at++] = b;
  return build_link_message({.type = 0x50}, payload);
}

std::string note_text(const Bytes& note) { return std::string(note.begin() + 39, note.end()); }

class DeviceSetAttachment : public ::testing::Test {
 protected:
  void SetUp() override {
    bus::reset();
    clock_->on_sleep = [](core::AwaitingClock::duration d, std::size_t) { return d < std::chrono::seconds(1); };
  }
  void TearDown() override {
    end_session();
    bus::reset();
  }

 public:
  void end_session() {
    if (end_.valid() && end_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      driver_.reset();
      end_.wait_for(std::chrono::seconds(20));
    }
  }

 protected:
  void start(DeviceSetOptions devices) {
    asio::ip::tcp::acceptor acceptor(io_.io(), {asio::ip::address_v4::loopback(), 0});
    auto client = testkit::UsbipTestClient::connect(acceptor.local_endpoint().port());
    ASSERT_TRUE(client) << client.error().detail;
    driver_.emplace(std::move(*client));
    asio::ip::tcp::socket local(io_.io());
    acceptor.accept(local);
    AttachmentOptions options;
    options.clock = clock_;
    devices.pad.clock = clock_;
    devices.pad.open_bus = testkit::open_emulated_pad_bus;
    devices.pad.bus_name = testkit::emulated_pad_bus_name;
    options.phone_devices = phone_device_set_factory(std::move(devices));
    end_ = io_.spawn(
        attachment_supervisor(AttachmentInput{std::move(local), link_.link, token, context_.cells->switch_generation(),
                                              AttachmentParts(context_)},
                              options));
    ASSERT_TRUE(eventually([&] { return core::slot_has_value(*context_.phone_notes); }));
  }
  PhoneEnd& phone() { return *link_.phone; }
  // The next note of the phone devices, past the vibration control's state notes.
  std::string next_note() {
    for (;;) {
      auto m = phone().next_of(0x48);
      if (!m) return "(none)";
      auto text = note_text(*m);
      if (!text.starts_with("vibration.")) return text;
    }
  }

  IoThread io_;
  asio::io_context far_io_;
  LinkRig link_{io_.io(), far_io_};
  core::test_support::TempPlaces places_;  // the input switches as a new user has them: all on
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(false, places_, log_.log());
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  std::optional<testkit::UsbipTestClient> driver_;
  std::future<core::Result<AttachmentEnd>> end_;
};

TEST_F(DeviceSetAttachment, ThePhonesPadIsPresentedAndTheGamesRumbleGoesBack) {
  ClipboardExchange clipboard([]() -> core::Result<std::unique_ptr<platform::Clipboard>> {
    return core::fail(core::Errc::unavailable, "no X here");
  });
  DeviceSetOptions devices;
  devices.pad.pad_kind = [] { return 0u; };
  devices.clipboard = &clipboard;
  start(std::move(devices));

  phone().send(phone_event(4, {0, 0x00, 0x10, 0, 0}));  // A down
  EXPECT_EQ(next_note(), "pad.type=xbox");
  EXPECT_EQ(next_note(), "pad.virtual=1");
  // Presented on the bus as an Xbox pad, with the press.
  std::vector<bus::PadRecord> pads;
  ASSERT_TRUE(eventually([&] {
    pads = bus::pads();
    return pads.size() == 1 && pads[0].reports.size() == 1;
  }));
  EXPECT_EQ(pads[0].vendor, 0x045E);
  EXPECT_EQ(pads[0].product, 0x028E);
  ASSERT_EQ(pads[0].reports.size(), 1u);
  EXPECT_EQ(std::get<platform::XusbReport>(pads[0].reports[0]).buttons, 0x1000);

  // The note waits in the ring until the next message from the phone lets the pump send it. The
  // pump may still be sending the notes above when the game's rumble comes; it then takes the new
  // note along at once.
  ASSERT_TRUE(bus::set_motors(pads[0].serial, {200, 10}));
  bool sent_along = false;
  ASSERT_TRUE(eventually([&] {
    if (context_.notes_to_phone->with([](auto& notes) { return !notes.empty(); }).value_or(false)) return true;
    while (!phone().nothing_waiting()) {
      auto m = phone().next();
      if (m && !m->empty() && (*m)[0] == 0x48 && note_text(*m) == "rumble=200,10") return sent_along = true;
    }
    return false;
  }));
  if (!sent_along) {
    phone().send(build_link_message({.type = 0x0B}, {}));
    EXPECT_EQ(next_note(), "rumble=200,10");
  }
}

TEST_F(DeviceSetAttachment, AClipboardOwnerThatNeverAnswersLeavesUsbRequestsFlowing) {
  auto xvfb = testkit::PrivateXvfb::start();
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  auto mute = testkit::MuteClipboardOwner::start((*xvfb)->display());
  ASSERT_TRUE(mute) << mute.error().detail;
  // Longer than any wait of this test: were the pump to wait for the clipboard, the URB would
  // not come back in time.
  ClipboardExchange clipboard(
      [display = (*xvfb)->display()] { return platform::open_clipboard(std::chrono::minutes(2), display); });
  DeviceSetOptions devices;
  devices.clipboard = &clipboard;
  start(std::move(devices));

  phone().send(phone_event(11, {}));
  testkit::UsbipSubmit in;
  in.seqnum = 1;
  in.direction = 1;
  in.endpoint = 1;
  in.transfer_buffer_length = 64;
  ASSERT_TRUE(driver_->submit(in));
  auto request = phone().next_of(0x12);
  ASSERT_TRUE(request);
  phone().send(transfer_completion(le_at(*request, 17, 8), 3, {1, 2, 3}));
  auto ret = driver_->read_return();
  ASSERT_TRUE(ret) << ret.error().detail;
  EXPECT_EQ(ret->seqnum, 1u);
  EXPECT_EQ(ret->in_data, (Bytes{1, 2, 3}));
  EXPECT_FALSE(has_log_line(log_, "portapapeles")) << "the clipboard is still waiting";

  ASSERT_TRUE((*mute)->refuse_requests(testkit::wait_guard));
  EXPECT_TRUE(
      eventually_logged(log_, literal("portapapeles: el móvil lo pidió y en el PC no hay texto copiado") + "$"));
}

TEST_F(DeviceSetAttachment, TheMicrophonePlaysAndTwoSecondsOfSilenceCloseIt) {
  ClipboardExchange clipboard([]() -> core::Result<std::unique_ptr<platform::Clipboard>> {
    return core::fail(core::Errc::unavailable, "no X here");
  });
  auto heard = std::make_shared<test_support::HeardCable>();
  DeviceSetOptions devices;
  devices.clipboard = &clipboard;
  devices.mic = test_support::stand_in_cable(heard);
  devices.mic.clock = clock_;
  start(std::move(devices));

  // Empty packets play as missing ones: each still fills a frame. 11 to 14 never come.
  phone().send(testkit::phone_mic_message(10, testkit::phone_mic_flag::first, {}));
  phone().send(testkit::phone_mic_message(15, 0, {}));
  ASSERT_TRUE(eventually([&] { return heard->written().size() == 5; }));
  EXPECT_EQ(heard->opens(), 1);

  clock_->advance(std::chrono::seconds(2));
  std::uint8_t ping_number[4] = {1, 0, 0, 0};
  phone().send(build_link_message({.type = 0x0C}, ping_number));
  ASSERT_TRUE(eventually([&] { return heard->closes() == 1; }));

  // The next frame opens a new stream; the pump said why it closed the last before it took this.
  phone().send(testkit::phone_mic_message(16, 0, {}));
  EXPECT_TRUE(eventually([&] { return heard->opens() == 2; }));
  EXPECT_TRUE(has_log_line(
      log_, literal("micrófono del móvil: cerrado por silencio (4 tramas perdidas, 0 descartadas por retraso)") + "$"));
}

TEST_F(DeviceSetAttachment, AKeyAndAButtonHeldWhenTheLinkDropsAreLetGo) {
  auto xvfb = testkit::PrivateXvfb::start({testkit::XvfbScreen{640, 480}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  // The injector's connection goes before the server does.
  stream_input::InputInjector injector(
      stream_input::system_injection_backends((*xvfb)->display(), context_.places.platform.uinput));
  auto recorder = testkit::XInputRecorder::start((*xvfb)->display());
  ASSERT_TRUE(recorder) << recorder.error().detail;
  ClipboardExchange clipboard([]() -> core::Result<std::unique_ptr<platform::Clipboard>> {
    return core::fail(core::Errc::unavailable, "not in this test");
  });
  DeviceSetOptions devices;
  devices.clipboard = &clipboard;
  devices.injector = &injector;
  // The session ends before what it uses goes, a failed assertion too.
  struct SessionFirst {
    DeviceSetAttachment& test;
    ~SessionFirst() { test.end_session(); }
  } session_first{*this};
  start(std::move(devices));

  using testkit::RecordedInput;
  auto seen = [&](RecordedInput::Type type, auto match) {
    return (*recorder)->wait_for([&](const RecordedInput& e) { return e.type == type && match(e); });
  };
  auto a_key = [](const RecordedInput& e) { return e.keysym == XK_a; };
  auto left_button = [](const RecordedInput& e) { return e.detail == 1; };
  phone().send(phone_event(5, {0x41, 0x00, 1}));  // 'A' down
  phone().send(phone_event(2, {1, 1}));           // left button down
  ASSERT_TRUE(seen(RecordedInput::KeyDown, a_key));
  ASSERT_TRUE(seen(RecordedInput::ButtonDown, left_button));

  phone().close();
  EXPECT_TRUE(seen(RecordedInput::KeyUp, a_key));
  EXPECT_TRUE(seen(RecordedInput::ButtonUp, left_button));
  ASSERT_TRUE(testkit::eventually_ready(end_));
}

}  // namespace
}  // namespace larkspool::client_vh
