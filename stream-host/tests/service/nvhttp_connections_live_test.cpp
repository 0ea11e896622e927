// The listeners' connections and life: a launch and its cancel, app assets, heads in pieces, silent
// and idle crowds, the ports freed at the stop or left unbound when one is taken.
#include "stream-host/tests/service/live_host.h"

namespace larkspool::stream_host {
namespace {

using namespace live_host;

std::string hex32(char digit) { return std::string(32, digit); }

TEST_F(LiveHost, LaunchMakesTheHostBusyUntilCancel) {
  auto client = paired_client("LAUNCHER");
  std::string launch = fmt::format("/launch?uniqueid=LAUNCHER&rikey={}&rikeyid=1&appid=1&mode=1280x720x60", hex32('A'));
  auto launched = client.https_get(https(), launch);
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(testkit::xml_element(launched->body, "sessionUrl0"), "rtsp://127.0.0.1:47999");
  EXPECT_EQ(testkit::xml_element(launched->body, "gamesession"), "1");

  auto info = client.https_get(https(), "/serverinfo");
  ASSERT_TRUE(info.has_value());
  auto busy = paired_lines();
  busy.insert(busy.end(), {"<currentgame>1", "<state>LARKSPOOL_SERVER_BUSY"});
  EXPECT_EQ(reply_lines(info->body), serverinfo_lines(config(), identity(), busy));

  auto second = client.https_get(https(), launch);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(testkit::xml_root_status(second->body)->code, 400);
  EXPECT_EQ(testkit::xml_root_status(second->body)->message, "An app is already running on this host");

  auto cancelled = client.https_get(https(), "/cancel");
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(testkit::xml_element(cancelled->body, "cancel"), "1");
  info = client.https_get(https(), "/serverinfo");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(reply_lines(info->body), serverinfo_lines(config(), identity(), paired_lines()));

  ASSERT_TRUE(wait_for_report(testkit::wait_guard, [&] { return commands_.size() >= 2; }));
  std::lock_guard lock(mutex_);
  ASSERT_EQ(commands_.size(), 2u);
  auto* sent = std::get_if<SessionCommand::Launch>(&commands_[0].value);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->record.width, 1280u);
  EXPECT_EQ(sent->record.fps, 60u);
  EXPECT_EQ(sent->record.rikeyid, 1u);
  EXPECT_EQ(sent->record.uniqueid, "LAUNCHER");
  ASSERT_TRUE(sent->record.app.has_value());
  EXPECT_EQ(sent->record.app->title, "Desktop");
  EXPECT_TRUE(std::holds_alternative<SessionCommand::Cancel>(commands_[1].value));
}

// Images the page would refuse reach the list by a hand edit of apps.json, which the start reads.
class ArtHost : public LiveHost {
 protected:
  void customize(StartOptions& options) override {
    testing::write_all(files_.path() / "small.png", png_);
    testing::write_all(files_.path() / "big.png", "\x89PNG\r\n\x1a\n" + std::string(3 * 1024 * 1024, 'p'));
    testing::write_all(files_.path() / "fake.png", "\xFF\xD8\xFF\xE0 not a png at all");
    // A FIFO with no writer: a plain open would wait in the listener for ever.
    ASSERT_EQ(::mkfifo((files_.path() / "pipe.png").c_str(), 0600), 0);
    Stored stored{.next_id = 6};
    stored.apps.push_back(AppEntry{.id = 2, .title = "Small", .image = (files_.path() / "small.png").string()});
    stored.apps.push_back(AppEntry{.id = 3, .title = "Big", .image = (files_.path() / "big.png").string()});
    stored.apps.push_back(AppEntry{.id = 4, .title = "Fake", .image = (files_.path() / "fake.png").string()});
    stored.apps.push_back(AppEntry{.id = 5, .title = "Pipe", .image = (files_.path() / "pipe.png").string()});
    auto folder = host_state_dir(*options.data);
    fs::create_directories(folder);
    testing::write_all(folder / "apps.json", apps_json_text(stored));
  }

