// Pieces of the host start that need no listener: machine facts, texts, the public address.
#include "stream-host/start/host_start.h"

#include <cstdlib>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "core/log.h"
#include "stream-host/state/host_shared.h"
#include "stream-host/start/public_ip.h"

namespace larkspool::stream_host {
namespace {

TEST(HostStart, MachineFactsFallBack) {
  EXPECT_EQ(hardware_address_of(asio::ip::make_address("127.0.0.1")), "00:00:00:00:00:00");
  EXPECT_EQ(hardware_address_of(asio::ip::make_address("203.0.113.77")), "00:00:00:00:00:00");
  EXPECT_EQ(host_address_text(asio::ip::make_address("192.168.1.20"), 7577), "192.168.1.20:7577");
  EXPECT_EQ(host_address_text(asio::ip::make_address("fd12::1"), 7577), "fd12::1:7577");
  auto local = probe_local_ip();
  EXPECT_FALSE(local.is_unspecified());
}

// One loopback HTTP answer with the given body.
class EchoService {
 public:
  explicit EchoService(std::string body)
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)), body_(std::move(body)) {
    thread_ = std::thread([this] {
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket);
      std::string request;
      asio::error_code ec;
      asio::read_until(socket, asio::dynamic_buffer(request), "\r\n\r\n", ec);
      asio::write(socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                                       "\r\nConnection: close\r\n\r\n" + body_), ec);
    });
  }
  ~EchoService() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/ip"; }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string body_;
  std::thread thread_;
};

TEST(PublicIp, ServicesComeOnlyFromTheEnvironment) {
  ::unsetenv("LARKSPOOL_PUBLIC_IP_URLS");
  EXPECT_TRUE(public_ip_services().empty());
  ::setenv("LARKSPOOL_PUBLIC_IP_URLS", " http://127.0.0.1:1/a  https://127.0.0.1:2/b ", 1);
  EXPECT_EQ(public_ip_services(), (std::vector<std::string>{"http://127.0.0.1:1/a", "https://127.0.0.1:2/b"}));
  ::unsetenv("LARKSPOOL_PUBLIC_IP_URLS");
}

TEST(PublicIp, FetchesTheTrimmedBody) {
  EchoService service(" 198.51.100.7\n");
  EXPECT_EQ(fetch_public_ip_text(service.url()), "198.51.100.7");
  EXPECT_FALSE(fetch_public_ip_text("ftp://127.0.0.1/x").has_value());
}

TEST(PublicIp, TheFirstGoodAnswerIsStoredAndLoggedOnce) {
  auto [pins, pin_rx] = core::mpsc_channel<PinRequest>();
  auto [commands, command_rx] = core::mpsc_channel<SessionCommand>();
  auto host = std::make_shared<HostShared>(HostIdentity{}, HostConfig{}, pins, commands, PairedClients{}, AppStore{});
  core::reset_log_for_test();
  {
    EchoService bad("not an address");
    EchoService good("198.51.100.7");
    EXPECT_TRUE(public_ip_lookup_once(host, {bad.url(), good.url()}));
  }
  EXPECT_EQ(public_address(*host), "198.51.100.7");
  auto lines = core::recent_log_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("red: la dirección pública de esta casa es 198.51.100.7 (los móviles emparejados la "
                              "reciben solos para poder entrar desde fuera)"),
            std::string::npos);
}

TEST(PublicIp, LookupStopsWhenTheHostIsGone) {
  std::weak_ptr<HostShared> gone;
  EXPECT_FALSE(public_ip_lookup_once(gone, {"http://127.0.0.1:1/never-asked"}));
}

}  // namespace
}  // namespace larkspool::stream_host
