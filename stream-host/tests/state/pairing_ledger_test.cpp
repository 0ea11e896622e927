// What a refusal holds back and for how long, by how much the address says; where an address
// counts; the asks to be forgotten.
#include "stream-host/state/running/pairing_ledger.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Literals in the tables must be valid addresses: make_address throws on malformed text, so a typo
// ends the test with an exception instead of a wrong reach.
asio::ip::address at(const char* text) { return asio::ip::make_address(text); }

TEST(PeerReach, HomeOnlyStraightFromAHomeAddress) {
  struct Case {
    std::optional<asio::ip::address> peer;
    bool relayed;
    PeerReach want;
  };
  const Case cases[] = {
      {at("192.168.1.5"), false, PeerReach::Home},    {at("127.0.1.7"), false, PeerReach::Home},
      {at("fd00::5"), false, PeerReach::Home},        {at("::ffff:10.0.0.9"), false, PeerReach::Home},
      {at("192.168.1.5"), true, PeerReach::Outside},  // a relay's word, never home
      {at("100.64.3.4"), false, PeerReach::Outside},  // carrier NAT: many share it
      {at("203.0.113.9"), false, PeerReach::Outside}, {at("2001:db8::1"), false, PeerReach::Outside},
      {std::nullopt, false, PeerReach::Outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}{}", c.peer ? c.peer->to_string() : "none", c.relayed ? " relayed" : ""));
    EXPECT_EQ(peer_reach(c.peer, c.relayed), c.want);
  }
}

TEST(AddressGroups, HeldAndBlockedByHowMuchTheAddressSays) {
  struct Case {
    const char* peer;
    PeerReach reach;
    const char* held;
    const char* block;
  };
  // A mapped address must give the same text as its plain IPv4 form, or one client would count as
  // two. IPv6 is cut to its /64 at home and to its /48 outside, and an empty peer stays empty in
  // both groupings.
  const Case cases[] = {
      {"192.168.1.5", PeerReach::Home, "192.168.1.5", "192.168.1.5"},
      {"::ffff:192.168.1.5", PeerReach::Home, "192.168.1.5", "192.168.1.5"},
      {"fd00:1:2:3::5", PeerReach::Home, "fd00:1:2:3::/64", "fd00:1:2:3::/64"},
      {"203.0.113.9", PeerReach::Outside, "203.0.113.9", "203.0.113.0/24"},
      {"::ffff:203.0.113.9", PeerReach::Outside, "203.0.113.9", "203.0.113.0/24"},
      {"2001:db8:1:2::5", PeerReach::Outside, "2001:db8:1::/48", "2001:db8:1::/48"},
      {"", PeerReach::Outside, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(held_address_group(c.peer, c.reach), c.held);
    EXPECT_EQ(address_block(c.peer, c.reach), c.block);
  }
}

// One refusal at t0 of certificate F, uniqueid S, from the refused address; later asks with
// another certificate (or F) and another uniqueid (or S) from an address, at t0 + after.
struct AskCase {
  const char* what;
  // The address and reach given when the refusal is remembered; from and reach below belong to the
  // later ask.
  const char* refused_from;
  PeerReach refused_reach;
  // "F" repeats the refused certificate and "G" is a different one, so a "G" row tests the address
  // and uniqueid holds without the certificate deciding it.
  const char* fingerprint;
  // "S" repeats the refused uniqueid, "N" is a new one.
  const char* uniqueid;
  const char* from;
  PeerReach reach;
  // Holds end exactly at their length: 59s after an outside refusal is still refused, 60s is not.
  steady_clock::duration after;
  bool refused;
};

TEST(PairingRefusals, WhatARefusalHoldsBackAndForHowLong) {
  const AskCase cases[] = {
      {"its certificate, a year on, from elsewhere", "192.168.1.5", PeerReach::Home, "F", "N", "10.9.9.9",
       PeerReach::Home, 24h * 365, true},
      {"a new client at its home address, within half an hour", "192.168.1.5", PeerReach::Home, "G", "N", "192.168.1.5",
       PeerReach::Home, 29min, true},
      {"a new client at its home address, after half an hour", "192.168.1.5", PeerReach::Home, "G", "N", "192.168.1.5",
       PeerReach::Home, 30min, false},
      {"its uniqueid at its home address, after half an hour", "192.168.1.5", PeerReach::Home, "G", "S", "192.168.1.5",
       PeerReach::Home, 30min, false},
      {"another home address at once", "192.168.1.5", PeerReach::Home, "G", "N", "192.168.1.6", PeerReach::Home, 0s,
       false},
      {"another /64 of a home IPv6 network", "fd00:1:2:3::5", PeerReach::Home, "G", "N", "fd00:1:2:4::5",
       PeerReach::Home, 0s, false},
      {"a new client at its outside address, within the minute", "203.0.113.9", PeerReach::Outside, "G", "N",
       "203.0.113.9", PeerReach::Outside, 59s, true},
      {"a new client at its outside address, after the minute", "203.0.113.9", PeerReach::Outside, "G", "N",
       "203.0.113.9", PeerReach::Outside, 60s, false},
      {"its uniqueid at its outside address, after the minute", "203.0.113.9", PeerReach::Outside, "G", "S",
       "203.0.113.9", PeerReach::Outside, 60s, true},
      {"its uniqueid at its outside address, after ten minutes", "203.0.113.9", PeerReach::Outside, "G", "S",
       "203.0.113.9", PeerReach::Outside, 10min, false},
      {"its uniqueid elsewhere", "203.0.113.9", PeerReach::Outside, "G", "S", "203.0.113.10", PeerReach::Outside, 0s,
       false},
      {"the next address of a carrier NAT", "100.64.3.4", PeerReach::Outside, "G", "N", "100.64.3.5",
       PeerReach::Outside, 0s, false},
      {"another /64 of its outside site, within the minute", "2001:db8:1:2::5", PeerReach::Outside, "G", "N",
       "2001:db8:1:77::5", PeerReach::Outside, 30s, true},
      {"another site", "2001:db8:1:2::5", PeerReach::Outside, "G", "N", "2001:db8:2:2::5", PeerReach::Outside, 0s,
       false},
      {"relayed, a home-looking address held a minute only", "192.168.1.5", PeerReach::Outside, "G", "N", "192.168.1.5",
       PeerReach::Outside, 60s, false},
  };
  // One clock reading serves the whole table and time is passed in, so the limits are tested to
  // the instant without waiting.
  const auto t0 = steady_clock::now();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh record for each row, since the first row's refusal of "F" or a shared address would
    // otherwise leak into later rows.
    PairingRefusals refusals;
    remember_refusal(refusals, "F", "S", c.refused_from, c.refused_reach, t0);
    EXPECT_EQ(is_refused(refusals, c.fingerprint, c.uniqueid, c.from, c.reach, t0 + c.after), c.refused);
  }
}

