// The session runtime's RTSP listener on loopback: who it serves, before and after the launch, and
// the bounds on slow, oversized and idle connections.
#include "stream-host/tests/session/session_runtime_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace session_rig;

TEST(SessionRuntime, RtspBeforeLaunch) {
  RuntimeOnLoopback host(program_logged());
  auto options = tk::rtsp_request(host.ports().rtsp, "OPTIONS", "rtsp://127.0.0.1", 1);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->header("Public"), "OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY");
  auto describe = tk::rtsp_request(host.ports().rtsp, "DESCRIBE", "rtsp://127.0.0.1", 2);
  ASSERT_TRUE(describe.has_value());
  // HEVC and reference-picture invalidation are offered by default.
  EXPECT_EQ(describe->body.size(), 307u);
  EXPECT_EQ(describe->header("Content-Length"), "307");
  EXPECT_NE(describe->body.find("a=x-nv-video[0].refPicInvalidation:1\n"), std::string::npos);
  auto setup = tk::rtsp_request(host.ports().rtsp, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 3);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->status, 503);
  EXPECT_EQ(tk::rtsp_request(host.ports().rtsp, "PLAY", "rtsp://127.0.0.1", 4)->status, 200);
  EXPECT_TRUE(host.shutdown().has_value());
  EXPECT_FALSE(host.host().media_sockets->get().value().has_value());
}

TEST(SessionRuntime, DescribeWithoutHevc) {
  HostConfig config;
  config.codec_modes = 0x1;
  RuntimeOnLoopback host(program_logged(), config);
  auto describe = tk::rtsp_request(host.ports().rtsp, "DESCRIBE", "rtsp://127.0.0.1", 1);
  ASSERT_TRUE(describe.has_value());
  EXPECT_EQ(describe->body.size(), 279u);
}

TEST(SessionRuntime, RtspServesOnlyTheLaunchingClient) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  auto raw = tk::rtsp_exchange_from("127.0.0.2", host.ports().rtsp, "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, "");  // closed unanswered
  auto own = tk::rtsp_request(host.ports().rtsp, "OPTIONS", "rtsp://h", 1);
  EXPECT_EQ(own->status, 200);
}

