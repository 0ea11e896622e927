// The bridge against the fake phone over real loopback sockets: the session from the login to the
// attachment, the local USB/IP server as Linux's own usbip tool and the test client see it, the
// stand-in attach tool, switches, and the return to the preferred server.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <optional>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/link/offered_devices.h"
#include "client-vh/runtime/attachment_cycle.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/bridge_session.h"
#include "client-vh/runtime/runtime_workers.h"
#include "client-vh/runtime/server_switching.h"
#include "client-vh/runtime/session_state.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/settings/settings.h"
#include "platform/process/process.h"
#include "platform/usbip/usbip_tool.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"
#include "testkit/net/socket_queues.h"
#include "testkit/phone/fake_phone.h"
#include "testkit/phone/fake_phone_devices.h"
#include "testkit/usbip/usbip_test_client.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

testkit::FakeUsbDevice pad() {
  testkit::FakeUsbDevice d;
  d.vid = 0x045E;
  d.pid = 0x02EA;
  d.manufacturer = "Microsoft";
  d.product = "Controller";
  d.token = 0xC0DE01;
  return d;
}

testkit::FakeUsbDevice other_pad() {
  testkit::FakeUsbDevice d;
  d.vid = 0x054C;
  d.pid = 0x09CC;
  d.manufacturer = "Sony";
  d.product = "Wireless Controller";
  d.token = 0xC0DE02;
  d.speed = 3;
  return d;
}

// A phone with its devices.
struct Phone {
  explicit Phone(testkit::FakeDeviceScript script, std::uint16_t port = 0)
      : phone(config(port)), devices(phone, std::move(script)) {}
  static testkit::FakePhoneConfig config(std::uint16_t port) {
    testkit::FakePhoneConfig c;
    c.port = port;
    return c;
  }
  int logins() const {
    int n = 0;
    for (const auto& s : phone.sessions()) n += s.login.has_value();
    return n;
  }
  testkit::FakePhone phone;
  testkit::FakePhoneDevices devices;
};

// A status payload as sent: the text and, for a line the page words itself, its key and values.
std::string status_text(const std::string& text, bool online, std::string_view key = {},
                        std::string_view values = "{}") {
  if (key.empty()) return fmt::format("{{\"text\":\"{}\",\"online\":{}}}", text, online);
  return fmt::format("{{\"text\":\"{}\",\"online\":{},\"key\":\"{}\",\"values\":{}}}", text, online, key, values);
}

class BridgeAgainstFakePhone : public ::testing::Test {
 protected:
  void SetUp() override {
    context_.cells->select_device(0x045E, 0x02EA);
    usbip_port_ = testkit::free_port();
    events_.emplace(context_.events.subscribe());
    io_.watch_tool_runs(context_);
  }
  bool attachment_active() { return context_.signals->attachment_active.load(); }
  bool session_active() { return context_.signals->session_active.load(); }
  // Whether a status event with this payload was sent so far.
  bool seen_status(const std::string& payload) {
    while (auto item = events_->try_recv()) {
      if (auto* event = std::get_if<UiEvent>(&*item); event && std::string(event->name) == "status")
        statuses_.push_back(event->payload);
    }
    return std::find(statuses_.begin(), statuses_.end(), payload) != statuses_.end();
  }
  void TearDown() override {
    io_.stop();
    phones_.clear();
  }

  Phone& add_phone(testkit::FakeDeviceScript script, std::uint16_t port = 0) {
    phones_.push_back(std::make_unique<Phone>(std::move(script), port));
    return *phones_.back();
  }
  void remember(const std::string& preferred, const std::vector<std::string>& servers) {
    core::UserSettings settings;
    settings.server = preferred;
    settings.servers = servers;
    ASSERT_TRUE(context_.settings->save(settings));
  }
  std::future<core::Result<void>> start_session(const std::string& server, SessionOptions options = {}) {
    context_.cells->set_current_server(server);
    return io_.spawn(bridge_session_loop(server, "PC-PRUEBA", SessionParts(context_), usbip_port_, std::move(options)));
  }
  std::optional<std::string> status() { return context_.status->get().value(); }
  bool status_is(const std::string& text, bool online, std::string_view key = {}, std::string_view values = "{}") {
    return eventually([&] { return status() == std::optional<std::string>(status_text(text, online, key, values)); });
  }
  // The local USB/IP server listens on its port.
  bool serving() {
    return eventually([&] { return testkit::tcp_accept_backlog(usbip_port_).has_value(); });
  }
  bool attached() {
    return eventually([&] { return context_.signals->usbip_attached.load(); });
  }
  testkit::UsbipTestClient usbip_client() {
    auto c = testkit::UsbipTestClient::connect(usbip_port_);
    EXPECT_TRUE(c) << c.error().detail;
    return std::move(*c);
  }

