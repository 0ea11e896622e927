// The controller attachment end to end on loopback: the bridge session against the fake phone,
// whose controller (an Xbox One pad) completes the URBs; the USB/IP test client plays the
// operating system's driver after importing the device from the local USB/IP server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "client-vh/attachment/announce_replay.h"
#include "client-vh/attachment/attachment_supervisor.h"
#include "client-vh/context/cells.h"
#include "client-vh/link/offered_devices.h"
#include "client-vh/runtime/attachment_cycle.h"
#include "client-vh/runtime/bridge_session.h"
#include "client-vh/runtime/session_state.h"
#include "client-vh/tests/attachment_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/log/log.h"
#include "testkit/log/captured_log.h"
#include "testkit/phone/fake_phone.h"
#include "testkit/phone/fake_phone_devices.h"
#include "testkit/phone/fake_phone_usb_device.h"
#include "testkit/process/logged_port.h"
#include "testkit/usbip/usbip_test_client.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;
using testkit::UsbipReturn;
using testkit::UsbipSubmit;

// The pad's token on the link. The tests look for it in the messages that reach the phone, so a
// message for another device would show.
constexpr std::uint32_t token = 0xC0DE01;

// Vendor and product must stay equal to the pair SetUp selects, since the session attaches the
// selected device. The descriptors double as the expected answer to the driver's first control
// request.
testkit::FakeUsbDevice xbox_pad() {
  testkit::FakeUsbDevice d;
  d.vid = 0x045E;
  d.pid = 0x02EA;
  d.manufacturer = "Microsoft";
  d.product = "Controller";
  d.token = token;
  d.descriptors = testkit::xbox_one_descriptors();
  return d;
}

// An IN request as the driver submits it: direction 1 with the bare endpoint number. The pad sees
// the two joined as address 0x81. With no report queued at the pad, the request stays pending
// there.
UsbipSubmit interrupt_in(std::uint32_t seqnum, std::int32_t length = 64) {
  UsbipSubmit s;
  s.seqnum = seqnum;
  s.direction = 1;
  s.endpoint = 1;
  s.transfer_buffer_length = length;
  return s;
}

// One pad, one phone and one bridge session per test. SetUp only prepares the context; each test
// calls attach() once its script and options are ready, then acts as the driver through driver_
// and checks what reached the pad through usb_.
class AttachedPad : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.cells->select_device(0x045E, 0x02EA);
    // Subscribed before any session runs, so events_named() can find events from the very start of
    // the attachment.
    events_.emplace(context_.events.subscribe());
    io_.watch_tool_runs(context_);
  }
  void TearDown() override {
    driver_.reset();
    // Not valid when the test never started a session; a std::future is also invalid once get()
    // has taken its result.
    if (session_.valid()) {
      // A switch ends the session whatever it is doing.
      auto [vendor, product] = context_.cells->selected_device_value();
      // Any other product will do: 0x02EA becomes 0x02EB. The sum is an int, hence the cast, and
      // even 0xFFFF would wrap to 0, still a different device.
      context_.cells->select_device(vendor, static_cast<std::uint16_t>(product + 1));
      // Bounded, so a session that does not end cannot hang the teardown here; its result is not
      // looked at.
      session_.wait_for(std::chrono::seconds(20));
      context_.cells->select_device(0x045E, 0x02EA);
    }
    // Not left to the destructor: usb_, log_ and context_ are declared after io_ and so are
    // destroyed before it, while its workers could still be using them.
    io_.stop();
  }

  // The session up to a running attachment, the test client holding the imported device.
  void attach(testkit::FakeUsbScript script = {}, SessionOptions options = {}) {
    // The phone's USB side must be in place before the session starts, or the session's first
    // messages would find no pad to answer them.
    usb_.emplace(phone_, std::move(script), devices_.message_hook());
    context_.cells->set_current_server(phone_.server_address());
    session_ = io_.spawn(bridge_session_loop(phone_.server_address(), "PC-PRUEBA", SessionParts(context_), usbip_port_,
                                             std::move(options)));
    // Port 0: the system picks a free one, so parallel runs never collide; the log names it.
    ASSERT_TRUE(eventually([&] {
      // The session was started with port 0, so the real one is known only from this line. The
      // member is overwritten on each try and stays 0 until the line has been logged.
      usbip_port_ = testkit::logged_port(log_, R"(USB/IP en 127\.0\.0\.1:(\d+)$)");
      return usbip_port_ != 0;
    }));
    auto client = testkit::UsbipTestClient::connect(usbip_port_);
    ASSERT_TRUE(client) << client.error().detail;
    driver_.emplace(std::move(*client));
    auto imported = driver_->request_import("1-1");
    ASSERT_TRUE(imported) << imported.error().detail;
    ASSERT_TRUE(imported->device);
    // The import's reply does not mean that the attachment's tasks are up. The second wait matters
    // to the rumble test, which takes the sender from this slot as soon as attach() returns.
    ASSERT_TRUE(eventually([&] { return context_.signals->attachment_active.load(); }));
    ASSERT_TRUE(eventually([&] { return core::slot_has_value(*context_.haptic_commands); }));
  }
  // Blocks for the driver's next reply. A failed read marks the test as failed but does not stop
  // it: the caller goes on with a default value.
  UsbipReturn next_return() {
    auto r = driver_->read_return();
    EXPECT_TRUE(r) << (r ? "" : r.error().detail);
    return r ? *r : UsbipReturn{};
  }
  // Drains the subscription into seen_ and filters from there, so asking for "pad" does not lose a
  // "latency" event that came in between. The result covers the whole test so far, in order of
  // arrival.
  std::vector<std::string> events_named(const std::string& name) {
    while (auto item = events_->try_recv())
      if (auto* e = std::get_if<UiEvent>(&*item)) seen_.emplace_back(e->name, e->payload);
    std::vector<std::string> out;
    for (const auto& [n, payload] : seen_)
      if (n == name) out.push_back(payload);
    return out;
  }
  // Keeps only the OUT transfers (kind 258) on endpoint 1; input polls carry address 0x81 and kind
  // 256.
  std::vector<testkit::SeenTransfer> rumble_commands() {
    std::vector<testkit::SeenTransfer> out;
    for (auto& t : usb_->transfers())
      if (t.endpoint == 1 && t.kind == 258) out.push_back(std::move(t));
    return out;
  }

  // The order of these members counts: tool_ needs env_'s folder, and context_ is built from
  // tool_, env_ and log_.
  core::test_support::TempPlaces env_;
  StandInUsbip tool_{env_.root()};
  IoThread io_{2};  // two workers, as the program runs the bridge
  testkit::FakePhone phone_{testkit::FakePhoneConfig{}};
  testkit::FakePhoneDevices devices_{phone_, testkit::FakeDeviceScript{.devices = {xbox_pad()}}};
  // Empty until attach(), because its script is the test's choice.
  std::optional<testkit::FakePhoneUsbDevice> usb_;
  testkit::CapturedLog log_;
  BridgeContext context_ = tool_.served(test_bridge_context(false, env_, log_.log()));
  std::uint16_t usbip_port_ = 0;
  std::optional<testkit::UsbipTestClient> driver_;
  std::future<core::Result<void>> session_;
  std::optional<UiEventReceiver> events_;
  std::vector<std::pair<std::string, std::string>> seen_;
};