  testing::TempFolder files_;
  std::string png_ = "\x89PNG\r\n\x1a\n" + std::string(1024, 'p');
};

TEST_F(ArtHost, AppAssetServesASmallPngAndARealNotFound) {
  auto client = paired_client("ART");
  const auto& png = png_;
  auto small = client.https_get(https(), "/appasset?appid=2");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->http_status, 200);
  EXPECT_EQ(small->content_type, "image/png");
  EXPECT_EQ(small->body, png);
  for (std::string target : {"/appasset?appid=3", "/appasset?appid=4", "/appasset?appid=5", "/appasset?appid=abc",
                             "/appasset", "/appasset?appid=1", "/appasset?appid=99"}) {
    SCOPED_TRACE(target);
    auto reply = client.https_get(https(), target);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->http_status, 404);
    EXPECT_EQ(reply->content_type, "text/plain");
    EXPECT_EQ(reply->body, "Not Found");
  }
  auto list = client.https_get(https(), "/applist");
  ASSERT_TRUE(list.has_value());
  EXPECT_NE(
      list->body.find(
          "<AppTitle>Desktop</AppTitle><ID>1</ID></App><App><IsHdrSupported>0</IsHdrSupported><AppTitle>Small</AppTitle><ID>2</ID>"),
      std::string::npos);
}

TEST_F(LiveHost, AHeadInPiecesGetsOneResponseAndBodyBytesAreIgnored) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), http()));
  socket.set_option(asio::ip::tcp::no_delay(true));
  auto ours = socket.local_endpoint().port();
  for (std::string piece : {"GET /server", "info HTTP/1.1\r", "\n\r"}) {
    asio::write(socket, asio::buffer(piece));
    // The server has read this piece before the next one is sent: each arrives on its own.
    ASSERT_TRUE(testkit::eventually([&] { return testkit::tcp_unread(http(), ours) == std::size_t{0}; })) << piece;
  }
  asio::write(socket, asio::buffer(std::string("\nBODY BYTES")));
  std::string response;
  asio::error_code ec;
  asio::read(socket, asio::dynamic_buffer(response), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n")) << response;
  EXPECT_EQ(response.find("HTTP/1.1", 1), std::string::npos);
}

class LimitedHost : public LiveHost {
  void customize(StartOptions& options) override {
    options.nvhttp.limits.head_timeout = std::chrono::milliseconds(300);
    options.nvhttp.limits.max_connections = 2;
  }
};

TEST_F(LimitedHost, SilentClientsAreDroppedAndTheCountIsBounded) {
  asio::io_context io;
  auto connect = [&] {
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), http()));
    return socket;
  };
  auto silent_a = connect();
  auto silent_b = connect();
  // The listener takes its connections one by one, in order, and counts each as it takes it.
  // Over the limit: it takes the place of the oldest silent one, and like them it is closed without
  // a word when its time is up.
  auto third = connect();
  std::string bytes;
  asio::error_code ec;
  asio::read(third, asio::dynamic_buffer(bytes), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(bytes.empty());
  // The silent ones are closed once their time to send a head has passed...
  asio::read(silent_a, asio::dynamic_buffer(bytes), ec);
  EXPECT_EQ(ec, asio::error::eof);
  asio::read(silent_b, asio::dynamic_buffer(bytes), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(bytes.empty());
  // ...and, once the listener has counted them out, a real request is served again.
  EXPECT_TRUE(testkit::eventually([&] {
    return plain_request(http(), "GET /serverinfo HTTP/1.1\r\n\r\n").find("LARKSPOOL_SERVER_FREE") != std::string::npos;
  }));
  auto body = run_command(fmt::format("curl -s http://127.0.0.1:{}/serverinfo", http()));
  EXPECT_EQ(reply_lines(body), serverinfo_lines(config(), identity()));
  // The same holds for a TLS client that never starts its handshake.
  auto silent_tls = asio::ip::tcp::socket(io);
  silent_tls.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), https()));
  asio::read(silent_tls, asio::dynamic_buffer(bytes), ec);
  EXPECT_NE(ec, asio::error_code{});
}

// Idle connections of one peer hold no more than its share: 500 of them on each listener, and a
// request from another loopback address is still answered (it used to get no answer at all once
// 64 idle connections held the listener).
TEST_F(LiveHost, FiveHundredIdleConnectionsOfOnePeerLeaveRoomForOthers) {
  // HTTPS lets in only a paired client: this one pairs first, then asks from 127.0.0.2.
  auto client = paired_client("0123456789ABCDEF");
  client.set_source_address(asio::ip::make_address("127.0.0.2"));
  for (bool tls : {false, true}) {
    std::uint16_t port = tls ? https() : http();
    SCOPED_TRACE(tls ? "https" : "http");
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 500; ++i) {
      idle.emplace_back(io);
      idle.back().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    auto started = std::chrono::steady_clock::now();
    auto reply = tls ? client.https_get(port, "/serverinfo") : client.http_get(port, "/serverinfo");
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(reply.has_value()) << reply.error().detail;
    EXPECT_NE(reply->body.find("<hostname>"), std::string::npos) << reply->body;
    std::printf("%s: answered beside 500 idle connections in %lld ms\n", tls ? "https" : "http",
                static_cast<long long>(waited.count()));
  }
}