  core::test_support::TempPlaces env_;
  StandInUsbip tool_{env_.root()};
  IoThread io_{runtime_worker_count};  // two threads on one context: stricter than the program's one for the bridge
  testkit::CapturedLog log_;
  BridgeContext context_ = tool_.served(test_bridge_context(false, env_, log_.log()));
  std::uint16_t usbip_port_ = 0;
  std::vector<std::unique_ptr<Phone>> phones_;
  std::optional<UiEventReceiver> events_;
  std::vector<std::string> statuses_;
};

TEST_F(BridgeAgainstFakePhone, ServesTheChosenDeviceToTheUsbipTool) {
  auto& phone = add_phone({.devices = {other_pad(), pad()}, .server_name = "Pixel de prueba"});
  remember(phone.phone.server_address(), {phone.phone.server_address()});
  auto session = start_session(phone.phone.server_address());
  ASSERT_TRUE(serving());

  EXPECT_EQ(phone.devices.descriptor_requests(), std::vector<std::uint32_t>{0xC0DE01});
  EXPECT_EQ(
      context_.meta->get().value(),
      std::optional<std::string>(R"({"name":"Controller","meta":"Microsoft · 045e:02ea","server":"Pixel de prueba"})"));
  EXPECT_EQ(
      context_.devices->get().value(),
      std::optional<std::string>(
          R"([{"name":"Wireless Controller","meta":"Sony · 054c:09cc","vid":"054c","pid":"09cc","inUse":false,"current":false},)"
          R"({"name":"Controller","meta":"Microsoft · 045e:02ea","vid":"045e","pid":"02ea","inUse":false,"current":true}])"));
  EXPECT_TRUE(has_log_line(log_, literal("dispositivo: Microsoft Controller (token 0xc0de01)") + "$"));
  EXPECT_TRUE(has_log_line(log_, literal("el servidor ofrece: Sony Wireless Controller (054c:09cc)") + "$"));
  EXPECT_TRUE(status_is("Mando disponible. Adjuntándolo por USB/IP (vhci-hcd)…", true, "main.status.attaching"));

  // Linux's own usbip tool reads the device list.
  static const std::filesystem::path system_places[] = {"/usr/sbin/usbip", "/usr/bin/usbip", "/sbin/usbip"};
  auto real_tool = platform::find_tool(system_places, nullptr, "usbip");
  ASSERT_TRUE(real_tool) << "the usbip package is not installed";
  auto listed = platform::run_and_wait(
      {real_tool->string(), "--tcp-port", std::to_string(usbip_port_), "list", "-r", "127.0.0.1"}, 20s);
  ASSERT_TRUE(listed) << listed.error().detail;
  EXPECT_EQ(listed->exit_code, 0) << listed->err;
  EXPECT_NE(listed->out.find("1-1:"), std::string::npos) << listed->out;
  EXPECT_NE(listed->out.find("045e:02ea"), std::string::npos) << listed->out;

  // The stand-in tool was asked to attach bus id 1-1 on this port.
  ASSERT_TRUE(eventually([&] {
    return tool_.calls().find(fmt::format("--tcp-port\t{}\tattach\t-r\t127.0.0.1\t-b\t1-1\n", usbip_port_)) !=
           std::string::npos;
  }));
  ASSERT_TRUE(attached());

  auto refused = usbip_client().request_import("1-2");
  ASSERT_TRUE(refused) << refused.error().detail;
  EXPECT_EQ(refused->raw, (Bytes{0x01, 0x11, 0x00, 0x03, 0x00, 0x00, 0x00, 0x04}));

  auto driver = usbip_client();
  auto imported = driver.request_import("1-1");
  ASSERT_TRUE(imported) << imported.error().detail;
  EXPECT_EQ(imported->raw.size(), 320u);
  ASSERT_TRUE(imported->device);
  EXPECT_EQ(imported->device->vendor_id, 0x045E);
  EXPECT_EQ(imported->device->product_id, 0x02EA);
  EXPECT_EQ(imported->device->speed, 2u);  // no speed report for it: Full

  // The claim is granted and the attachment holds the device.
  ASSERT_TRUE(eventually([&] { return phone.devices.claims() == std::vector<std::uint32_t>{0xC0DE01}; }));
  EXPECT_TRUE(status_is("", true));
  EXPECT_TRUE(eventually([&] { return attachment_active(); }));

  // A device switch ends the attachment and the session at once, and releases the port.
  context_.cells->select_device(0x054C, 0x09CC);
  auto result = wait_result(session);
  EXPECT_TRUE(result) << result.error().detail;
  EXPECT_FALSE(attachment_active());
  EXPECT_NE(context_.signals->last_attachment_end.load(), 0u);
  EXPECT_TRUE(eventually([&] {  // claimed, then given back
    return phone.devices.claims() == std::vector<std::uint32_t>{0xC0DE01, 0xC0DE01};
  }));
  EXPECT_NE(tool_.calls().find("detach\t-p\t0\n"), std::string::npos) << tool_.calls();
  EXPECT_EQ(status(),
            std::optional<std::string>(status_text("Cambiando de dispositivo…", true, "main.status.switching")));
  EXPECT_FALSE(session_active());
}