TEST_F(AttachedPad, UrbsTravelBetweenTheDriverAndThePad) {
  context_.window_shown->store(true);
  attach();

  // A control request on endpoint 0 reaches the pad as 0x0D and comes back with its data.
  UsbipSubmit get_device;
  get_device.seqnum = 1;
  get_device.direction = 1;
  get_device.transfer_buffer_length = 18;
  // GET_DESCRIPTOR for the device descriptor. The last two bytes are the length, low byte first:
  // 0x12 is 18, the same as transfer_buffer_length above.
  const std::uint8_t setup[8] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00};
  std::copy(std::begin(setup), std::end(setup), get_device.setup);
  ASSERT_TRUE(driver_->submit(get_device));
  auto ret = next_return();
  EXPECT_EQ(ret.command, 3u);
  EXPECT_EQ(ret.seqnum, 1u);
  EXPECT_EQ(ret.status, 0);
  auto descriptors = testkit::xbox_one_descriptors();
  EXPECT_EQ(ret.in_data, Bytes(descriptors.begin(), descriptors.begin() + 18));
  auto controls = usb_->controls();
  ASSERT_FALSE(controls.empty());
  EXPECT_EQ(controls.back().timeout_field, 5000);
  EXPECT_EQ(controls.back().device_id, token);

  // An interrupt IN on endpoint 1 reaches it as 0x12 and returns the scripted report.
  Bytes pressed = testkit::gip_input_report(1, 0x0010, 0, 0, 0, 0);
  // Queued before the request is submitted, so the request completes with this report.
  usb_->push_report(pressed);
  ASSERT_TRUE(driver_->submit(interrupt_in(2)));
  ret = next_return();
  EXPECT_EQ(ret.seqnum, 2u);
  EXPECT_EQ(ret.in_data, pressed);
  auto transfers = usb_->transfers();
  ASSERT_FALSE(transfers.empty());
  EXPECT_EQ(transfers.back().endpoint, 0x81u);
  EXPECT_EQ(transfers.back().kind, 256u);
  EXPECT_EQ(transfers.back().length, 64u);

  // ... and the page gets it as a pad frame.
  ASSERT_TRUE(eventually([&] { return !events_named("pad").empty(); }));
  // The buttons value 16 is 0x0010, seen in the hex as "10 00", low byte first, after the four
  // header bytes. The header's third byte is the report's sequence number, 1, and its fourth,
  // 0x0e, counts the 14 bytes that follow.
  EXPECT_EQ(events_named("pad").front(),
            R"({"mode":"live","lx":0.000,"ly":-0.000,"rx":0.000,"ry":-0.000,"lt":0.000,"rt":0.000,"battery":-1,)"
            R"("pressed":["a"],"n":1,"hb":0,"buttons":16,"raw":[0,0,0,0,0,0],)"
            R"("hex":"20 00 01 0e 10 00 00 00 00 00 00 00 00 00 00 00 00 00"})");
  // The tracking follows the reply, so its log line may come a moment after the driver's return.
  EXPECT_TRUE(eventually_logged(log_, literal("mando: botones 0x0010 (a)") + "$"));

  // An unlinked request is answered once: its late report never reaches the driver.
  ASSERT_TRUE(driver_->submit(interrupt_in(3)));
  // The request must be waiting at the pad before it is unlinked; otherwise the late report below
  // would have nothing to complete.
  ASSERT_TRUE(eventually([&] { return usb_->pending_inputs() == 1; }));
  // The unlink has its own number, 4, and names request 3. Its reply carries the 4, with -104
  // (connection reset) as the status of a request taken back.
  ASSERT_TRUE(driver_->unlink(4, 3));
  ret = next_return();
  EXPECT_EQ(ret.command, 4u);
  EXPECT_EQ(ret.seqnum, 4u);
  EXPECT_EQ(ret.status, -104);
  // Completes request 3 after its unlink. Were that passed on, the next return read would carry 3
  // instead of 5.
  usb_->complete_pending_inputs(testkit::gip_input_report(2, 0));
  usb_->push_report(testkit::gip_input_report(3, 0x0020));
  ASSERT_TRUE(driver_->submit(interrupt_in(5)));
  ret = next_return();
  EXPECT_EQ(ret.command, 3u);
  EXPECT_EQ(ret.seqnum, 5u);
}

