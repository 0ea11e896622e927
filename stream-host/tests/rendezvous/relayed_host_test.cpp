// The running host reached through the fake rendezvous server: its services over relay
// channels, a relayed peer's standing, and the public address a paired client is handed.
#include <cstdio>
#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/tests/temp_data_env.h"
#include "stream-host/tests/start/running_host.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/gamestream/gamestream_session_client.h"
#include "testkit/net/https_fake.h"
#include "testkit/net/ports.h"
#include "testkit/process/run_command.h"
#include "testkit/process_options.h"
#include "testkit/rendezvous/fake_rendezvous.h"

namespace larkspool::stream_host {
namespace {

namespace tk = testkit;
using namespace std::chrono_literals;

using tk::run_command;

// Starts a fake rendezvous server and then a host registered with it, so that tests can open
// channels as a remote client would. SetUp calls the two virtual hooks, which lets a derived
// fixture change the fake's options or the host's; from a constructor the overrides would not be
// reached.
class RelayedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = tk::FakeRendezvous::start(fake_options());
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    options_.rendezvous.endpoint = rendezvous_endpoint_from(fake_->endpoint().c_str());
    options_.settings = std::make_shared<core::SettingsStore>(temp_.places(), core::program_log());
    options_.data = temp_.places();
    options_.seal = testkit::environment_platform_options();
    // The tests need these three ports to connect and to build bridges, so they are picked before
    // the host starts and read back through http(), https() and rtsp().
    options_.http_port = tk::free_port();
    options_.https_port = tk::free_port();
    options_.rtsp_port = tk::free_port();
    options_.video_port = 0;
    options_.control_port = 0;
    options_.audio_port = 0;
    options_.local_ip = asio::ip::make_address("127.0.0.1");
    // Runs after the defaults are filled in and before the host is built from them, so an override
    // can still replace any option.
    before_start();
    host_.emplace(options_, core::program_log());
    ASSERT_TRUE(host_->failure().empty()) << host_->failure();
    // Tests send opens and knocks straight away, so SetUp does not return until the host's
    // registration has reached the fake.
    ASSERT_TRUE(fake_->wait_for_lines(1));
    ASSERT_TRUE(fake_->lines()[0].text.starts_with("{\"t\":\"register\"")) << fake_->lines()[0].text;
  }
  // Stops the host while the whole fixture still exists. Members of a derived fixture are
  // destroyed before host_, and the host may still be using a server held there.
  void TearDown() override { host_.reset(); }
  virtual tk::FakeRendezvousOptions fake_options() { return {}; }
  virtual void before_start() {}

  std::uint16_t http() const { return *options_.http_port; }
  std::uint16_t https() const { return *options_.https_port; }
  std::uint16_t rtsp() const { return *options_.rtsp_port; }

  // Runs a whole PIN pairing and hands over the client, ready for HTTPS requests. It returns a
  // value, so it uses EXPECT: the ASSERT macros need a void function. The extra parameters must be
  // set before pairing starts.
  tk::GameStreamClient paired(const std::string& uniqueid, std::uint16_t http_port,
                              std::map<std::string, std::string> extra = {}) {
    auto client = tk::GameStreamClient::create(uniqueid, "Móvil " + uniqueid);
    EXPECT_TRUE(client.has_value());
    client->set_pair_parameters(std::move(extra));
    auto attempt = client->start_pairing(http_port, tk::PairMode::Pin, std::string(testing::running_host_pin));
    EXPECT_TRUE(attempt.has_value()) << (attempt ? "" : attempt.error().detail);
    auto outcome = client->finish_pairing(http_port, *attempt);
    EXPECT_TRUE(outcome.paired) << outcome.stage << " " << outcome.status.code;
    return std::move(*client);
  }

  core::test_support::TempPlaces temp_;  // the host's data folder
  StartOptions options_;
  std::unique_ptr<tk::FakeRendezvous> fake_;
  std::optional<testing::RunningHost> host_;
};

TEST_F(RelayedHost, ServerInfoThroughAChannelIsWhatCurlGetsThenOneClose) {
  ASSERT_TRUE(fake_->send_open("call", 1, http(), "198.51.100.20"));
  ASSERT_TRUE(fake_->send_data("call", 1, "GET /serverinfo HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"));
  // The close marks the end of the reply, so the relayed bytes are compared only once they are
  // complete.
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes("call", 1) == 1; }));
  // With -i curl prints the status line and headers too, so the comparison below covers the whole
  // response and not just the body.
  auto direct = run_command(fmt::format("curl -s -i http://127.0.0.1:{}/serverinfo", http()));
  ASSERT_TRUE(direct.starts_with("HTTP/1.1 200 OK\r\n")) << direct;
  EXPECT_EQ(fake_->relay_bytes("call", 1), direct);
  // A later exchange on the link: still one close.
  ASSERT_TRUE(fake_->send_knock("later", "", {}));
  // Once the answer to the knock is in, the host has handled a later message on the same link, and
  // a repeated close would have had its chance to show.
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->lines().back().text.find("\"later\"") != std::string::npos; }));
  EXPECT_EQ(fake_->relay_closes("call", 1), 1u);
}