TEST_F(BridgeAgainstFakePhone, TheDriverLettingGoReattachesOnAFreshLink) {
  auto& phone = add_phone({.devices = {pad()}});
  SessionOptions options;
  options.reattach_delay = 10ms;
  auto session = start_session(phone.phone.server_address(), options);
  ASSERT_TRUE(serving());
  // The attach tool has returned before its import can be let go, as with the real driver; on a
  // busy machine the stand-in could otherwise still be attaching when the reattach looks for ports.
  ASSERT_TRUE(attached());
  {
    auto driver = usbip_client();
    ASSERT_TRUE(driver.request_import("1-1"));
    ASSERT_TRUE(eventually([&] { return phone.devices.claims().size() == 1; }));
    ASSERT_TRUE(eventually([&] { return attachment_active(); }));
  }  // the driver closes its connection
  // The page hears why the attachment ended.
  ASSERT_TRUE(eventually([&] {
    return seen_status(
        status_text("Mando liberado por el driver. Volviendo a adjuntarlo…", true, "main.status.releasedByDriver"));
  }));
  // Attached again: the stale port of the first attach is released first.
  ASSERT_TRUE(eventually([&] {
    auto calls = tool_.calls();
    auto second = calls.find("\tattach\t", calls.find("\tattach\t") + 1);
    return second != std::string::npos && calls.find("detach\t-p\t0") < second;
  })) << tool_.calls();

  auto driver = usbip_client();
  ASSERT_TRUE(driver.request_import("1-1"));
  // A second login, the same device's offer, the first token claimed again; no second dump.
  ASSERT_TRUE(eventually([&] { return phone.devices.claims().size() == 3; }));
  EXPECT_EQ(phone.devices.claims(), (std::vector<std::uint32_t>{0xC0DE01, 0xC0DE01, 0xC0DE01}));
  EXPECT_EQ(phone.logins(), 2);
  EXPECT_EQ(phone.devices.descriptor_requests().size(), 1u);

  // The phone goes away: the session ends with its error and the device is released.
  phone.phone.disconnect();
  auto result = wait_result(session);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().detail, "sesión con el servidor terminada");
  // The attachment ended on the server's side: the page says so.
  EXPECT_EQ(status(), std::optional<std::string>(
                          status_text("Servidor desconectado. Reintentando…", false, "main.status.serverGone")));
}