// One peer's idle connections hold no more than its share of the RTSP server: 500 of them, and
// another address is still answered, before the launch and during the session.
TEST(SessionRuntime, FiveHundredIdleRtspConnectionsOfOnePeerLeaveRoomForOthers) {
  RuntimeOnLoopback host(program_logged());
  auto port = host.ports().rtsp;
  for (bool launched : {false, true}) {
    SCOPED_TRACE(launched ? "during the session" : "before the launch");
    if (launched) {
      host.launch();  // from 127.0.0.1, the address that is answered below
      ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
    }
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 500; ++i) {
      idle.emplace_back(io);
      idle.back().open(asio::ip::tcp::v4());
      idle.back().bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
      idle.back().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    auto started = std::chrono::steady_clock::now();
    auto options = tk::rtsp_request(port, "OPTIONS", "rtsp://127.0.0.1", 1);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(options.has_value()) << options.error().detail;
    EXPECT_EQ(options->status, 200);
    // The last of them is past any share: closed unanswered, not left waiting.
    std::string bytes;
    asio::error_code ec;
    asio::read(idle.back(), asio::dynamic_buffer(bytes), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(bytes.empty());
    std::printf("rtsp %s: answered beside 500 idle connections in %lld ms\n",
                launched ? "during the session" : "before the launch", static_cast<long long>(waited.count()));
  }
}

TEST(SessionRuntime, RtspDropsSlowAndOversizedRequests) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.rtsp.read_deadline = 200ms;
  RuntimeOnLoopback host(std::move(options));
  auto port = host.ports().rtsp;
  auto slow = tk::rtsp_exchange(port, "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n");
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(*slow, "");
  auto lf_only = tk::rtsp_exchange(port, "OPTIONS rtsp://h RTSP/1.0\nCSeq: 1\n\n");
  ASSERT_TRUE(lf_only.has_value());
  EXPECT_EQ(*lf_only, "");
  auto huge = tk::rtsp_exchange(port, "OPTIONS rtsp://h RTSP/1.0\r\nX: " + std::string(70000, 'a'));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(*huge, "");
  // Only the first request of a connection is answered.
  auto two = tk::rtsp_exchange(port,
                               "PLAY rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\nPLAY rtsp://h RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
}

// Reads until the server closes the connection; none when it stays open past `limit`.
std::optional<std::string> read_until_closed(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd watch{socket.native_handle(), POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[512];
    auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(SessionRuntime, RtspLimitsTheRequestTimeAndTheConnections) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.rtsp.read_deadline = 60s;  // no single read waits that long here
  options.timings.rtsp.request_limit = 3s;
  options.timings.rtsp.max_connections = 2;
  RuntimeOnLoopback host(std::move(options));
  auto port = host.ports().rtsp;
  const std::string complete = "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n";

  // Two requests begun and never finished take both places.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(held.back(), asio::buffer(complete.substr(0, 10)));
  }
  // A client's whole request takes the place of the oldest, which is closed unanswered.
  auto served_over_them = tk::rtsp_exchange(port, complete, 20s);
  ASSERT_TRUE(served_over_them.has_value()) << served_over_them.error().detail;
  EXPECT_TRUE(served_over_them->starts_with("RTSP/1.0 200 OK\r\n")) << *served_over_them;
  auto pushed_out = read_until_closed(held[0], 20s);
  ASSERT_TRUE(pushed_out.has_value());
  EXPECT_EQ(*pushed_out, "");

  // However often a byte came, the request limit closes the other, long before a read deadline.
  auto closed = read_until_closed(held[1], 20s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, "");
  // Their places are free again.
  std::string served;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       served.empty() && std::chrono::steady_clock::now() < deadline;) {
    served = tk::rtsp_exchange(port, complete, 5s).value_or("");
  }
  EXPECT_TRUE(served.starts_with("RTSP/1.0 200 OK\r\n")) << served;
}

// A crowd of connections that never say a thing, each from an address of its own so no share per
// address stops them, fills every place: a client still gets in at once, each time.
TEST(SessionRuntime, RtspSilentConnectionsGiveWayToClients) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.rtsp.read_deadline = 60s;
  options.timings.rtsp.request_limit = 60s;
  options.timings.rtsp.max_connections = 8;
  RuntimeOnLoopback host(std::move(options));
  auto port = host.ports().rtsp;
  const std::string complete = "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 40; ++i) {
    auto& socket = silent.emplace_back(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address("127.0.1." + std::to_string(i + 1)), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto answer = tk::rtsp_exchange(port, complete, 20s);
    ASSERT_TRUE(answer.has_value()) << answer.error().detail;
    EXPECT_TRUE(answer->starts_with("RTSP/1.0 200 OK\r\n")) << *answer;
  }
}

// The runtime's end closes the RTSP connections still open: the client has seen its connection end
// by the time the runtime reports its own end, not at some read deadline after it.
TEST(SessionRuntime, ItsEndClosesTheOpenRtspConnectionsFirst) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.rtsp.read_deadline = 24h;  // nothing but the end closes it
  options.timings.rtsp.request_limit = 24h;
  RuntimeOnLoopback host(std::move(options));
  auto port = host.ports().rtsp;
  asio::io_context io;
  asio::ip::tcp::socket client(io);
  client.connect({asio::ip::make_address("127.0.0.1"), port});
  // Taken by the server, whose connection now waits for the request.
  ASSERT_TRUE(testkit::eventually([&] { return tk::tcp_accept_backlog(port) == std::size_t{0}; }));
  ASSERT_TRUE(host.shutdown().has_value());
  client.non_blocking(true);
  char byte = 0;
  asio::error_code ec;
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

}  // namespace
}  // namespace larkspool::stream_host
