// Address and port texts: an IPv6 address keeps its last group apart from the port.
#include "core/net/endpoint_text.h"

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

TEST(EndpointText, Table) {
  const struct {
    const char* address;
    std::uint16_t port;
    const char* text;
  } cases[] = {
      {"192.168.1.20", 7577, "192.168.1.20:7577"},
      {"127.0.0.1", 0, "127.0.0.1:0"},
      {"fd12::1", 7577, "[fd12::1]:7577"},
      {"::1", 65535, "[::1]:65535"},
      {"::ffff:10.0.0.7", 7577, "[::ffff:10.0.0.7]:7577"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(endpoint_text(asio::ip::make_address(c.address), c.port), c.text) << c.address;
  }
}

}  // namespace
}  // namespace larkspool::core