// Whatever reaches the local port is not the phone's: an import that sends what no driver sends
// is closed, and the phone session goes on to attach the device again.
TEST_F(BridgeAgainstFakePhone, AMalformedCommandAfterAnImportEndsThatImportAlone) {
  auto& phone = add_phone({.devices = {pad()}});
  SessionOptions options;
  options.reattach_delay = 10ms;
  auto session = start_session(phone.phone.server_address(), options);
  ASSERT_TRUE(serving());
  ASSERT_TRUE(attached());
  auto rogue = usbip_client();
  ASSERT_TRUE(rogue.request_import("1-1"));
  ASSERT_TRUE(eventually([&] { return attachment_active(); }));
  ASSERT_TRUE(rogue.send_raw(Bytes(48, 0)));
  EXPECT_TRUE(rogue.wait_closed(testkit::wait_guard));
  ASSERT_TRUE(eventually_logged(log_, literal("adjunto terminado: Ok(Dropped)")));
  EXPECT_TRUE(
      has_log_line(log_, literal("USB/IP: la conexión importada rompió el protocolo (formato USB/IP inválido: "
                                 "valor 0 no válido para `command`); se cierra esa importación y la sesión sigue")));
  EXPECT_EQ(session.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(session_active());
  EXPECT_FALSE(has_log_line(log_, "sesión con el servidor terminada"));

  // The device is attached again and the next import is served on the same phone session.
  ASSERT_TRUE(eventually([&] {
    auto calls = tool_.calls();
    return calls.find("\tattach\t", calls.find("\tattach\t") + 1) != std::string::npos;
  })) << tool_.calls();
  auto driver = usbip_client();
  ASSERT_TRUE(driver.request_import("1-1"));
  ASSERT_TRUE(eventually([&] { return attachment_active(); }));
  EXPECT_EQ(phone.devices.claims().size(), 3u);  // claimed, given back, claimed again
  EXPECT_EQ(session.wait_for(0ms), std::future_status::timeout);
}

TEST_F(BridgeAgainstFakePhone, WaitsForTheChosenDeviceUntilASwitch) {
  auto& phone = add_phone({.devices = {other_pad(), other_pad()}});
  auto session = start_session(phone.phone.server_address());
  const std::string waiting =
      "Conectado con el servidor. Ofrece: Sony Wireless Controller (054c:09cc). Esperando el dispositivo elegido (045e:02ea)…";
  const std::string offers = "{\"offers\":\"Sony Wireless Controller (054c:09cc)\",\"wanted\":\"045e:02ea\"}";
  ASSERT_TRUE(status_is(waiting, true, "main.status.otherOffers", offers));
  phone.devices.offer_now(other_pad());
  ASSERT_TRUE(eventually([&] { return offered_device_kind(*context_.offered_devices, 0x054C, 0x09CC) == 3; }));
  EXPECT_EQ(log_.count("el servidor ofrece:"), 1u);

  // The note the login queued goes out while the session waits. The bridge sent it before its
  // first read, but the phone's reader may not have taken it in yet when the offers were seen.
  EXPECT_TRUE(phone.phone.wait_until([](const auto& sessions) {
    if (sessions.empty()) return false;
    for (const auto& frame : sessions.front().frames) {
      std::string body(frame.body.begin(), frame.body.end());
      if (frame.is_control() && !body.empty() && body[0] == 0x48 && body.find("mic.available=0") != std::string::npos)
        return true;
    }
    return false;
  }));

  context_.cells->switch_server(phone.phone.server_address() + " ");  // same text once trimmed: no switch
  context_.cells->select_device(0x054C, 0x09CC);
  auto result = wait_result(session);
  EXPECT_TRUE(result);
  EXPECT_TRUE(has_log_line(log_, "cambio de dispositivo pedido: se reconecta$"));
  EXPECT_FALSE(session_active());
}

TEST_F(BridgeAgainstFakePhone, ASwitchEndsASessionStillConnecting) {
  testkit::FakePhoneConfig config;
  config.silence = testkit::PhoneSilence::BeforeServerId;  // accepts, then says nothing
  testkit::FakePhone mute(config);
  auto session = start_session(mute.server_address());
  ASSERT_TRUE(mute.wait_until([](const auto& sessions) { return !sessions.empty(); }));
  context_.cells->switch_server("127.0.0.1:9");
  auto result = wait_result(session);
  EXPECT_TRUE(result);
  EXPECT_FALSE(session_active());
}

TEST_F(BridgeAgainstFakePhone, ScriptedRefusalsAndSilencesEndTheSession) {
  struct Case {
    const char* name;
    testkit::DumpReply dump;
    testkit::ClaimReply claim;
    std::string error;
    std::string cause;
  };
  const Case cases[] = {
      {"silent dump", testkit::DumpReply::Silent, testkit::ClaimReply::Grant,
       "el móvil no mandó el volcado de descriptores en 1 s", ""},
      {"corrupt dump", testkit::DumpReply::Corrupt, testkit::ClaimReply::Grant, "volcado de descriptores ilegible", ""},
      {"bad device descriptor", testkit::DumpReply::BadDeviceDescriptor, testkit::ClaimReply::Grant,
       "árbol de descriptores", "valor 7 no válido para `device`"},
      {"wrong grant", testkit::DumpReply::Send, testkit::ClaimReply::WrongGrant, "claim",
       "el grant devolvió 0xc021fe en vez del token 0xc0de01"},
      {"short grant", testkit::DumpReply::Send, testkit::ClaimReply::ShortGrant, "claim",
       "el grant devolvió 0x0 en vez del token 0xc0de01"},
      {"silent claim", testkit::DumpReply::Send, testkit::ClaimReply::Silent, "claim",
       "el servidor no concedió el mando en 1 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& phone = add_phone({.devices = {pad()}, .dump = c.dump, .claim = c.claim});
    SessionOptions options;
    options.descriptor_limit = 1s;
    options.claim_limit = 1s;
    auto session = start_session(phone.phone.server_address(), options);
    if (c.error == "claim") {
      ASSERT_TRUE(serving());
      auto driver = usbip_client();
      ASSERT_TRUE(driver.request_import("1-1"));
    }
    auto result = wait_result(session);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().detail, c.error);
    if (!c.cause.empty()) {
      ASSERT_FALSE(result.error().causes.empty());
      EXPECT_EQ(result.error().causes.front(), c.cause);
    }
    EXPECT_FALSE(attachment_active());
    log_.clear();
  }
}

// The runtime: switches end the session at once and the next pass follows the new choice; the
// watcher returns to the preferred server once it answers again. Pauses and attach delays run
// out at once on the injected clock; the 20 s watcher cycles run when the test advances it.
class RuntimeAgainstFakePhones : public BridgeAgainstFakePhone {
 protected:
  void start_runtime() {
    clock_->on_sleep = [](core::AwaitingClock::duration d, std::size_t) {
      return d < std::chrono::seconds(5) || d == std::chrono::seconds(6) || d == std::chrono::seconds(8);
    };
    RuntimeOptions options;
    options.clock = clock_;
    runtime_ = io_.spawn_cancellable(run_bridge_runtime(RuntimeTaskParts(context_), usbip_port_, options));
  }
  void TearDown() override {
    if (runtime_.valid()) {
      io_.cancel_all();
      EXPECT_EQ(runtime_.wait_for(30s), std::future_status::ready);
    }
    BridgeAgainstFakePhone::TearDown();
  }
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  std::future<core::Result<void>> runtime_;
};

TEST_F(RuntimeAgainstFakePhones, ServerAndDeviceSwitchesAreFollowedAtOnce) {
  auto& a = add_phone({.devices = {pad()}});
  // The other pad comes first, so its speed report arrives while a session still waits.
  auto& b = add_phone({.devices = {other_pad(), pad()}});
  remember(a.phone.server_address(), {a.phone.server_address(), b.phone.server_address()});
  context_.cells->set_current_server(a.phone.server_address());
  start_runtime();
  ASSERT_TRUE(serving());
  EXPECT_EQ(context_.info->get().value(),
            std::optional<std::string>(info_payload(a.phone.server_address(), usbip_port_,
                                                    platform::pad_setup_problems(context_.places.platform))));

  log_.clear();
  const auto pauses = context_.signals->retry_pauses.load();
  context_.cells->switch_server(b.phone.server_address());
  ASSERT_TRUE(eventually([&] { return b.logins() == 1; }));
  ASSERT_TRUE(serving());
  EXPECT_TRUE(has_log_line(log_, "cambio de dispositivo pedido: se suelta el actual y se reconecta$"));
  EXPECT_EQ(context_.signals->retry_pauses.load(), pauses);  // straight on, no pause

  log_.clear();
  context_.cells->select_device(0x054C, 0x09CC);
  ASSERT_TRUE(eventually([&] { return b.logins() == 2; }));
  ASSERT_TRUE(serving());
  EXPECT_EQ(b.logins(), 2);
  EXPECT_EQ(b.devices.descriptor_requests(), (std::vector<std::uint32_t>{0xC0DE01, 0xC0DE02}));
  // Its speed was reported while the first session on b waited: exported as High.
  EXPECT_TRUE(
      has_log_line(log_, literal("dispositivo: velocidad High, según el móvil (que es quien lo tiene enchufado)")));
  EXPECT_EQ(
      context_.meta->get().value(),
      std::optional<std::string>(fmt::format(
          R"({{"name":"Wireless Controller","meta":"Sony · 054c:09cc","server":"{}"}})", b.phone.server_address())));
  EXPECT_EQ(a.logins(), 1);
}

// Linux sets no COMPUTERNAME: with no name given, the PC introduces itself by the host name the
// kernel holds.
TEST_F(RuntimeAgainstFakePhones, ThePcIntroducesItselfByItsHostName) {
  std::string host;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), host);
  ASSERT_FALSE(host.empty());
  auto& phone = add_phone({.devices = {pad()}});
  remember(phone.phone.server_address(), {phone.phone.server_address()});
  context_.cells->set_current_server(phone.phone.server_address());
  start_runtime();
  ASSERT_TRUE(eventually([&] { return phone.logins() == 1; }));
  const Bytes login = *phone.phone.sessions().front().login;
  // The PC's name: a NUL-padded field of 64 bytes at byte 97 of the login.
  ASSERT_GE(login.size(), 97u + 64u);
  std::string sent(login.begin() + 97, login.begin() + 97 + 64);
  sent.resize(sent.find('\0') == std::string::npos ? sent.size() : sent.find('\0'));
  EXPECT_EQ(sent, host.substr(0, 63));  // a name the field cannot hold is cut
}