// What a crowd makes refused costs a bound: past it the oldest certificate goes, never a newer one.
TEST(PairingRefusals, KeepTheNewestWithinTheirBounds) {
  PairingRefusals refusals;
  const auto t0 = steady_clock::now();
  // One more distinct certificate than the bound, all at the same t0, so age has to come from the
  // order of arrival and not from the time.
  for (std::size_t i = 0; i < refused_certificates_kept + 1; ++i)
    remember_refusal(refusals, fmt::format("C{}", i), fmt::format("U{}", i), "", PeerReach::Outside, t0);
  EXPECT_EQ(refusals.certificates.size(), refused_certificates_kept);
  EXPECT_LE(refusals.clients.size(), refused_clients_kept);
  // Uniqueid "X" was never refused and the address is empty, which leaves the certificate to
  // decide. C0 was pushed out, while C1, now the oldest, must still be there: exactly one was
  // dropped.
  EXPECT_FALSE(is_refused(refusals, "C0", "X", "", PeerReach::Outside, t0));
  EXPECT_TRUE(is_refused(refusals, "C1", "X", "", PeerReach::Outside, t0));
  EXPECT_TRUE(refusals.addresses.empty());  // no address, nothing held back by one
}

TEST(ForgetAsks, OnePerEntryTheLatest) {
  PairingLedger ledger;
  add_forget_ask(ledger, {"A", "Ana", "192.168.1.5", 1});
  add_forget_ask(ledger, {"B", "Luis", "192.168.1.6", 2});
  add_forget_ask(ledger, {"A", "Ana", "192.168.1.7", 3});
  EXPECT_EQ(forget_asks(ledger),
            (std::vector<ForgetAsk>{{"B", "Luis", "192.168.1.6", 2}, {"A", "Ana", "192.168.1.7", 3}}));
  // The result tells whether an ask was there to drop, so repeating it gives false and leaves B's
  // untouched.
  EXPECT_TRUE(drop_forget_ask(ledger, "A"));
  EXPECT_FALSE(drop_forget_ask(ledger, "A"));
  EXPECT_EQ(forget_asks(ledger), (std::vector<ForgetAsk>{{"B", "Luis", "192.168.1.6", 2}}));
}

}  // namespace
}  // namespace larkspool::stream_host
