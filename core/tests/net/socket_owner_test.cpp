// Who owns the other end of a loopback connection, and the listeners on a loopback port, as the
// kernel says (through its socket diagnostics and through the /proc tables alike): this process's
// account, another account's (a child that became nobody), and the ends that tell nothing (a
// socket its program closed, a port nobody holds).
#include "core/net/socket_owner.h"

#include <gtest/gtest.h>

#include <asio/ip/v6_only.hpp>

#include "testkit/process/other_account.h"

namespace larkspool::core {
namespace {

using asio::ip::tcp;

struct Listener {
  explicit Listener(const char* address = "127.0.0.1") : acceptor(io, {asio::ip::make_address(address), 0}) {}
  asio::io_context io;
  tcp::acceptor acceptor;
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

class SocketOwner : public ::testing::TestWithParam<OwnerSource> {};
INSTANTIATE_TEST_SUITE_P(BothSources, SocketOwner, ::testing::Values(OwnerSource::Diagnostics, OwnerSource::ProcTables),
                         [](const auto& info) {
                           return info.param == OwnerSource::Diagnostics ? "Diagnostics" : "ProcTables";
                         });

// The child connects, says so, and holds its connection until the test lets it go.
int connect_and_hold(std::uint16_t port, int to_test, int from_test) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  if (::write(to_test, "connected\n", 10) != 10) return 1;
  char c;
  while (::read(from_test, &c, 1) > 0) {
  }
  return 0;
}

TEST_P(SocketOwner, ThisProcessesOwnConnectionIsItsAccountsOverBothFamilies) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    Listener listener(address);
    tcp::socket client(listener.io);
    client.connect({asio::ip::make_address(address), listener.port()});
    auto accepted = listener.acceptor.accept();
    EXPECT_EQ(connection_peer_owner(accepted.local_endpoint(), accepted.remote_endpoint(), GetParam()), own_account());
    // Asked from the other end, the answer names the same account.
    EXPECT_EQ(connection_peer_owner(client.local_endpoint(), client.remote_endpoint(), GetParam()), own_account());
  }
}

// An IPv6 socket reaching an IPv4 listener, and an IPv4 one reaching a listener on every IPv6
// address: one end names the connection through ::ffff:127.0.0.1, the other through 127.0.0.1.
TEST_P(SocketOwner, AConnectionThroughAnIpv4MappedAddressIsItsAccountsFromEitherEnd) {
  struct Case {
    const char* listen;
    const char* connect;
  };
  for (auto [listen, connect] : {Case{"127.0.0.1", "::ffff:127.0.0.1"}, Case{"::", "127.0.0.1"}}) {
    SCOPED_TRACE(std::string(listen) + " <- " + connect);
    Listener listener(listen);
    if (std::string_view(listen) == "::") {
      // Dual-stack whatever the system's default is.
      listener.acceptor.close();
      listener.acceptor.open(tcp::v6());
      listener.acceptor.set_option(asio::ip::v6_only(false));
      listener.acceptor.bind({asio::ip::address_v6::any(), 0});
      listener.acceptor.listen();
    }
    tcp::socket client(listener.io);
    client.connect({asio::ip::make_address(connect), listener.port()});
    auto accepted = listener.acceptor.accept();
    EXPECT_EQ(connection_peer_owner(accepted.local_endpoint(), accepted.remote_endpoint(), GetParam()), own_account());
    EXPECT_EQ(connection_peer_owner(client.local_endpoint(), client.remote_endpoint(), GetParam()), own_account());
  }
}

TEST_P(SocketOwner, AClosedEndOrAnUnknownOneNamesNobody) {
  Listener listener;
  tcp::socket client(listener.io);
  client.connect({asio::ip::make_address_v4("127.0.0.1"), listener.port()});
  auto accepted = listener.acceptor.accept();
  auto local = accepted.local_endpoint();
  auto peer = accepted.remote_endpoint();
  // No socket has this end at all.
  EXPECT_EQ(connection_peer_owner(local, tcp::endpoint(peer.address(), 1), GetParam()), std::nullopt);
  // The two ends' families differ: no connection joins them.
  EXPECT_EQ(connection_peer_owner(local, tcp::endpoint(asio::ip::make_address("::1"), peer.port()), GetParam()),
            std::nullopt);
  // Its program let go of it: what is left is the kernel's, which would read as root's.
  client.close();
  EXPECT_EQ(connection_peer_owner(local, peer, GetParam()), std::nullopt);
}

TEST_P(SocketOwner, AnotherAccountsConnectionIsThatAccounts) {
  if (!testkit::can_act_as_other_account()) GTEST_SKIP() << "only root can act as another account";
  Listener listener;
  auto port = listener.port();
  testkit::OtherAccount child(
      [port](int to_test, int from_test) { return connect_and_hold(port, to_test, from_test); });
  ASSERT_EQ(child.line(), std::optional<std::string>("connected"));
  auto accepted = listener.acceptor.accept();
  EXPECT_EQ(connection_peer_owner(accepted.local_endpoint(), accepted.remote_endpoint(), GetParam()),
            std::optional<uid_t>(testkit::other_account));
}

TEST_P(SocketOwner, ListenersNameTheAccountOfEveryListenerThePortReaches) {
  Listener mine;
  EXPECT_EQ(loopback_listener_owners(mine.port(), GetParam()), std::optional(std::vector<uid_t>{own_account()}));

  // A port nobody listens on (taken from a closed listener).
  std::uint16_t free_port = 0;
  {
    Listener gone;
    free_port = gone.port();
  }
  EXPECT_EQ(loopback_listener_owners(free_port, GetParam()), std::optional<std::vector<uid_t>>(std::vector<uid_t>{}));

  if (!testkit::can_act_as_other_account()) GTEST_SKIP() << "only root can act as another account";
  testkit::OtherAccount child([](int to_test, int from_test) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;  // every IPv4 address: 127.0.0.1 reaches it too
    socklen_t size = sizeof address;
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      return 1;
    auto text = std::to_string(ntohs(address.sin_port)) + "\n";
    if (::write(to_test, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return 1;
    char c;
    while (::read(from_test, &c, 1) > 0) {
    }
    return 0;
  });
  auto theirs = child.line();
  ASSERT_TRUE(theirs.has_value());
  auto port = static_cast<std::uint16_t>(std::stoi(*theirs));
  EXPECT_EQ(loopback_listener_owners(port, GetParam()), std::optional(std::vector<uid_t>{testkit::other_account}));
}

}  // namespace
}  // namespace larkspool::core
