// Server address texts: what the settings take as a phone server and why the rest is refused.
#include "core/net/server_address_text.h"

#include <string>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

TEST(ServerAddressFault, Table) {
  using F = ServerFault;
  // The case below appends one more digit, making 321 bytes and port 11. A 318-letter label would
  // be a BadHost as well, so the row also shows that length is judged before the host.
  const std::string too_long = std::string(318, 'a') + ":1";  // 320 bytes with the port: one past
  const std::pair<std::string, std::optional<ServerFault>> cases[] = {
      {"127.0.0.1:7575", std::nullopt},
      {"  192.168.1.50:7575 ", std::nullopt},
      {"phone:1", std::nullopt},
      {"my-phone.local.:65535", std::nullopt},
      {"android_1.lan:7575", std::nullopt},
      {"[::1]:7575", std::nullopt},
      {"[fe80::1%eth0]:7575", std::nullopt},
      {"[2001:db8::2]:00080", std::nullopt},
      {"", F::Empty},
      {"   ", F::Empty},
      {too_long + "1", F::TooLong},
      {"127.0.0.1", F::NoPort},
      {"phone", F::NoPort},
      {"[::1]", F::NoPort},
      {"127.0.0.1:", F::BadPort},
      {"127.0.0.1:+80", F::BadPort},
      {"127.0.0.1:80a", F::BadPort},
      {"127.0.0.1:99999", F::PortRange},
      {"127.0.0.1:65536", F::PortRange},
      {"127.0.0.1:0", F::PortRange},
      {"127.0.0.1:0000000000001", std::nullopt},  // leading zeros are still port 1
      {"127.0.0.1:0000000000000", F::PortRange},
      {"::1:7575", F::BareIpv6},
      {"fe80::1", F::BareIpv6},
      {"[::1:7575", F::BadIpv6},
      {"[phone]:7575", F::BadIpv6},
      {"[::1]7575", F::BadIpv6},
      {"[fe80::1%]:7575", F::BadIpv6},
      {"hello world", F::BadHost},
      {"hello world:7575", F::BadHost},
      {"256.1.1.1:7575", F::BadHost},
      {"1.2.3:7575", F::BadHost},
      {"-phone:7575", F::BadHost},
      {"phone-.lan:7575", F::BadHost},
      {"a..b:7575", F::BadHost},
      {":7575", F::BadHost},
      {std::string(64, 'a') + ".lan:1", F::BadHost},
      {"tel\xC3\xA9"
       "fono:7575",
       F::BadHost},
      // The unspecified and broadcast addresses in every spelling the resolver reads.
      {"0.0.0.0:7575", F::NoOneHost},
      {"255.255.255.255:7575", F::NoOneHost},
      {"0.0.0.0", F::NoOneHost},
      {"0:7575", F::NoOneHost},
      {"0.0:7575", F::NoOneHost},
      {"000.000.000.000:7575", F::NoOneHost},
      {"0x0:7575", F::NoOneHost},
      {"0xffffffff:7575", F::NoOneHost},
      {"4294967295:7575", F::NoOneHost},
      {"0377.0377.0377.0377:7575", F::NoOneHost},
      {"[::]:7575", F::NoOneHost},
      {"[0:0::0]:7575", F::NoOneHost},
      {"[::%eth0]:7575", F::NoOneHost},
      {"[::ffff:0.0.0.0]:7575", F::NoOneHost},
      {"[::ffff:255.255.255.255]:7575", F::NoOneHost},
      {"::", F::NoOneHost},
      {"[::]", F::NoOneHost},
      // A multicast group, IPv4 or IPv6, in every spelling the resolver reads: no one computer.
      {"224.0.0.1:7575", F::NotUnicast},
      {"239.255.255.250:1900", F::NotUnicast},
      {"224.0.0.251", F::NotUnicast},
      {"224.1:7575", F::NotUnicast},
      {"0xe0000001:7575", F::NotUnicast},
      {"3758096385:7575", F::NotUnicast},
      {"[ff02::1]:7575", F::NotUnicast},
      {"[ff05::fb%eth0]:7575", F::NotUnicast},
      {"[::ffff:224.0.0.251]:7575", F::NotUnicast},
      {"ff02::1:7575", F::NotUnicast},
      {"223.255.255.255:7575", std::nullopt},
      {"240.0.0.1:7575", std::nullopt},
      {"[fe02::1]:7575", std::nullopt},
      {"0 x:7575", F::BadHost},
      {"0.0.0.1:7575", std::nullopt},
      {"255.255.255.254:7575", std::nullopt},
      {"[::2]:7575", std::nullopt},
      {"0x7f.1:7575", std::nullopt},  // 127.0.0.1 spelled otherwise: a computer all the same
  };
  // The trace carries the text, so a failing row can be told from its neighbours.
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(server_address_fault(text), want);
  }
}

TEST(ServerAddressFault, EachFaultHasAPageKeyAndWords) {
  // This list is written by hand: a new fault is checked here once it is added.
  for (auto fault : {ServerFault::Empty, ServerFault::TooLong, ServerFault::NoPort, ServerFault::BadPort,
                     ServerFault::PortRange, ServerFault::BareIpv6, ServerFault::BadIpv6, ServerFault::BadHost,
                     ServerFault::NoOneHost, ServerFault::NotUnicast}) {
    // The prefix alone would let two faults share a key, which is why two keys are compared whole
    // further down.
    EXPECT_TRUE(server_fault_key(fault).starts_with("set.conn.server.err."));
  }
  // The text goes in with a space at each end and is quoted without them, so the message shows the
  // trimmed address.
  EXPECT_EQ(server_fault_text(ServerFault::PortRange, " 127.0.0.1:99999 "),
            "servidor «127.0.0.1:99999»: el puerto no está entre 1 y 65535");
  EXPECT_EQ(server_fault_key(ServerFault::NoOneHost), "set.conn.server.err.noOneHost");
  EXPECT_EQ(server_fault_key(ServerFault::NotUnicast), "set.conn.server.err.notUnicast");
  EXPECT_EQ(server_fault_text(ServerFault::NoOneHost, "0.0.0.0:7575"),
            "servidor «0.0.0.0:7575»: es la dirección sin especificar o la de difusión, no la de un equipo (escribe la "
            "IP del teléfono)");
}

}  // namespace
}  // namespace larkspool::core