TEST_F(RuntimeAgainstFakePhones, TheWatcherReturnsToThePreferredServerWhenItAnswersAgain) {
  // The preferred phone's pair of ports, held while it is down: bound and not listening, so a
  // dial is refused as by a phone that is off, and no other test's socket takes them meanwhile.
  // Both sides reuse the address, so the phone binds them while they are still held.
  asio::io_context holder;
  std::optional<asio::ip::tcp::acceptor> held_plain, held_encrypted;
  std::uint16_t preferred_port = 0;
  for (int attempt = 0; attempt < 50 && preferred_port == 0; ++attempt) {
    auto hold = [&](std::optional<asio::ip::tcp::acceptor>& socket, std::uint16_t port) {
      socket.emplace(holder);
      socket->open(asio::ip::tcp::v4());
      socket->set_option(asio::ip::tcp::acceptor::reuse_address(true));
      std::error_code ec;
      socket->bind({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
      return !ec;
    };
    if (!hold(held_plain, 0)) continue;
    auto plain = held_plain->local_endpoint().port();
    if (plain != 65535 && hold(held_encrypted, std::uint16_t(plain + 1))) preferred_port = plain;
  }
  ASSERT_NE(preferred_port, 0);
  auto preferred = fmt::format("127.0.0.1:{}", preferred_port);
  auto& fallback = add_phone({.devices = {pad()}});
  remember(preferred, {preferred, fallback.phone.server_address()});
  tool_.set("attach.exit", "1");  // nothing attached in Windows, which would hold the bridge where it is
  context_.cells->set_current_server(fallback.phone.server_address());
  start_runtime();
  ASSERT_TRUE(serving());

  auto watcher_sleeps = [&] {
    std::size_t n = 0;
    for (auto d : clock_->sleeps()) n += d == watcher_period;
    return n;
  };
  // One 20 s cycle: the watcher is done with it once its next sleep has begun.
  auto watcher_cycle = [&] {
    auto before = watcher_sleeps();
    clock_->advance(watcher_period);
    return eventually([&] { return watcher_sleeps() > before; });
  };
  ASSERT_TRUE(eventually([&] { return watcher_sleeps() == 1; }));
  ASSERT_TRUE(watcher_cycle());
  EXPECT_EQ(context_.cells->current_server(), fallback.phone.server_address());
  EXPECT_FALSE(has_log_line(log_, "ha vuelto"));

  auto& back = add_phone({.devices = {pad()}}, preferred_port);
  held_plain.reset();
  held_encrypted.reset();
  ASSERT_TRUE(watcher_cycle());
  ASSERT_TRUE(eventually([&] { return back.logins() == 1; }));
  EXPECT_TRUE(
      has_log_line(log_, literal(fmt::format("puente: {} ha vuelto; se deja {} y se vuelve al aparato que elegiste",
                                             preferred, fallback.phone.server_address()))));
  EXPECT_EQ(context_.cells->current_server(), preferred);
}

}  // namespace
}  // namespace larkspool::client_vh
