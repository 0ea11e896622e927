// The connection quota: a total, a share per peer, places given back, mapped addresses.
#include "core/connection_quota.h"

#include <vector>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(ConnectionQuota, OnePeerCannotTakeThePlacesOfOthers) {
  auto quota = ConnectionQuota::create(5, 2);
  std::vector<ConnectionQuota::Ticket> held;
  for (int i = 0; i < 2; ++i) held.push_back(*quota->admit(ip("10.0.0.1")));
  EXPECT_FALSE(quota->admit(ip("10.0.0.1")));
  // The same peer as an IPv4 address mapped into IPv6 is the same peer.
  EXPECT_FALSE(quota->admit(ip("::ffff:10.0.0.1")));
  for (const char* other : {"10.0.0.2", "10.0.0.2", "::1"}) held.push_back(*quota->admit(ip(other)));
  EXPECT_EQ(quota->live(), 5u);
  // The listener is full: nobody else comes in, however new.
  EXPECT_FALSE(quota->admit(ip("10.0.0.3")));
  EXPECT_EQ(quota->live_of(ip("10.0.0.2")), 2u);
}

TEST(ConnectionQuota, AClosedConnectionGivesItsPlaceBack) {
  auto quota = ConnectionQuota::create(1, 1);
  {
    auto ticket = quota->admit(ip("::ffff:127.0.0.1"));
    ASSERT_TRUE(ticket);
    auto moved = std::move(*ticket);  // a moved-from ticket gives nothing back twice
    EXPECT_FALSE(quota->admit(ip("127.0.0.2")));
  }
  EXPECT_EQ(quota->live(), 0u);
  EXPECT_EQ(quota->live_of(ip("127.0.0.1")), 0u);
  EXPECT_TRUE(quota->admit(ip("127.0.0.2")));
}

TEST(ConnectionQuota, TicketsOutliveTheListener) {
  std::optional<ConnectionQuota::Ticket> ticket;
  {
    auto quota = ConnectionQuota::create(4, 4);
    ticket.emplace(std::move(*quota->admit(ip("127.0.0.1"))));
  }
  ticket.reset();  // the quota stays alive for its last ticket
}

}  // namespace
}  // namespace larkspool::core
