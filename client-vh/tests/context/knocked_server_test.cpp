// The knock's mark: which server it speaks for, and where the bridge goes back to.
#include "client-vh/context/knocked_server.h"

#include <gtest/gtest.h>

namespace larkspool::client_vh {
namespace {

TEST(KnockedServer, MarkFollowsTheCurrentServerAndKeepsTheOneTheUserHad) {
  KnockSlot slot;
  EXPECT_FALSE(reached_by_knock(slot, "a:7575"));
  EXPECT_EQ(take_knock(slot, "a:7575"), std::nullopt);

  remember_knock(slot, "a:7575", "casa:7575");
  EXPECT_TRUE(reached_by_knock(slot, "a:7575"));
  // A second knock over the first: going back leads home, not to the first knocker.
  remember_knock(slot, "b:7575", "a:7575");
  EXPECT_EQ(take_knock(slot, "a:7575"), std::nullopt);
  EXPECT_TRUE(reached_by_knock(slot, "b:7575"));
  EXPECT_EQ(take_knock(slot, "b:7575"), std::optional<std::string>("casa:7575"));
  EXPECT_FALSE(reached_by_knock(slot, "b:7575"));

  // Once the bridge is at another server the mark is dropped, also if the knocker is chosen later.
  remember_knock(slot, "c:7575", "casa:7575");
  EXPECT_FALSE(reached_by_knock(slot, "elegido:7575"));
  EXPECT_FALSE(reached_by_knock(slot, "c:7575"));
}

// A knocker that led nowhere is passed over for the quiet time, unless a peer is pinned or
// unpinned meanwhile; others are not.
TEST(KnockedServer, AKnockerThatLedNowhereIsQuietForAWhile) {
  KnockSlot slot;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  quiet_knocker(slot, "a:7575", "pins", t0);
  struct Case {
    const char* server;
    const char* pins;
    std::chrono::steady_clock::duration after;
    bool quiet;
  };
  const Case cases[] = {
      {"a:7575", "pins", std::chrono::seconds(0), true},
      {"a:7575", "pins", knock_quiet_time - std::chrono::milliseconds(1), true},
      {"a:7575", "pins", knock_quiet_time, false},
      {"a:7575", "pins and a new one", std::chrono::seconds(1), false},
      {"b:7575", "pins", std::chrono::seconds(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.pins);
    EXPECT_EQ(knocker_quiet(slot, c.server, c.pins, t0 + c.after), c.quiet);
  }
  // A new failure starts its time again; the oldest are forgotten past the bound.
  quiet_knocker(slot, "a:7575", "pins", t0 + knock_quiet_time);
  EXPECT_TRUE(knocker_quiet(slot, "a:7575", "pins", t0 + knock_quiet_time + std::chrono::seconds(1)));
  for (std::size_t i = 0; i < quiet_knockers_kept; ++i) quiet_knocker(slot, "n" + std::to_string(i), "pins", t0);
  EXPECT_FALSE(knocker_quiet(slot, "a:7575", "pins", t0 + knock_quiet_time + std::chrono::seconds(1)));
  EXPECT_TRUE(knocker_quiet(slot, "n0", "pins", t0));
}

}  // namespace
}  // namespace larkspool::client_vh