TEST_F(RelayedHost, ARelayedKnownDeviceIsNeverTakenForAHomeOne) {
  auto first = paired("FIRST-INSTALL", http(), {{"larkid", "stable-device-key"}});
  ASSERT_TRUE(host_->handle().set_client_trust("FIRST-INSTALL", true));
  // The same device key, through a channel whose `from` claims a home-network address.
  auto relayed_http = fake_->bridge("phone", http(), "fd00::5");
  ASSERT_NE(relayed_http, 0);
  auto reinstalled = tk::GameStreamClient::create("SECOND-INSTALL", "Móvil");
  ASSERT_TRUE(reinstalled.has_value());
  reinstalled->set_pair_parameters({{"larkid", "stable-device-key"}});
  auto info = reinstalled->http_get(relayed_http, "/serverinfo?larkid=stable-device-key");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_EQ(tk::xml_element(info->body, "LsKnownDevice"), "0") << info->body;
  // Directly from this machine the same question is answered as the home network's.
  auto home = reinstalled->http_get(http(), "/serverinfo?larkid=stable-device-key");
  ASSERT_TRUE(home.has_value());
  EXPECT_EQ(tk::xml_element(home->body, "LsKnownDevice"), "1") << home->body;

  auto attempt = reinstalled->start_pairing(relayed_http, tk::PairMode::ConfirmationCode);
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  EXPECT_FALSE(attempt->rebound);
  // finish_pairing blocks until somebody decides, so it runs on its own thread while this one
  // plays the person. The future from std::async waits in its destructor, so the captured locals
  // outlive the call even if an ASSERT returns early.
  auto finishing = std::async(std::launch::async, [&] { return reinstalled->finish_pairing(relayed_http, *attempt); });
  // It waits for a person, shown with the address the server named.
  ASSERT_TRUE(tk::eventually([&] { return !host_->handle().waiting_admissions().empty(); }));
  auto snapshot = host_->handle().waiting_admissions();
  // Points into snapshot, which therefore has to stay unchanged until the decision is made.
  auto pending = &snapshot.front();
  EXPECT_EQ(pending->uniqueid, "SECOND-INSTALL");
  EXPECT_EQ(pending->from, "fd00::5");
  ASSERT_TRUE(host_->handle().decide_admission(pending->attempt, false));  // the person says no
  EXPECT_FALSE(finishing.get().paired);
}

TEST_F(RelayedHost, RtspOfALaunchedSessionIsReachedThroughAChannel) {
  const std::string phone = "198.51.100.20";
  // One bridge per service, all from the same address: pairing goes over HTTP, the launch over
  // HTTPS and the session setup over RTSP.
  auto relayed_http = fake_->bridge("call", http(), phone);
  auto relayed_https = fake_->bridge("call", https(), phone);
  auto relayed_rtsp = fake_->bridge("call", rtsp(), phone);
  auto client = paired("RELAYED", relayed_http);
  auto launched = client.https_get(
      relayed_https,
      fmt::format("/launch?uniqueid=RELAYED&rikey={}&rikeyid=1&appid=1&mode=1280x720x60", std::string(32, 'A')));
  ASSERT_TRUE(launched.has_value()) << launched.error().detail;
  // The RTSP request is sent only after the launch has taken effect in the host.
  ASSERT_TRUE(host_->wait_launched(20s));
  // The URL names the host's own port, while the connection itself goes to the bridge's port.
  auto url = fmt::format("rtsp://127.0.0.1:{}", rtsp());
  auto reply = tk::rtsp_request(relayed_rtsp, "OPTIONS", url, 1);
  ASSERT_TRUE(reply.has_value()) << reply.error().detail;
  EXPECT_EQ(reply->status, 200);
  // An open for the video port is refused at once.
  ASSERT_TRUE(fake_->send_open("call", 77, host_->session_host().config->video_port, phone));
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes("call", 77) == 1; }));
}

// The public address lookup's answer reaches a paired client.
class LookedUpHost : public RelayedHost {
 protected:
  tk::FakeRendezvousOptions fake_options() override { return {.public_address = ""}; }
  void before_start() override {
    auto echo = tk::HttpsFake::start(folder_.path() / "echo");
    ASSERT_TRUE(echo.has_value());
    echo_ = std::move(*echo);
    // The reply ends in a line break and the test expects the address without it, so the host has
    // to trim what it receives.
    echo_->set_reply("/", {.body = "203.0.113.7\n"});
    // The fake signs with its own authority, which the host must be told about for the HTTPS
    // lookup to succeed.
    options_.https_ca_file = echo_->ca_file().string();
    options_.public_ip_services = {echo_->base_url() + "/"};
  }
  testing::TempFolder folder_;
  std::unique_ptr<tk::HttpsFake> echo_;
};

TEST_F(LookedUpHost, APairedClientIsHandedThePublicAddress) {
  // The lookup finishes some time after the host has started, so the test polls for its result
  // before a client asks.
  ASSERT_TRUE(tk::eventually([&] { return host_->handle().public_address() == "203.0.113.7"; }));
  auto client = paired("PAIRED", http());
  auto info = client.https_get(https(), "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_EQ(tk::xml_element(info->body, "LsPublicIp"), "203.0.113.7") << info->body;
  // Not to a stranger.
  auto stranger = run_command(fmt::format("curl -s http://127.0.0.1:{}/serverinfo", http()));
  EXPECT_EQ(tk::xml_element(stranger, "LsPublicIp"), "") << stranger;
}

}  // namespace
}  // namespace larkspool::stream_host