// The crowd of the attack: 500 idle connections from 40 loopback addresses, each address within
// its share, fill a listener's total. A newcomer takes the place of the oldest connection that has
// not sent its head (or, over TLS, finished its handshake), so a real client arriving after the
// crowd is served, on each listener.
TEST_F(LiveHost, AnIdleCrowdFromFortyAddressesLeavesRoomForAClient) {
  ASSERT_TRUE(testkit::allow_open_files(2048));  // the crowd's 500, the listener's 256 and the rest of the test
  auto client = paired_client("0123456789ABCDEF");
  for (bool tls : {false, true}) {
    std::uint16_t port = tls ? https() : http();
    SCOPED_TRACE(tls ? "https" : "http");
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> crowd;
    for (int i = 0; i < 500; ++i) {
      auto& socket = crowd.emplace_back(io);
      socket.open(asio::ip::tcp::v4());
      socket.bind({asio::ip::make_address_v4(fmt::format("127.0.0.{}", 2 + i % 40)), 0});
      socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    auto reply = tls ? client.https_get(port, "/serverinfo") : client.http_get(port, "/serverinfo");
    ASSERT_TRUE(reply.has_value()) << reply.error().detail;
    EXPECT_NE(reply->body.find("<hostname>"), std::string::npos) << reply->body;
    // The oldest of the crowd made room: closed without a word.
    std::string bytes;
    asio::error_code ec;
    asio::read(crowd.front(), asio::dynamic_buffer(bytes), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(LiveHost, StoppingFreesBothPorts) {
  stop();
  asio::io_context io;
  asio::error_code ec;
  for (auto port : {http(), https()}) {
    asio::ip::tcp::acceptor again(io);
    again.open(asio::ip::tcp::v4());
    again.set_option(asio::socket_base::reuse_address(true));
    again.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
    EXPECT_FALSE(ec) << port << ": " << ec.message();
  }
}

TEST_F(LiveHost, ATakenPortFailsTheStartAndLeavesNothingBound) {
  stop();
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  auto taken = squatter.local_endpoint().port();

  auto options = options_;
  options.http_port = taken;
  auto result = start(options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().key, "host.error.bind");
  EXPECT_FALSE(result.error().detail.empty());

  options = options_;
  options.https_port = taken;
  result = start(options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().key, "host.error.bind");
  asio::ip::tcp::acceptor http_again(io);
  asio::error_code ec;
  http_again.open(asio::ip::tcp::v4());
  http_again.set_option(asio::socket_base::reuse_address(true));
  http_again.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), http()), ec);
  EXPECT_FALSE(ec) << ec.message();
}

// The host never guesses where its stores go, nor runs sessions it was not handed, nor the desktop's
// without the pool their displays work on: missing any, nothing starts.
TEST(HostStart, WithoutWhatItIsHandedNothingStarts) {
  core::BlockingPool display_pool(1, core::program_log());
  EXPECT_THROW(desktop_sessions(DesktopSessionParts{}), std::invalid_argument);
  struct Case {
    const char* name;
    bool data;
    bool seal;
    SessionRunner sessions;
  };
  const Case cases[] = {
      {"without its data places", false, true, desktop_sessions(DesktopSessionParts{.display_pool = &display_pool})},
      {"without its seal key's places", true, false,
       desktop_sessions(DesktopSessionParts{.display_pool = &display_pool})},
      {"without its sessions", true, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::test_support::TempPlaces temp;
    StartOptions options;
    options.settings = std::make_shared<core::SettingsStore>(temp.places(), core::program_log());
    options.blocking_pool = std::make_shared<core::BlockingPool>(1, core::program_log());
    if (c.data) options.data = temp.places();
    if (c.seal) options.seal = platform::PlatformOptions{.config_home = (temp.root() / "config").string()};
    options.sessions = c.sessions;
    options.http_port = testkit::free_port();
    asio::io_context io;
    auto run = [options]() -> asio::awaitable<std::optional<StartResult>> {
      auto starting = start_streaming_host(options, core::program_log());
      co_return co_await std::move(starting);
    };
    auto started = asio::co_spawn(io, run(), asio::use_future);
    // Refused before anything is awaited; a host that started would keep the runtime busy.
    io.run_for(testkit::wait_guard);
    ASSERT_EQ(started.wait_for(testkit::wait_guard), std::future_status::ready);
    EXPECT_THROW(started.get(), std::invalid_argument);
    EXPECT_TRUE(fs::is_empty(temp.root()));  // nothing written anywhere it could see
  }
}

}  // namespace
}  // namespace larkspool::stream_host
