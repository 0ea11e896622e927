// Address rules of the connection to a server, and the failures that happen before any handshake.
#include "client-vh/link/connect.h"
#include "client-vh/tests/test_bridge_context.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/settings/settings.h"
#include "core/tests/temp_data_env.h"

namespace larkspool::client_vh {
namespace {

// Runs one task to its end on the calling thread and returns its result; an exception from the
// task is rethrown by get(). restart() has to come before run(): a context that ran out of work
// stays stopped, and a second run() on it would return at once without touching the new task.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
  auto done = asio::co_spawn(io, std::move(task), asio::use_future);
  io.restart();
  io.run();
  return done.get();
}

// The last colon divides host from port, so "fe80::1:7575" gives host "fe80::1", and brackets stay
// part of the host. The port may carry one plus sign and leading zeros, and must fit in 16 bits:
// 65535 passes, 65536 does not, and 0 is accepted.
TEST(ParseServerAddress, Table) {
  struct Case {
    const char* text;
    std::optional<ServerAddress> want;
  };
  const Case cases[] = {
      {"192.168.1.20:7575", ServerAddress{"192.168.1.20", 7575}},
      {"192.168.1.20:+7575", ServerAddress{"192.168.1.20", 7575}},
      {"movil.local:007575", ServerAddress{"movil.local", 7575}},
      {"fe80::1:7575", ServerAddress{"fe80::1", 7575}},
      {"[::1]:7575", ServerAddress{"[::1]", 7575}},
      {"h:65535", ServerAddress{"h", 65535}},
      {"h:0", ServerAddress{"h", 0}},
      {"192.168.1.20", std::nullopt},
      {"192.168.1.20:", std::nullopt},
      {"h:+", std::nullopt},
      {"h:-", std::nullopt},
      {"h:-1", std::nullopt},
      {"h:75a", std::nullopt},
      {"h:65536", std::nullopt},
      {"h:++7575", std::nullopt},
      {"h:99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_server_address(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().detail, std::string("dirección de servidor inválida: ") + c.text);
    }
  }
}

// 65535 + 1 is 65536, which leaves 0 in sixteen bits.
TEST(EncryptedLinkPort, OneUpInSixteenBits) {
  EXPECT_EQ(encrypted_link_port(7575), 7576);
  EXPECT_EQ(encrypted_link_port(65535), 0);
}

// env_ is declared before context_ because the context is built on its temporary places.
class ConnectToServer : public ::testing::Test {
 protected:
  void use_encryption(bool on) {
    core::UserSettings settings;
    settings.encryption = on;
    ASSERT_TRUE(context_.settings->save(settings).has_value());
  }
  ConnectParts parts() const { return ConnectParts(context_); }
  core::test_support::TempPlaces env_;
  asio::io_context io_;
  BridgeContext context_ = test_bridge_context(false, env_, core::program_log());
};

// Encryption is on and a code is waiting, so an attempt that got past the address check would
// leave a loaded store or an empty code cell behind.
TEST_F(ConnectToServer, InvalidAddressTouchesNothing) {
  use_encryption(true);
  set_pairing_code(*context_.pairing_code, "123456");
  auto link = run(io_, connect_to_server("127.0.0.1", "PC", parts()));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().detail, "dirección de servidor inválida: 127.0.0.1");
  EXPECT_EQ(context_.status->get().value(), std::nullopt);
  // Neither the store nor the code were touched.
  EXPECT_EQ(context_.link_store->get().value(), nullptr);
  EXPECT_EQ(take_pairing_code(*context_.pairing_code), std::optional<std::string>("123456"));
}

// On the plain way a missing port is reported as a failed connection with one cause, not with the
// invalid address text of the encrypted way.
TEST_F(ConnectToServer, PlainWithoutPortFailsAsConnecting) {
  use_encryption(false);
  auto link = run(io_, connect_to_server("127.0.0.1", "PC", parts()));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().detail, "conectando a 127.0.0.1");
  EXPECT_EQ(link.error().causes.size(), 1u);
  EXPECT_EQ(context_.status->get().value(), std::nullopt);
}

TEST_F(ConnectToServer, PlainRefusedCarriesTheSocketError) {
  use_encryption(false);
  std::uint16_t port;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so
    // nothing listens there when the connection is tried.
    asio::ip::tcp::acceptor closed(io_, {asio::ip::address_v4::loopback(), 0});
    port = closed.local_endpoint().port();
  }
  auto address = "127.0.0.1:" + std::to_string(port);
  auto link = run(io_, connect_to_server(address, "PC", parts()));
  ASSERT_FALSE(link.has_value());
  EXPECT_EQ(link.error().detail, "conectando a " + address);
  ASSERT_EQ(link.error().causes.size(), 1u);
  // The system's wording differs between platforms, so only its presence is checked.
  EXPECT_FALSE(link.error().causes[0].empty());
}

// The address itself is valid, so the attempt goes on to port 0 and ends as an Io error, after the
// store was loaded.
TEST_F(ConnectToServer, EncryptedPort65535WrapsToZeroAndFails) {
  use_encryption(true);
  auto link = run(io_, connect_to_server("127.0.0.1:65535", "PC", parts()));
  ASSERT_FALSE(link.has_value());
  EXPECT_TRUE(link.error().detail.starts_with("cifrado: Io(")) << link.error().detail;
  // The store is loaded before the attempt.
  EXPECT_NE(context_.link_store->get().value(), nullptr);
}

}  // namespace
}  // namespace larkspool::client_vh