TEST_F(AttachedPad, NinetyFailedInputsReleaseThePad) {
  testkit::FakeUsbScript script;
  script.input_failure = -71;
  attach(script);
  // One request at a time, each answered before the next, so the failures form one unbroken run.
  // The ninetieth still gets its own status before the pad is released.
  for (std::uint32_t seqnum = 1; seqnum <= 90; ++seqnum) {
    ASSERT_TRUE(driver_->submit(interrupt_in(seqnum)));
    auto ret = next_return();
    ASSERT_EQ(ret.seqnum, seqnum);
    EXPECT_EQ(ret.status, -71);
  }
  auto ended = wait_result(session_);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().detail, "sesión con el servidor terminada");
  EXPECT_TRUE(
      has_log_line(log_, literal("servidor: 90 entradas seguidas con error (status -71); el mando parece dormido o "
                                 "ausente. Soltando para reconectar.") +
                             "$"));
}

// Body of a vibration request: id, motor mask, four levels in the order lt, rt, lm, rm (so 7 and 8
// are the main motors), on and off times in ms, repeat and mode. Numbers are low byte first; the
// untouched high bytes stay zero.
Bytes server_rumble(std::uint8_t mode, std::uint8_t repeat) {
  std::uint8_t payload[15] = {};
  payload[0] = 31;  // request id
  payload[4] = 0x03;
  payload[7] = 60, payload[8] = 60;
  payload[9] = 150;
  payload[11] = 50;
  payload[13] = repeat;
  payload[14] = mode;
  return build_link_message({.type = 0x41, .device_token = token}, payload);
}

