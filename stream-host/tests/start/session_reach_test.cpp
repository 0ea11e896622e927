// The session endpoints are reached through any address of the host: in a network namespace of
// the test's own, a GameStream test client launches through 127.0.0.1 and negotiates and connects
// there, while sessionUrl0 and LocalIP keep naming the address behind the default route.
#include <filesystem>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/options.h"
#include "stream-host/tests/start/running_host.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/gamestream/gamestream_session_client.h"
#include "testkit/net/ports.h"
#include "testkit/process/child_process.h"
#include "testkit/process_options.h"

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;
namespace tk = testkit;
using namespace std::chrono_literals;

// Checks that a client coming in through loopback can pair, launch, negotiate over RTSP and open
// the control connection, whichever address the host announces. The parameterized test starts a
// child process with a network of its own, and the child runs the whole exchange against a
// RunningHost and reports through its exit code. The steps build on one another: pairing precedes
// the launch, the launch must reach the session runtime before RTSP begins, and the control
// stream's SETUP reply supplies the port and the data for the last connect.
constexpr std::string_view client_id = "REACH-CLIENT";

struct ReachCase {
  // Used as the test's name suffix, where GoogleTest takes only letters, digits and underscores,
  // and as the case's data folder, so it must differ between cases.
  const char* name;
  std::optional<std::string> lan_address;  // none: only loopback, so the lookup finds 127.0.0.1
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in ReachCase's namespace;
// without it a failing case would be printed as raw bytes.
void PrintTo(const ReachCase& c, std::ostream* os) { *os << c.name; }

// Gives 0 when the header is missing or starts differently, which callers treat as no port. For
// "server_port=5000" the 12 characters of the prefix are cut and 5000 is returned; stoul stops at
// the first character that is not a digit.
std::uint16_t server_port(const tk::RtspReply& reply) {
  auto transport = reply.header("Transport").value_or("");
  constexpr std::string_view prefix = "server_port=";
  if (!transport.starts_with(prefix)) return 0;
  return static_cast<std::uint16_t>(std::stoul(transport.substr(prefix.size())));
}

// Runs inside the namespace: pair, launch, then OPTIONS to PLAY and the ENet connect, all
// through 127.0.0.1.
void launch_and_play(const ReachCase& c) {
  // A data folder of this child's own, below the test program's.
  auto places = *testkit::environment_platform_options().data;
  places.local_app_data = (fs::path(places.local_app_data) / c.name).string();

  StartOptions options;  // no address given: the host looks its LAN address up itself
  options.settings = std::make_shared<core::SettingsStore>(places, core::program_log());
  options.data = places;
  options.seal = testkit::environment_platform_options();
  // These three ports are picked before the start because the client needs their numbers; the
  // three set to 0 below are left to the system and read from the SETUP replies.
  options.http_port = tk::free_port();
  options.https_port = tk::free_port();
  options.rtsp_port = tk::free_port();
  options.video_port = 0;
  options.control_port = 0;
  options.audio_port = 0;
  // RunningHost takes its own copy of the options, so the ports can still be read from this one.
  // Its destructor stops the host on the early returns of the ASSERT lines too.
  testing::RunningHost host(options, core::program_log());
  ASSERT_TRUE(host.failure().empty()) << host.failure();
  std::string lan = c.lan_address.value_or("127.0.0.1");
  auto rtsp_port = *options.rtsp_port;

  auto client = tk::GameStreamClient::create(std::string(client_id), "Salón");
  ASSERT_TRUE(client.has_value()) << client.error().detail;
  // RunningHost types this same PIN for each pairing request; another one here would not match.
  auto attempt = client->start_pairing(*options.http_port, tk::PairMode::Pin, std::string(testing::running_host_pin));
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  auto paired = client->finish_pairing(*options.http_port, *attempt);
  ASSERT_TRUE(paired.paired) << paired.stage << " " << paired.status.code;

  auto info = client->https_get(*options.https_port, "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_EQ(tk::xml_element(info->body, "LocalIP"), lan) << info->body;

  auto launched = client->https_get(
      *options.https_port,
      fmt::format("/launch?uniqueid={}&rikey={}&rikeyid=1&appid=1&mode=1280x720x60", client_id, std::string(32, 'A')));
  ASSERT_TRUE(launched.has_value()) << launched.error().detail;
  EXPECT_EQ(tk::xml_element(launched->body, "sessionUrl0"), fmt::format("rtsp://{}:{}", lan, rtsp_port))
      << launched->body;

  // The HTTPS reply alone does not show that the session runtime has taken the launch; RTSP starts
  // only once its Launched event is seen.
  ASSERT_TRUE(host.wait_launched(10s));
  // The URL names the announced address, while rtsp_request is given just the port to connect to.
  auto url = fmt::format("rtsp://{}:{}", lan, rtsp_port);
  auto options_reply = tk::rtsp_request(rtsp_port, "OPTIONS", url, 1);
  ASSERT_TRUE(options_reply.has_value()) << options_reply.error().detail;
  EXPECT_EQ(options_reply->status, 200);
  auto describe = tk::rtsp_request(rtsp_port, "DESCRIBE", url, 2);
  ASSERT_TRUE(describe.has_value()) << describe.error().detail;
  EXPECT_EQ(describe->status, 200);

  std::optional<tk::RtspReply> control;
  // OPTIONS and DESCRIBE used 1 and 2; the three SETUPs take 3 to 5, ANNOUNCE 6 and PLAY 7.
  std::uint32_t cseq = 3;
  for (std::string_view stream : {"video/0/0", "audio/0/0", "control/13/0"}) {
    auto setup = tk::rtsp_request(rtsp_port, "SETUP", fmt::format("{}/streamid={}", url, stream), cseq++);
    ASSERT_TRUE(setup.has_value()) << setup.error().detail;
    // Fatal, so a refused SETUP never gets as far as the use of control below, which is filled by
    // the last of the three streams.
    ASSERT_EQ(setup->status, 200) << stream;
    EXPECT_NE(server_port(*setup), 0) << stream;
    if (stream.starts_with("control")) control = std::move(*setup);
  }
  auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", url, cseq++, {}, tk::announce_body({}));
  ASSERT_TRUE(announce.has_value()) << announce.error().detail;
  EXPECT_EQ(announce->status, 200);
  auto play = tk::rtsp_request(rtsp_port, "PLAY", url, cseq++);
  ASSERT_TRUE(play.has_value()) << play.error().detail;
  EXPECT_EQ(play->status, 200);

  // A missing header counts as "0", since stoul throws on text without a number.
  auto connect_data = static_cast<std::uint32_t>(std::stoul(control->header("X-SS-Connect-Data").value_or("0")));
  auto peer = tk::ControlPeer::connect(server_port(*control), connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  peer->disconnect();
}

class SessionReach : public ::testing::TestWithParam<ReachCase> {};

TEST_P(SessionReach, TheClientLaunchesAndConnectsThroughLoopback) {
  const auto& c = GetParam();
  auto outcome = tk::run_in_child({.own_network = true, .lan_address = c.lan_address}, [&c] {
    launch_and_play(c);
    // A failed ASSERT only returns from launch_and_play, and the failures recorded in the child
    // stay there, so the exit code carries them to the parent.
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  if (outcome.kind == tk::ChildOutcome::Kind::Skipped) GTEST_SKIP() << outcome.detail;
  EXPECT_TRUE(outcome.kind == tk::ChildOutcome::Kind::Passed) << outcome.detail;
}

// The second case tells the two addresses apart: in the first, the announced address and the one
// the client uses are both 127.0.0.1.
INSTANTIATE_TEST_SUITE_P(Namespaces, SessionReach,
                         ::testing::Values(ReachCase{"LoopbackOnly", std::nullopt},
                                           ReachCase{"LanAddressOnLoopback", "192.168.77.10"}),
                         [](const ::testing::TestParamInfo<ReachCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larkspool::stream_host
