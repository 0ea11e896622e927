// The rendezvous client's relay channels to a loopback service: bytes in blocks and in order, local
// ports resolving to the phone, opens that cannot be served, the cap, services that do not read.
#include "stream-host/tests/rendezvous/rendezvous_client_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace rendezvous_rig;

// A loopback service for relay tests: each connection gets `reply` and is closed, and what the
// phone sent before the channel ended is kept.
class LoopbackService {
 public:
  explicit LoopbackService(std::string reply) : reply_(std::move(reply)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    thread_ = std::thread([this] {
      asio::ip::tcp::socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::write(socket, asio::buffer(reply_), ec);
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      std::string got;
      std::array<char, 4096> chunk;
      for (;;) {
        std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        got.append(chunk.data(), n);
        if (ec) break;
      }
      std::lock_guard lock(mutex_);
      received_ = std::move(got);
      done_ = true;
    });
  }
  ~LoopbackService() {
    // A shutdown wakes an accept that nothing came to; a close would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // What the phone sent, once the service saw the end of the stream.
  std::optional<std::string> received() {
    std::lock_guard lock(mutex_);
    if (!done_) return std::nullopt;
    return received_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::string reply_;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
  bool done_ = false;
};

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

TEST_F(RendezvousClientTest, ServiceBytesComeBackInBlocksInOrderThenOneClose) {
  start_fake();
  // One service per size, on the two ports a relay may reach besides RTSP.
  LoopbackService small(pattern(1));
  LoopbackService large(pattern(40000));
  config_.http_port = small.port();
  config_.https_port = large.port();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  for (auto* service : {&small, &large}) {
    std::size_t size = service == &small ? 1 : 40000;
    SCOPED_TRACE(size);
    std::string token = fmt::format("call-{}", size);
    ASSERT_TRUE(fake_->send_open(token, 7, service->port(), "198.51.100.20"));
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes(token, 7) == 1; }));
    EXPECT_EQ(fake_->relay_bytes(token, 7), pattern(size));
    for (auto block : fake_->relay_block_sizes(token, 7)) EXPECT_LE(block, 16384u);
    if (size == 1) {
      bool found = false;
      for (const auto& line : fake_->lines()) {
        if (line.text.find(token) == std::string::npos || line.text.find("\"t\":\"data\"") == std::string::npos)
          continue;
        found = true;
        auto b64 = line.text.substr(line.text.find("\"b64\":\"") + 7);
        EXPECT_EQ(b64.size(), 6u);  // four characters, the quote and the brace
        EXPECT_EQ(b64.substr(2), "==\"}");
      }
      EXPECT_TRUE(found);
    }
    // The phone's side is still open: its bytes reach the half-closed service until the server closes.
    ASSERT_TRUE(fake_->send_data(token, 7, "late "));
    ASSERT_TRUE(fake_->send_data(token, 7, ""));
    ASSERT_TRUE(fake_->send_data(token, 7, "bytes"));
    ASSERT_TRUE(fake_->send_close(token, 7));
    ASSERT_TRUE(eventually([&] { return service->received().has_value(); }));
    EXPECT_EQ(*service->received(), "late bytes");
    EXPECT_EQ(fake_->relay_closes(token, 7), 1u);
    ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->empty(); }));
  }
}

TEST_F(RendezvousClientTest, WhileAChannelStandsItsLocalPortResolvesToThePhone) {
  start_fake();
  LoopbackService service("");
  config_.http_port = service.port();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  ASSERT_TRUE(fake_->send_open("t", 1, service.port(), "fd00::5"));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == 1; }));
  auto map = *host_->relays->ports.get();
  auto [local_port, phone] = *map.begin();
  EXPECT_EQ(phone, asio::ip::make_address("fd00::5"));
  auto resolved = resolve_relayed_peer(*host_->relays,
                                       asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), local_port));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->address(), asio::ip::make_address("fd00::5"));
  ASSERT_TRUE(fake_->send_close("t", 1));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->empty(); }));
  resolved = resolve_relayed_peer(*host_->relays,
                                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), local_port));
  EXPECT_EQ(resolved->address(), asio::ip::make_address("127.0.0.1"));
}

// A channel still at work when the client stops ends with it: one stuck writing to a service that
// reads nothing, past its close, no longer holds the phone's address once the client's task has ended.
TEST_F(RendezvousClientTest, AStoppedClientEndsItsChannelsFirst) {
  start_fake();
  asio::io_context spare;
  asio::ip::tcp::acceptor quiet(spare, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  config_.http_port = quiet.local_endpoint().port();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  ASSERT_TRUE(fake_->send_open("stuck", 1, config_.http_port, "198.51.100.20"));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == 1; }));
  // More than the kernel's buffers and the queue's bound together: the channel's write waits for ever.
  const std::string block(64 * 1024, 'z');
  for (std::size_t sent = 0; fake_->relay_closes("stuck", 1) == 0 && sent < 64u * 1024 * 1024; sent += block.size())
    ASSERT_TRUE(fake_->send_data("stuck", 1, block));
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes("stuck", 1) == 1; }));
  EXPECT_EQ(host_->relays->ports.get()->size(), 1u);
  task_->abort();
  asio::co_spawn(io_, task_->join(), asio::use_future).get();
  task_.reset();
  EXPECT_TRUE(host_->relays->ports.get()->empty());
}