TEST_F(AttachedPad, RumbleFromTheServerAndFromThePage) {
  attach();
  phone_.send_message(server_rumble(0, 2));
  // Repeat 2 means three pulses, each an on and an off step: six commands. A report follows its
  // command's completion, so six reports prove that all six commands are already recorded.
  ASSERT_TRUE(eventually([&] { return usb_->messages(0x42).size() == 6; }));
  auto commands = rumble_commands();
  ASSERT_EQ(commands.size(), 6u);
  std::vector<int> main_levels;
  for (const auto& c : commands) {
    ASSERT_EQ(c.data.size(), 13u);
    EXPECT_EQ(c.data[5], 0x03);
    main_levels.push_back(c.data[8]);
  }
  EXPECT_EQ(main_levels, (std::vector<int>{60, 0, 60, 0, 60, 0}));
  auto reports = usb_->messages(0x42);
  for (std::size_t i = 0; i < reports.size(); ++i) {
    EXPECT_EQ(le_at(reports[i], 33, 4), 31u);
    EXPECT_EQ(le_at(reports[i], 37, 4), 0u);
    EXPECT_EQ(reports[i][46], i + 1);
    EXPECT_EQ(reports[i][47], i == 5 ? 1 : 0);
  }
  ASSERT_TRUE(eventually_logged(log_, literal("háptica remota #31: enviada") + "$"));

  // "lm=40" from the page.
  auto sender = haptic_command_sender(*context_.haptic_commands);
  ASSERT_TRUE(sender);
  auto [reply, answer] = core::oneshot_channel<HapticReply>();
  sender->send(HapticCommand{"", "", std::move(reply), LevelQuad{0, 0, 40, 0}});
  // The receiver is a parameter, not a capture: the lambda object dies at the end of this
  // statement, while the coroutine keeps its own copy of its parameters.
  auto replied = io_.spawn([](core::OneshotReceiver<HapticReply> rx) -> asio::awaitable<std::optional<HapticReply>> {
    co_return co_await rx.recv();
  }(std::move(answer)));
  EXPECT_EQ(wait_result(replied), std::optional<HapticReply>("niveles"));
  commands = rumble_commands();
  ASSERT_EQ(commands.size(), 7u);
  // The third byte is 7: the page's command continues the numbering of the server's six. Mask 0x0F
  // addresses all four motors, and 0x28 is the 40 asked for on lm.
  EXPECT_EQ(commands.back().data,
            (Bytes{0x09, 0x00, 0x07, 0x09, 0x00, 0x0F, 0x00, 0x00, 0x28, 0x00, 0xFF, 0x00, 0xEB}));
  EXPECT_EQ(commands.back().device_id, token);
}

TEST_F(AttachedPad, AnnounceKickReplaysTheStartUpAfterSetConfiguration) {
  SessionOptions options;
  options.attachment = attachment_runner(AttachmentOptions{.announce_kick = true});
  attach({}, std::move(options));
  UsbipSubmit set_configuration;
  set_configuration.seqnum = 1;
  // SET_CONFIGURATION with value 1 and no data stage, the request that sets off the replay.
  const std::uint8_t setup[8] = {0x00, 0x09, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::copy(std::begin(setup), std::end(setup), set_configuration.setup);
  ASSERT_TRUE(driver_->submit(set_configuration));
  EXPECT_EQ(next_return().seqnum, 1u);
  // The five announce steps reached the pad after the driver's own request.
  ASSERT_TRUE(eventually([&] { return usb_->controls().size() == 6; }));
  auto controls = usb_->controls();
  ASSERT_EQ(controls.size(), 6u);
  EXPECT_EQ((std::vector<std::uint8_t>(controls[0].setup.begin(), controls[0].setup.end())),
            (std::vector<std::uint8_t>(std::begin(setup), std::end(setup))));
  // Index 0 is the driver's own request, so step i of the sequence is control i + 1.
  for (std::size_t i = 0; i < announce_sequence.size(); ++i)
    EXPECT_EQ(controls[i + 1].setup, announce_sequence[i].setup);
  EXPECT_TRUE(has_log_line(log_, literal("puente: GET_DESCRIPTOR(dispositivo, 18) inyectado → status 0") + "$"));
}

TEST_F(AttachedPad, LatencyIsMeasuredReportedAndShown) {
  // Latency events go to the page only while the window is shown; the reports to the phone do not
  // depend on it.
  context_.window_shown->store(true);
  attach();
  for (std::uint32_t seqnum = 1; seqnum <= 5; ++seqnum) {
    usb_->push_report(testkit::gip_input_report(static_cast<std::uint8_t>(seqnum), 0));
    ASSERT_TRUE(driver_->submit(interrupt_in(seqnum)));
    EXPECT_EQ(next_return().seqnum, seqnum);
  }
  // Eight probes go out at once; the statistics follow within a few seconds.
  ASSERT_TRUE(eventually([&] { return usb_->messages(0x43).size() >= 8; }));
  ASSERT_TRUE(eventually([&] { return !usb_->messages(0x45).empty(); }));
  auto report = usb_->messages(0x45).front();
  ASSERT_EQ(report.size(), 65u);
  EXPECT_EQ(le_at(report, 25, 4), token);
  EXPECT_EQ(le_at(report, 33, 2), 5000u);
  EXPECT_GE(le_at(report, 35, 2), 1u);
  // Deliveries are counted since the previous pass, so only the first report can hold all five.
  EXPECT_EQ(le_at(report, 61, 4), 5u);  // the five reports delivered
  ASSERT_TRUE(eventually([&] { return !events_named("latency").empty(); }));
  // Only the window length is compared, as the measured times differ from run to run.
  EXPECT_NE(events_named("latency").front().find(R"("windowMs":5000})"), std::string::npos);
}

}  // namespace
}  // namespace larkspool::client_vh
