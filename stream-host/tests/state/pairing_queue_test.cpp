// The pairing queue's place rule: one place per address, no count in all, and a budget that the
// crowding block pays for.
#include "stream-host/state/running/pairing_queue.h"

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

PairingAttempt attempt(std::uint64_t number, const std::string& uniqueid, const std::string& peer, PeerReach reach,
                       std::size_t bytes = 4096) {
  auto now = std::chrono::steady_clock::now();
  return PairingAttempt{number, uniqueid, "client", peer, "", true, now, now, PairingAttempt::Waiting{}, reach, bytes};
}

std::vector<std::uint64_t> numbers(const PairingAttempts& attempts) {
  std::vector<std::uint64_t> out;
  for (const auto& a : attempts.attempts) out.push_back(a.number);
  return out;
}

TEST(PlaceAttempt, OnePlacePerAddressAndNoCountInAll) {
  PairingAttempts attempts;
  // A crowd of 250 home aliases holds 250 places; the user's client, from its own address, gets one
  // more, however many there are.
  for (std::uint64_t i = 1; i <= 250; ++i) {
    auto placed = place_attempt(
        attempts, attempt(i, fmt::format("S{}", i), fmt::format("10.0.{}.{}", i / 200, i % 200), PeerReach::Home),
        pairing_queue_budget);
    ASSERT_FALSE(placed.refused) << i;
  }
  auto user = place_attempt(attempts, attempt(999, "U", "192.168.1.30", PeerReach::Home), pairing_queue_budget);
  EXPECT_FALSE(user.refused);
  EXPECT_TRUE(user.displaced.empty());
  EXPECT_EQ(attempts.attempts.size(), 251u);

  struct Again {
    const char* what;
    const char* uniqueid;
    const char* peer;
    PlaceRefusal refused;
  };
  const Again again[] = {
      {"the user's uniqueid again from its address", "U", "192.168.1.30", PlaceRefusal::SameUniqueid},
      {"another client from its address", "X", "192.168.1.30", PlaceRefusal::AddressHeld},
      {"the same address mapped", "X", "::ffff:192.168.1.30", PlaceRefusal::AddressHeld},
  };
  for (const auto& a : again) {
    SCOPED_TRACE(a.what);
    auto placed = place_attempt(attempts, attempt(1000, a.uniqueid, a.peer, PeerReach::Home), pairing_queue_budget);
    EXPECT_EQ(placed.refused, std::optional<PlaceRefusal>(a.refused));
    EXPECT_EQ(attempts.attempts.size(), 251u);
  }
}

// Past the budget the block holding the most attempts gives way, its oldest first, while it holds
// more than the newcomer's block would; a newcomer refused pushes out nobody.
TEST(PlaceAttempt, TheCrowdingBlockPaysForTheBudget) {
  constexpr std::size_t budget = 9 * 4096;  // nine attempts
  using Held = std::vector<std::pair<const char*, PeerReach>>;
  struct Case {
    const char* what;
    Held held;  // in the order they came, numbered from 1
    const char* newcomer;
    PeerReach reach;
    std::optional<PlaceRefusal> refused;
    std::vector<std::uint64_t> after;
  };
  Held crowd;  // eight outside addresses of one /24
  for (auto* peer : {"203.0.113.1", "203.0.113.2", "203.0.113.3", "203.0.113.4", "203.0.113.5", "203.0.113.6",
                     "203.0.113.7", "203.0.113.8"})
    crowd.emplace_back(peer, PeerReach::Outside);
  Held full = crowd;  // and the user's client, third
  full.insert(full.begin() + 2, {"192.168.1.30", PeerReach::Home});
  Held homes;
  for (auto* peer :
       {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8", "10.0.0.9"})
    homes.emplace_back(peer, PeerReach::Home);
  Held sites;  // five /64s of one IPv6 site, then two /24s of two each
  for (auto* peer : {"2001:db8:1:1::1", "2001:db8:1:2::1", "2001:db8:1:3::1", "2001:db8:1:4::1", "2001:db8:1:5::1",
                     "203.0.113.1", "203.0.113.2", "198.51.100.1", "198.51.100.2"})
    sites.emplace_back(peer, PeerReach::Outside);
  const Case cases[] = {
      {"room left", crowd, "192.168.1.31", PeerReach::Home, std::nullopt, {1, 2, 3, 4, 5, 6, 7, 8, 100}},
      {"full: the crowd's oldest goes",
       full,
       "192.168.1.31",
       PeerReach::Home,
       std::nullopt,
       {2, 3, 4, 5, 6, 7, 8, 9, 100}},
      {"full: the crowd's own newcomer is refused",
       full,
       "203.0.113.99",
       PeerReach::Outside,
       PlaceRefusal::Full,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"full of home aliases, one each: no block holds more",
       homes,
       "192.168.1.31",
       PeerReach::Home,
       PlaceRefusal::Full,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"the largest block first, an IPv6 site by its /48",
       sites,
       "192.168.1.31",
       PeerReach::Home,
       std::nullopt,
       {2, 3, 4, 5, 6, 7, 8, 9, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PairingAttempts attempts;
    std::uint64_t n = 0;
    for (const auto& [peer, reach] : c.held) {
      ++n;
      attempts.attempts.push_back(attempt(n, fmt::format("S{}", n), peer, reach));
    }
    auto placed = place_attempt(attempts, attempt(100, "N", c.newcomer, c.reach), budget);
    EXPECT_EQ(placed.refused, c.refused);
    EXPECT_EQ(numbers(attempts), c.after);
    EXPECT_EQ(placed.displaced.size(), c.refused ? 0u : c.held.size() + 1 - c.after.size());
    std::size_t held = 0;
    for (const auto& a : attempts.attempts) held += a.bytes;
    EXPECT_LE(held, budget);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
