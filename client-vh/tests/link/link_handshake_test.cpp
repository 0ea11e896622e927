// Pieces of the encrypted handshake that stand on their own: the local-network rule, the prologue,
// the pairing key, the refusal texts, the error's debug form and the bounded connect.
#include "client-vh/link/link_handshake.h"

#include <cerrno>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace larkspool::client_vh {
namespace {

using asio::ip::tcp;

// Results without a default value (a socket) travel through the future in an optional.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  // The task arrives as a by-value parameter, so it is moved into the coroutine's own frame and
  // stays alive while the coroutine is suspended.
  auto wrapped = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto done = asio::co_spawn(io, wrapped(std::move(task)), asio::use_future);
  // A context that has run out of work stays stopped until restart, so without this call a second
  // run on the same context would return at once. When io.run returns here the task has finished,
  // and the get below does not block.
  io.restart();
  io.run();
  // An exception that escaped the task is rethrown by get, so the optional is dereferenced only
  // when it holds a value.
  return std::move(*done.get());
}

TEST(IsLocalNetworkAddress, Table) {
  struct Case {
    const char* address;
    bool local;
  };
  const Case cases[] = {
      {"10.0.0.1", true},
      {"10.255.255.255", true},
      {"172.16.0.1", true},
      {"172.31.255.254", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.1.9", true},
      {"192.169.0.1", false},
      {"169.254.10.1", true},
      {"169.253.0.1", false},
      {"127.0.0.1", true},
      {"127.9.8.7", true},
      {"203.0.113.5", false},
      {"8.8.8.8", false},
      {"100.64.0.1", false},
      {"0.0.0.0", false},
      {"::1", true},
      {"fc00::1", true},
      {"fd12:3456::1", true},
      {"fe80::1", false},
      {"febf::1", false},
      {"2001:db8::1", false},
      {"::", false},
      {"::ffff:192.168.1.9", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:203.0.113.5", false},
      {"::192.168.1.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(is_local_network_address(asio::ip::make_address(c.address)), c.local);
  }
}

TEST(LinkPrologue, TextThenModeByte) {
  auto prologue = link_prologue(1);
  // The text contributes 16 bytes without a terminating zero, and the mode adds one raw byte, 17
  // in all. The final "1" of the text is the character 0x31, not the mode byte 0x01.
  std::string expected = "larkspool-link/1";
  expected.push_back('\x01');
  EXPECT_EQ(std::string(prologue.begin(), prologue.end()), expected);
}

TEST(DerivePairingPsk, HkdfOfTheCodeSaltedWithTheServerId) {
  // Worked out separately with Python's hmac module: HMAC(HMAC(id, code), info || 0x01).
  EXPECT_EQ(key_to_hex(derive_pairing_psk("fake-phone", "123456")),
            "4733a64372e1a028d8048f85b7958e2bcd991b0e0d87b76444314c34dcc4ee91");
  // Both inputs must matter: changing one digit of the code, or keeping the code and changing the
  // server id, has to give another key.
  EXPECT_NE(derive_pairing_psk("fake-phone", "123456"), derive_pairing_psk("fake-phone", "123457"));
  EXPECT_NE(derive_pairing_psk("fake-phone", "123456"), derive_pairing_psk("otro", "123456"));
}

TEST(PairingRefusalText, EveryAnswer) {
  EXPECT_EQ(pairing_refusal_text(1),
            "Para reconocer tu servidor por primera vez, ten un mando enchufado en el móvil y hazlo en tu red local.");
  EXPECT_EQ(pairing_refusal_text(2), "Abre el emparejamiento en el móvil e inténtalo de nuevo.");
  EXPECT_EQ(pairing_refusal_text(3), "Demasiados intentos. Espera cinco minutos y reintenta.");
  EXPECT_EQ(pairing_refusal_text(4), "El cliente y el servidor tienen versiones incompatibles. Actualiza los dos.");
  // Answers without a text of their own fall back to one general sentence instead of failing.
  for (int answer : {5, 9, 255}) EXPECT_EQ(pairing_refusal_text(answer), "El servidor rechazó la conexión cifrada.");
}

TEST(LinkErrorDebug, VariantThenContent) {
  EXPECT_EQ(link_error_debug(LinkError::from_io(early_eof())), "Io(\"early eof\")");
  // Text content is quoted and its inner quotes are escaped, so the detail msg2: "x" comes out
  // with a backslash before each of its two quotes. Numbers stay bare, and kinds without content
  // print just their name.
  EXPECT_EQ(link_error_debug(LinkError::handshake("msg2: \"x\"")), "Handshake(\"msg2: \\\"x\\\"\")");
  EXPECT_EQ(link_error_debug(LinkError::rejected(3)), "Rejected(3)");
  EXPECT_EQ(link_error_debug(LinkError{LinkError::Kind::StaticMismatch}), "StaticMismatch");
  EXPECT_EQ(link_error_debug(LinkError{LinkError::Kind::TooLarge}), "TooLarge");
}

TEST(ConnectTcp, BracketedIpv6Literal) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(tcp::v6(), ec);
  // Port 0 lets the system pick a free port, which is read back below. The error-code overloads
  // turn a host without IPv6 into a skipped test instead of an exception.
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  acceptor.listen();
  auto port = acceptor.local_endpoint().port();
  // The address parser does not take brackets, so they must come off before the literal is used.
  // Nobody calls accept: the listening queue is enough for the connect to complete.
  auto socket = run(io, connect_tcp("[::1]", port, link_connect_limit));
  ASSERT_TRUE(socket.has_value()) << socket.error().detail;
  EXPECT_EQ(socket->remote_endpoint().address(), asio::ip::address_v6::loopback());
}

TEST(ConnectTcp, RefusedKeepsTheSocketError) {
  asio::io_context io;
  std::uint16_t port;
  {
    // The acceptor closes at the end of this scope, which leaves a port number with no listener
    // behind it.
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = closed.local_endpoint().port();
  }
  auto socket = run(io, connect_tcp("127.0.0.1", port, link_connect_limit));
  ASSERT_FALSE(socket.has_value());
  // A refusal must stay distinguishable from an expired limit, so the system's own error number
  // has to come through unchanged.
  EXPECT_NE(socket.error().code, core::Errc::timeout);
  EXPECT_EQ(socket.error().system_error, ECONNREFUSED);
}

TEST(ConnectTcp, SilentListenerHitsTheLimit) {
  // A listener whose queue is full drops further connection requests, so connect never completes.
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The constructor already started listening; calling listen again shrinks the queue. On Linux a
  // backlog of 0 still holds one connection, so the four attempts below overfill it.
  acceptor.listen(0);
  std::vector<tcp::socket> queued;
  auto endpoint = acceptor.local_endpoint();
  for (int i = 0; i < 4; ++i) {
    tcp::socket s(io);
    s.open(tcp::v4());
    s.non_blocking(true);
    // Started and left pending: a request the full queue drops must not hold up the test.
    (void)::connect(s.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
    // The sockets are kept open until the test ends, because closing them would abandon the
    // attempts that keep the queue full.
    queued.push_back(std::move(s));
  }
  auto socket = run(io, connect_tcp("127.0.0.1", acceptor.local_endpoint().port(), std::chrono::milliseconds(300)));
  ASSERT_FALSE(socket.has_value());
  EXPECT_EQ(socket.error().code, core::Errc::timeout);
  EXPECT_EQ(socket.error().system_error, ETIMEDOUT);  // as the system's own connect timeout says
  // The limit is printed in seconds, so 300 ms appears as 0.3 s.
  EXPECT_EQ(socket.error().detail, "conectando: sin respuesta en 0.3 s");
}

}  // namespace
}  // namespace larkspool::client_vh