TEST_F(RendezvousClientTest, OpensThatCannotBeServedGetOneCloseAndConnectNowhere) {
  start_fake();
  LoopbackService service("never sent");
  config_.http_port = service.port();
  asio::io_context spare;
  asio::ip::tcp::acceptor dead(spare, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  config_.rtsp_port = dead.local_endpoint().port();
  dead.close();  // nothing listens there any more
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  struct OpenCase {
    std::uint16_t port;
    std::string from;
  };
  const OpenCase cases[] = {
      {config_.video_port, "198.51.100.20"},
      {config_.audio_port, "198.51.100.20"},
      {1, "198.51.100.20"},
      {service.port(), ""},
      {service.port(), "198.51.100.20:80"},
      {service.port(), "[2001:db8::1]"},
      {service.port(), " 198.51.100.20"},
      {service.port(), "198.51.100.020"},
      {service.port(), "fe80::1%lo"},
      {service.port(), "phone.example"},
      {config_.rtsp_port, "198.51.100.20"},
  };
  std::uint32_t ch = 0;
  for (const auto& c : cases) {
    ++ch;
    SCOPED_TRACE(fmt::format("port {} from '{}'", c.port, c.from));
    ASSERT_TRUE(fake_->send_open("bad", ch, c.port, c.from));
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes("bad", ch) == 1; }));
  }
  // A later exchange shows no second close came for any of them.
  ASSERT_TRUE(fake_->send_knock("after", "Ana", {}));
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->lines().back().text.find("\"after\"") != std::string::npos; }));
  for (std::uint32_t i = 1; i <= ch; ++i) EXPECT_EQ(fake_->relay_closes("bad", i), 1u) << i;
  EXPECT_FALSE(service.received().has_value());
  EXPECT_TRUE(host_->relays->ports.get()->empty());
}

TEST_F(RendezvousClientTest, ChannelsBeyondTheCapAreRefused) {
  start_fake();
  // Connections complete in the kernel's backlog without an accept: every channel stays open.
  asio::io_context spare;
  asio::ip::tcp::acceptor quiet(spare, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  config_.http_port = quiet.local_endpoint().port();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  for (std::uint32_t ch = 1; ch <= rendezvous_max_channels; ++ch) {
    ASSERT_TRUE(fake_->send_open("many", ch, config_.http_port, "198.51.100.20"));
  }
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == rendezvous_max_channels; }));
  std::uint32_t extra = rendezvous_max_channels + 1;
  ASSERT_TRUE(fake_->send_open("many", extra, config_.http_port, "198.51.100.20"));
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes("many", extra) == 1; }));
  for (std::uint32_t ch = 1; ch <= rendezvous_max_channels; ++ch) EXPECT_EQ(fake_->relay_closes("many", ch), 0u);
  // Once the server closes one, a new one fits.
  ASSERT_TRUE(fake_->send_close("many", 1));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == rendezvous_max_channels - 1; }));
  ASSERT_TRUE(fake_->send_open("many", extra + 1, config_.http_port, "198.51.100.20"));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == rendezvous_max_channels; }));
  EXPECT_EQ(fake_->relay_closes("many", extra + 1), 0u);
}

TEST_F(RendezvousClientTest, AServiceThatDoesNotReadEndsItsChannelOnceTheQueueIsFull) {
  start_fake();
  asio::io_context spare;
  asio::ip::tcp::acceptor quiet(spare, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  config_.http_port = quiet.local_endpoint().port();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  ASSERT_TRUE(fake_->send_open("flood", 1, config_.http_port, "198.51.100.20"));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == 1; }));
  // More than the kernel's buffers and the queue's bound together.
  const std::string block(64 * 1024, 'z');
  std::size_t sent = 0;
  while (fake_->relay_closes("flood", 1) == 0 && sent < 64u * 1024 * 1024) {
    ASSERT_TRUE(fake_->send_data("flood", 1, block));
    sent += block.size();
  }
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes("flood", 1) == 1; }));
  EXPECT_GT(sent, relay_max_queued_bytes);
  // More data for it is dropped quietly.
  ASSERT_TRUE(fake_->send_data("flood", 1, block));
  ASSERT_TRUE(fake_->send_knock("after", "", {}));
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->lines().back().text.find("\"after\"") != std::string::npos; }));
  EXPECT_EQ(fake_->relay_closes("flood", 1), 1u);
}

}  // namespace
}  // namespace larkspool::stream_host
