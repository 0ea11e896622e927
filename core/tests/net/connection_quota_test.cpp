// The connection quota: a total, a share per peer, places given back, mapped addresses, and the
// oldest connection without a whole head giving its place to a newcomer when the total is reached.
#include "core/net/connection_quota.h"

#include <future>
#include <vector>

#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "testkit/process/spawn_checked.h"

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

bool ready(std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

// Runs what the waits can do now: once it returns, a wait not done is parked.
void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

// A full listener: the oldest connection still without a whole head is told to go and its place
// goes to the newcomer at once; connections past their heads are never pushed out, and a peer at
// its own share gets no place by pushing out others.
TEST(ConnectionQuota, AFullListenerPushesOutItsOldestConnectionWithoutAHead) {
  asio::io_context io;
  auto quota = ConnectionQuota::create(3, 2, WhenFull::PushOutIdle);
  auto oldest = *quota->admit(ip("10.0.0.1"));
  auto busy = *quota->admit(ip("10.0.0.2"));
  busy.head_complete();
  auto middle = *quota->admit(ip("10.0.0.3"));
  auto oldest_gone = testkit::spawn_checked(io, oldest.evicted());
  auto busy_gone = testkit::spawn_checked(io, busy.evicted());
  auto middle_gone = testkit::spawn_checked(io, middle.evicted());
  settle(io);
  ASSERT_FALSE(ready(oldest_gone));

  auto newcomer = quota->admit(ip("10.0.0.4"));
  ASSERT_TRUE(newcomer);
  settle(io);
  EXPECT_TRUE(ready(oldest_gone));
  EXPECT_FALSE(ready(middle_gone));
  EXPECT_EQ(quota->live(), 3u);
  EXPECT_EQ(quota->live_of(ip("10.0.0.1")), 0u);  // its place is free before its socket closes
  EXPECT_EQ(quota->evictions(), 1u);

  // The newcomer now waits for its head too: the middle one is next, then the newcomer itself.
  auto second = quota->admit(ip("10.0.0.2"));
  ASSERT_TRUE(second);
  settle(io);
  EXPECT_TRUE(ready(middle_gone));
  EXPECT_FALSE(ready(busy_gone));
  EXPECT_FALSE(quota->admit(ip("10.0.0.2"))) << "a peer at its share pushed another out";
  newcomer->head_complete();
  second->head_complete();
  EXPECT_FALSE(quota->admit(ip("10.0.0.5")));
  EXPECT_EQ(quota->evictions(), 2u);

  // A pushed-out connection that closes gives back nothing twice.
  { auto gone = std::move(oldest); }
  EXPECT_EQ(quota->live(), 3u);
  { auto gone = std::move(busy); }
  EXPECT_EQ(quota->live(), 2u);
  EXPECT_TRUE(quota->admit(ip("10.0.0.5")));
}

// The crowd of the attack: connections from 40 addresses that never send a head, renewed as they
// are pushed out, against a total of 256. A client that arrives after them always gets in, and
// keeps its place once its head is read, however many more of the crowd come.
TEST(ConnectionQuota, ACrowdOfIdleConnectionsCannotLockAClientOut) {
  auto quota = ConnectionQuota::create(default_connection_total, default_connections_per_peer, WhenFull::PushOutIdle);
  std::vector<ConnectionQuota::Ticket> crowd;
  auto crowd_address = [](int i) { return asio::ip::make_address_v4(0x7F000002u + static_cast<unsigned>(i % 40)); };
  for (int i = 0; i < 500; ++i) {
    if (auto ticket = quota->admit(crowd_address(i))) crowd.push_back(std::move(*ticket));
  }
  EXPECT_EQ(quota->live(), 256u);
  auto client = quota->admit(ip("127.0.0.1"));
  ASSERT_TRUE(client);
  client->head_complete();
  for (int i = 0; i < 1000; ++i) {
    if (auto ticket = quota->admit(crowd_address(i))) crowd.push_back(std::move(*ticket));
  }
  EXPECT_EQ(quota->live(), 256u);
  EXPECT_EQ(quota->live_of(ip("127.0.0.1")), 1u);
}

}  // namespace
}  // namespace larkspool::core
