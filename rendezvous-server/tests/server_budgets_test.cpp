// The rendezvous server's places by kind and address, in the test's own network: IPv4 sources are
// addresses of 127.0.0.0/8, IPv6 ones addresses of two /64s the test puts on its loopback.
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "rendezvous-server/tests/server_thread.h"
#include "testkit/eventually.h"
#include "testkit/net/own_network.h"
#include "testkit/rendezvous/test_caller.h"
#include "testkit/rendezvous/test_pc.h"

namespace larkspool::rendezvous_server {
namespace {

namespace tk = testkit;
using testing::ServerThread;

// Addresses of two /64s on the loopback of the test's own network; false without one.
bool own_network_with_v6() {
  static const bool ready = [] {
    if (!tk::own_network()) return false;
    for (const char* address : {"fd00::1", "fd00::2", "fd00::3", "fd00:0:0:1::1", "fd00:0:0:1::2"}) {
      if (std::system(fmt::format("ip -6 addr add {}/64 dev lo nodad", address).c_str()) != 0) return false;
    }
    return true;
  }();
  return ready;
}

const tk::PcKey& key(int which) {
  static const std::vector<tk::PcKey> keys = [] {
    std::vector<tk::PcKey> made;
    for (int i = 0; i < 6; ++i) made.push_back(*tk::make_pc_key());
    return made;
  }();
  return keys.at(static_cast<std::size_t>(which));
}

std::size_t count_of(const tk::LinePeer& peer, std::string_view tag) {
  std::size_t n = 0;
  for (const auto& line : peer.lines()) n += tk::json_text_member(line, "t") == tag;
  return n;
}

// The why of the first error line `peer` got, once it came.
std::string refusal(const tk::LinePeer& peer) {
  auto error = peer.wait_for("error");
  return error ? tk::json_text_member(*error, "why") : std::string("(no error line)");
}

enum class Kind { bare, pc, caller };

struct Attempt {
  std::string source;
  Kind kind = Kind::bare;
  int key = 0;      // a PC's key
  std::string why;  // empty: admitted
};

ServerLimits small_limits() {
  ServerLimits limits;
  limits.max_unproven = 6;
  limits.max_unproven_per_address = 2;
  limits.max_pcs = 4;
  limits.max_pcs_per_address = 2;
  limits.max_callers = 4;
  limits.max_callers_per_address = 2;
  limits.max_calls_per_pc = 16;
  return limits;
}

TEST(RendezvousServerBudgets, EachKindHasPlacesOfItsOwnPerAddressPerSixtyFourAndOverTheServer) {
  if (!own_network_with_v6()) GTEST_SKIP() << "a private network namespace with IPv6 needs root";
  const std::string per_address_unproven = "at most 2 unproven connections from one address";
  const std::string per_address_pcs = "at most 2 PCs from one address";
  const std::string per_address_callers = "at most 2 callers from one address";
  struct Case {
    std::string what;
    std::vector<Attempt> attempts;
  };
  const std::vector<Case> cases{
      {"bare connections from one IPv4 address",
       {{"127.1.0.1"}, {"127.1.0.1"}, {"127.1.0.1", Kind::bare, 0, per_address_unproven}, {"127.1.0.2"}}},
      {"bare connections from addresses of one /64",
       {{"fd00::1"}, {"fd00::2"}, {"fd00::3", Kind::bare, 0, per_address_unproven}, {"fd00:0:0:1::1"}}},
      {"bare connections over the server",
       {{"127.1.0.1"},
        {"127.1.0.1"},
        {"127.1.0.2"},
        {"127.1.0.2"},
        {"fd00::1"},
        {"fd00::1"},
        {"127.1.0.3", Kind::bare, 0, "the server holds 6 unproven connections, its limit; try again later"}}},
      {"PCs of their own from one IPv4 address",
       {{"127.1.0.1", Kind::pc, 1},
        {"127.1.0.1", Kind::pc, 2},
        {"127.1.0.1", Kind::pc, 3, per_address_pcs},
        {"127.1.0.2", Kind::pc, 3}}},
      {"PCs from addresses of one /64",
       {{"fd00::1", Kind::pc, 1},
        {"fd00::2", Kind::pc, 2},
        {"fd00::3", Kind::pc, 3, per_address_pcs},
        {"fd00:0:0:1::1", Kind::pc, 3}}},
      {"PCs over the server, callers still come in",
       {{"127.1.0.1", Kind::pc, 1},
        {"127.1.0.2", Kind::pc, 2},
        {"127.1.0.3", Kind::pc, 3},
        {"127.1.0.4", Kind::pc, 4, "the server holds 4 PCs, its limit; try again later"},
        {"127.1.0.4", Kind::caller}}},
      {"callers from one IPv4 address",
       {{"127.1.0.1", Kind::caller},
        {"127.1.0.1", Kind::caller},
        {"127.1.0.1", Kind::caller, 0, per_address_callers},
        {"127.1.0.2", Kind::caller}}},
      {"callers from addresses of one /64",
       {{"fd00::1", Kind::caller},
        {"fd00::2", Kind::caller},
        {"fd00::3", Kind::caller, 0, per_address_callers},
        {"fd00:0:0:1::2", Kind::caller}}},
      {"callers over the server, PCs still come in",
       {{"127.1.0.1", Kind::caller},
        {"127.1.0.1", Kind::caller},
        {"127.1.0.2", Kind::caller},
        {"fd00::1", Kind::caller},
        {"127.1.0.3", Kind::caller, 0, "the server holds 4 callers, its limit; try again later"},
        {"127.1.0.3", Kind::pc, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerThread server(small_limits(), "::");
    ASSERT_EQ(server.failure(), "");
    // The PC the callers call, from an address of its own.
    auto home = tk::TestPc::connect(server.port());
    ASSERT_TRUE(home.has_value());
    ASSERT_TRUE((*home)->register_as("PC-HOME", key(0)));
    std::vector<std::unique_ptr<tk::LinePeer>> held;
    std::size_t connections = 1;
    std::size_t knocks = 0;
    for (const auto& a : c.attempts) {
      SCOPED_TRACE(fmt::format("{} from {}",
                               a.kind == Kind::bare ? "bare"
                               : a.kind == Kind::pc ? "PC"
                                                    : "caller",
                               a.source));
      std::unique_ptr<tk::LinePeer> peer;
      if (a.kind == Kind::bare) {
        auto bare = tk::LinePeer::connect(server.port(), 0, a.source);
        ASSERT_TRUE(bare.has_value());
        peer = std::move(*bare);
      } else if (a.kind == Kind::pc) {
        auto pc = tk::TestPc::connect(server.port(), 0, a.source);
        ASSERT_TRUE(pc.has_value());
        ASSERT_TRUE((*pc)->send_register(fmt::format("PC-{}", a.key), key(a.key).tag));
        ASSERT_TRUE((*pc)->prove(key(a.key), key(a.key), key(a.key).tag, fmt::format("PC-{}", a.key)));
        peer = std::move(*pc);
      } else {
        auto caller = tk::TestCaller::connect(server.port(), 0, a.source);
        ASSERT_TRUE(caller.has_value());
        ASSERT_TRUE((*caller)->call(key(0).tag, "Ana"));
        peer = std::move(*caller);
      }
      if (!a.why.empty()) {
        EXPECT_EQ(refusal(*peer), a.why);
        EXPECT_TRUE(peer->wait_ended());
        continue;
      }
      ++connections;
      if (a.kind == Kind::pc) EXPECT_TRUE(peer->wait_for("registered").has_value()) << refusal(*peer);
      if (a.kind == Kind::caller) EXPECT_TRUE(tk::eventually([&] { return count_of(**home, "knock") == knocks + 1; }));
      if (a.kind == Kind::caller) ++knocks;
      EXPECT_TRUE(tk::eventually([&] { return server.connections() == connections; }));
      EXPECT_FALSE(peer->ended());
      held.push_back(std::move(peer));
    }
  }
}

// One certificate may register again and again (a PC whose old connections linger behind a NAT):
// past the bound the oldest of its connections is closed, and the newest serves.
TEST(RendezvousServerBudgets, ConnectionsOfOneIdentityAreBoundedByClosingTheOldest) {
  ServerLimits limits;
  limits.max_registrations_per_ident = 2;
  ServerThread server(limits);
  std::vector<std::unique_ptr<tk::TestPc>> pcs;
  for (int i = 0; i < 5; ++i) {
    auto pc = tk::TestPc::connect(server.port());
    ASSERT_TRUE(pc.has_value());
    ASSERT_TRUE((*pc)->register_as("PC-1", key(1))) << i;
    pcs.push_back(std::move(*pc));
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(refusal(*pcs[i]), "at most 2 connections of one PC; this one is the oldest");
    EXPECT_TRUE(pcs[i]->wait_ended());
  }
  EXPECT_TRUE(tk::eventually([&] { return server.connections() == 2; }));
  EXPECT_FALSE(pcs[3]->ended());
  auto caller = tk::TestCaller::connect(server.port());
  ASSERT_TRUE(caller.has_value());
  ASSERT_TRUE((*caller)->call(key(1).tag, "Ana"));
  ASSERT_TRUE(pcs[4]->wait_for("knock").has_value());
}

// Proof checks cost the server's one thread: past an address's budget a proof is refused
// unchecked, also on a new connection; another address still registers.
TEST(RendezvousServerBudgets, ProofsPastAnAddressesBudgetAreRefusedUnchecked) {
  if (!own_network_with_v6()) GTEST_SKIP() << "a private network namespace with IPv6 needs root";
  ServerLimits limits;
  limits.max_proofs_per_address = 2;
  ServerThread server(limits, "::");
  const std::vector<std::pair<std::string, std::string>> attempts{
      {"127.1.0.1", "the signature does not prove the certificate's key"},
      {"127.1.0.1", "the signature does not prove the certificate's key"},
      {"127.1.0.1", "more than 2 proofs from one address within 10 s; try again later"},
      {"fd00::1", "the signature does not prove the certificate's key"},
      {"fd00::2", "the signature does not prove the certificate's key"},
      {"fd00::3", "more than 2 proofs from one address within 10 s; try again later"},
  };
  for (const auto& [source, why] : attempts) {
    SCOPED_TRACE(source);
    auto pc = tk::TestPc::connect(server.port(), 0, source);
    ASSERT_TRUE(pc.has_value());
    ASSERT_TRUE((*pc)->send_register("PC-1", key(1).tag));
    ASSERT_TRUE((*pc)->prove(key(1), key(2), key(1).tag, "PC-1"));
    EXPECT_EQ(refusal(**pc), why);
    EXPECT_TRUE((*pc)->wait_ended());
  }
  for (const char* source : {"127.1.0.2", "fd00:0:0:1::1"}) {
    auto pc = tk::TestPc::connect(server.port(), 0, source);
    ASSERT_TRUE(pc.has_value());
    EXPECT_TRUE((*pc)->register_as("PC-1", key(1))) << source;
  }
}

// A flood of refused connections writes the first refusal and one line that counts the rest.
TEST(RendezvousServerBudgets, RefusalsOfOneKindAreFoldedIntoOneLine) {
  ServerLimits limits;
  limits.max_unproven_per_address = 1;
  // Longer than the test: the count is written when the server stops.
  limits.log_fold = std::chrono::minutes(10);
  ServerThread server(limits);
  auto held = tk::LinePeer::connect(server.port());
  ASSERT_TRUE(held.has_value());
  ASSERT_TRUE(tk::eventually([&] { return server.connections() == 1; }));
  for (int i = 0; i < 50; ++i) {
    auto refused = tk::LinePeer::connect(server.port());
    ASSERT_TRUE(refused.has_value());
    ASSERT_EQ(refusal(**refused), "at most 1 unproven connections from one address");
  }
  server.stop();
  std::size_t refusals = 0;
  for (const auto& line : server.log()) refusals += line.find("refused a connection from") != std::string::npos;
  EXPECT_EQ(refusals, 1u);
  EXPECT_TRUE(server.logged(
      "rendezvous: … and 49 more like this within 600 s: refused: at most 1 unproven connections from one address"));
}

}  // namespace
}  // namespace larkspool::rendezvous_server
