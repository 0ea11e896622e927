// The vibration routes with the fake phone's pad attached: the page's levels and patterns reach
// the controller as GIP rumble through the attachment's haptics. And why a vibration was not felt,
// as the page hears it.
#include <gtest/gtest.h>

#include "client-vh/context/cells.h"
#include "client-vh/runtime/attachment_cycle.h"
#include "client-vh/runtime/bridge_session.h"
#include "client-vh/runtime/session_state.h"
#include "client-vh/tests/attachment_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "client-vh/tests/web/web_test_support.h"
#include "testkit/log/captured_log.h"
#include "testkit/phone/fake_phone.h"
#include "testkit/phone/fake_phone_devices.h"
#include "testkit/phone/fake_phone_usb_device.h"
#include "testkit/process/logged_port.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

// Drives the page's vibration routes over HTTP and checks what comes out at the far end. In the
// first test a request goes from the server harness through the haptic command slot in the shared
// context to the running bridge session, then to the fake phone, whose recorded transfers are
// compared. The fixture builds that chain in order: session, USB/IP import, filled slot, page. The
// second test needs no phone, because it replaces the rumble functions with ones that fail in
// known ways and reads the JSON replies.
constexpr std::uint32_t token = 0xC0DE01;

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

class VibrationRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.cells->select_device(0x045E, 0x02EA);
    io_.watch_tool_runs(context_);
    usb_.emplace(phone_, testkit::FakeUsbScript{}, devices_.message_hook());
    context_.cells->set_current_server(phone_.server_address());
    session_ = io_.spawn(bridge_session_loop(phone_.server_address(), "PC-PRUEBA", SessionParts(context_), 0));
    // The session picks its own port, so it is read from the log line; 0 means the line has not
    // appeared yet.
    ASSERT_TRUE(eventually([&] {
      usbip_port_ = testkit::logged_port(log_, R"(USB/IP en 127\.0\.0\.1:(\d+)$)");
      return usbip_port_ != 0;
    }));
    auto client = testkit::UsbipTestClient::connect(usbip_port_);
    ASSERT_TRUE(client) << client.error().detail;
    driver_.emplace(std::move(*client));
    auto imported = driver_->request_import("1-1");
    ASSERT_TRUE(imported) << imported.error().detail;
    // The slot fills some time after the import. Without this wait the first request could find no
    // pad to rumble.
    ASSERT_TRUE(eventually([&] { return core::slot_has_value(*context_.haptic_commands); }));
    server_.emplace(context_);
  }
  // Runs even when an assertion in SetUp failed, so the optionals may be empty and the session
  // future may be unset; waiting on an invalid future is undefined.
  void TearDown() override {
    server_.reset();
    driver_.reset();
    if (session_.valid()) {
      auto [vendor, product] = context_.cells->selected_device_value();
      // Selecting product 0x02EB instead of 0x02EA leaves the session without its pad, which is
      // the cue to finish. The wait is bounded and its result ignored, so a stuck session still
      // reaches the stop below.
      context_.cells->select_device(vendor, static_cast<std::uint16_t>(product + 1));
      session_.wait_for(std::chrono::seconds(20));
      context_.cells->select_device(0x045E, 0x02EA);
    }
    io_.stop();
  }
  // Keeps the recorded order, so the last element is the newest command.
  std::vector<testkit::SeenTransfer> rumble_commands() {
    std::vector<testkit::SeenTransfer> out;
    for (auto& t : usb_->transfers())
      if (t.endpoint == 1 && t.kind == 258) out.push_back(std::move(t));
    return out;
  }

  core::test_support::TempPlaces env_;
  StandInUsbip tool_{env_.root()};
  IoThread io_;
  testkit::FakePhone phone_{testkit::FakePhoneConfig{}};
  testkit::FakePhoneDevices devices_{phone_, testkit::FakeDeviceScript{.devices = {xbox_pad()}}};
  std::optional<testkit::FakePhoneUsbDevice> usb_;
  testkit::CapturedLog log_;  // the bridge session's and the page's lines
  // Built from env_, tool_ and log_, so it must stay declared after them.
  BridgeContext context_ = tool_.served(test_bridge_context(false, env_, log_.log()));
  std::uint16_t usbip_port_ = 0;
  std::optional<testkit::UsbipTestClient> driver_;
  std::future<core::Result<void>> session_;
  std::optional<web_test::ServerHarness> server_;
};

TEST_F(VibrationRoutes, LevelsAndPatternsReachThePad) {
  EXPECT_EQ(server_->call("/haptics").body, "{\"available\":true,\"via\":\"puente\"}");
  EXPECT_EQ(server_->call("/rumble?lm=40&lt=abc").body, "{\"ok\":true}");
  auto commands = rumble_commands();
  ASSERT_FALSE(commands.empty());
  auto gip = commands.back().data;
  ASSERT_EQ(gip.size(), 13u);
  gip[2] = 0;  // the command's sequence number
  // Thirteen bytes: a four-byte header, whose last byte gives the length 9, then nine of payload.
  // lm=40 arrives as 0x28, while lt=abc is no number and arrives as 0.
  EXPECT_EQ(gip, (Bytes{0x09, 0x00, 0x00, 0x09, 0x00, 0x0F, 0x00, 0x00, 0x28, 0x00, 0xFF, 0x00, 0xEB}));
  EXPECT_EQ(commands.back().device_id, token);

  // Counted first, so the earlier /rumble command cannot satisfy the check below.
  auto before = rumble_commands().size();
  auto reply = server_->call("/vibrate?motor=lm&pattern=pulso").body;
  EXPECT_TRUE(reply.starts_with("{\"ok\":true,\"via\":\"puente\",\"info\":")) << reply;
  EXPECT_GT(rumble_commands().size(), before);

  EXPECT_EQ(server_->call("/uistate?s=vib%3Dlm").body, "{\"ok\":true}");
}

// The page's key comes from the reason's kind, never from its words: a system's text that reads
// like a known reason is shown as said, without one.
TEST(RumbleReason, ItsKeyComesFromItsKind) {
  core::test_support::TempPlaces env;
  testkit::CapturedLog log;
  UiServerOptions options;
  options.neighbours.rumble = [](std::shared_ptr<HapticCommandSlot>,
                                 LevelQuad) -> asio::awaitable<std::optional<HapticFailure>> {
    // Worded like a known reason on purpose; the exact match on the whole body below proves that
    // no key was added.
    co_return HapticFailure::said("sin mando adjunto");
  };
  auto system_test = std::make_shared<RumbleTest>([](std::string, std::string) -> core::Expected<void, HapticFailure> {
    return std::unexpected(haptic_failure(HapticFailure::Why::NotYet));
  });
  options.neighbours.system_rumble_test = [system_test] { return system_test; };
  web_test::ServerHarness server(test_bridge_context(true, env, log.log()), std::move(options));
  EXPECT_EQ(server.call("/rumble?lt=10").body, "{\"ok\":false,\"error\":\"sin mando adjunto\"}");
  auto vibrate = server.call("/vibrate?motor=lm&pattern=pulso").body;
  // Only the ending is compared, which leaves the wording of the error free to change.
  EXPECT_TRUE(vibrate.ends_with(",\"key\":\"tools.vib.why.notYet\"}")) << vibrate;
}

}  // namespace
}  // namespace larkspool::client_vh
