// The knock's mark: which server it speaks for, and where the bridge goes back to.
#include "client-vh/context/knocked_server.h"

#include <gtest/gtest.h>

namespace larkspool::client_vh {
namespace {

TEST(KnockedServer, MarkFollowsTheCurrentServerAndKeepsTheOneTheUserHad) {
  KnockSlot slot;
  client_vh::SwitchCells cells;
  cells.set_current_server("casa:7575");
  EXPECT_FALSE(reached_by_knock(slot, "a:7575", cells));
  EXPECT_EQ(take_knock(slot, "a:7575"), std::nullopt);

  remember_knock(slot, "a:7575", cells);
  EXPECT_EQ(cells.current_server(), "a:7575");
  // A try of the server before, begun as the knock came, leaves the mark: the knocker's own try
  // must still meet it, or a stranger would be trusted on first contact.
  EXPECT_FALSE(reached_by_knock(slot, "casa:7575", cells));
  EXPECT_TRUE(reached_by_knock(slot, "a:7575", cells));
  // A second knock over the first: going back leads home, not to the first knocker.
  remember_knock(slot, "b:7575", cells);
  EXPECT_EQ(take_knock(slot, "a:7575"), std::nullopt);
  EXPECT_TRUE(reached_by_knock(slot, "b:7575", cells));
  EXPECT_EQ(take_knock(slot, "b:7575"), std::optional<std::string>("casa:7575"));
  EXPECT_FALSE(reached_by_knock(slot, "b:7575", cells));

  // Once the bridge is at another server the mark is dropped, also if the knocker is chosen later.
  cells.set_current_server("casa:7575");
  remember_knock(slot, "c:7575", cells);
  cells.set_current_server("elegido:7575");
  EXPECT_FALSE(reached_by_knock(slot, "elegido:7575", cells));
  cells.set_current_server("c:7575");
  EXPECT_FALSE(reached_by_knock(slot, "c:7575", cells));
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

// While the bridge holds to its phone, knocks wait for its pause: one entry per knocker, oldest
// first, none for a knocker that is quiet, being tried or gone stale; the phone's own knock counts
// only while the bridge is not trying the phone itself.
TEST(KnockedServer, KnocksWaitWhileTheBridgeHoldsToItsPhone) {
  KnockSlot slot;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const std::string phone = "casa:7575";
  EXPECT_EQ(hold_knock(slot, "a:7575", phone, "pins", t0, false), std::nullopt);  // the host follows it

  hold_to_phone(slot, phone);
  quiet_knocker(slot, "q:7575", "pins", t0);
  client_vh::SwitchCells cells;
  cells.set_current_server(phone);
  remember_knock(slot, "t:7575", cells);
  struct Case {
    const char* server;
    const char* current;
    bool pausing;
    bool wake;
    bool own;
  };
  const Case cases[] = {
      {"casa:7575", "casa:7575", false, false, false},  // the phone's own, while it is tried
      {"casa:7575", "casa:7575", true, true, true},     // the phone's own, in its pause
      {"casa:7575", "t:7575", false, true, true},       // the phone's own, while a knocker is tried
      {"q:7575", "casa:7575", true, false, false},      // quiet
      {"t:7575", "t:7575", false, false, false},        // being tried
      {"a:7575", "casa:7575", false, true, false},     {"b:7575", "casa:7575", true, true, false},
      {"a:7575", "casa:7575", false, true, false},  // again: still one entry, now the newest
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + (c.pausing ? " pausing" : ""));
    EXPECT_EQ(hold_knock(slot, c.server, c.current, "pins", t0, c.pausing), std::optional<bool>(c.wake));
    EXPECT_EQ(take_own_knock(slot), c.own);
  }
  EXPECT_EQ(take_waiting_knock(slot, "pins", t0), std::optional<std::string>("b:7575"));
  // A knocker that went quiet meanwhile is passed over.
  quiet_knocker(slot, "a:7575", "pins", t0);
  EXPECT_EQ(take_waiting_knock(slot, "pins", t0), std::nullopt);

  // A knock too old speaks for nothing; one that knocked again since is still there.
  hold_knock(slot, "a:7575", phone, "pins and a new one", t0, false);
  hold_knock(slot, "b:7575", phone, "pins", t0 + knock_wait_time, false);
  EXPECT_EQ(take_waiting_knock(slot, "pins", t0 + knock_wait_time), std::optional<std::string>("b:7575"));

  // Holding to another phone drops what waited for the first.
  hold_knock(slot, "c:7575", phone, "pins", t0, false);
  hold_to_phone(slot, "otra:7575");
  EXPECT_EQ(take_waiting_knock(slot, "pins", t0), std::nullopt);
  hold_to_phone(slot, std::nullopt);
  EXPECT_EQ(hold_knock(slot, "c:7575", phone, "pins", t0, false), std::nullopt);
  // A phone that logs in is held to from then on, whatever the try that reached it began with.
  phone_answered(slot, phone, "pins");
  EXPECT_TRUE(holds_to_phone(slot));
  EXPECT_EQ(hold_knock(slot, "c:7575", phone, "pins", t0, false), std::optional<bool>(true));
}

// A knocker's lines fold as the host's peer lines do: per IPv4 address, per IPv6 /64.
TEST(KnockedServer, KnockLinesFoldPerKnocker) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.168.1.20:7575", "k 192.168.1.20"},
      {"[2001:db8:1:2::5]:7575", "k 2001:db8:1:2::/64"},
      {"[2001:db8:1:2:ffff::9]:7575", "k 2001:db8:1:2::/64"},
      {"[::ffff:10.0.0.1]:7575", "k 10.0.0.1"},
      {"telefono.local:7575", "k telefono.local"},
  };
  for (const auto& [server, kind] : cases) EXPECT_EQ(knock_fold_kind("k", server), kind) << server;
}

}  // namespace
}  // namespace larkspool::client_vh
