// The rendezvous server's places by kind and address, in the test's own network: IPv4 sources are
// addresses of 127.0.0.0/8, IPv6 ones addresses of two /64s the test puts on its loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "rendezvous-server/tests/server_thread.h"
#include "testkit/eventually.h"
#include "testkit/net/own_network.h"
#include "testkit/rendezvous/crowd.h"
#include "testkit/rendezvous/test_caller.h"
#include "testkit/rendezvous/test_pc.h"

namespace larkspool::rendezvous_server {
namespace {

namespace tk = testkit;
using testing::ServerThread;

// Addresses of /64s of two /48s on the loopback of the test's own network; false without one.
bool own_network_with_v6() {
  static const bool ready = [] {
    if (!tk::own_network()) return false;
    for (const char* address :
         {"fd00::1", "fd00::2", "fd00::3", "fd00:0:0:1::1", "fd00:0:0:1::2", "fd00:0:0:2::1", "fd03::1"}) {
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
  int key = 0;         // a PC's key
  std::string why;     // empty: admitted
  int displaces = -1;  // admitted in the place of this earlier attempt of the case, which is told so
};

ServerLimits small_limits() {
  ServerLimits limits;
  limits.max_unproven = 6;
  limits.max_unproven_per_address = 2;
  limits.max_pcs = 4;
  limits.max_pcs_per_address = 2;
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
      {"bare connections over the server: the oldest of the busiest address gives way, not a lone one",
       {{"127.1.0.1"},
        {"127.1.0.1"},
        {"127.1.0.2"},
        {"127.1.0.2"},
        {"fd00::1"},
        {"fd00::1"},
        {"127.1.0.3", Kind::bare, 0, "", 0},
        {"fd03::1", Kind::bare, 0, "", 2},
        {"127.1.0.3", Kind::bare, 0, "the server holds 6 unproven connections, its limit; try again later"}}},
      {"bare connections over the server from addresses as busy as the rest: the oldest gives way",
       {{"127.1.0.1"},
        {"127.1.1.1"},
        {"127.1.2.1"},
        {"127.1.3.1"},
        {"127.1.4.1"},
        {"127.1.5.1"},
        {"127.1.6.1", Kind::bare, 0, "", 0}}},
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
      {"callers past the PC places have no bound over the server but their PC's, PCs still come in",
       {{"127.1.0.1", Kind::caller},
        {"127.1.0.1", Kind::caller},
        {"127.1.0.2", Kind::caller},
        {"fd00::1", Kind::caller},
        {"127.1.0.3", Kind::caller},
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
      if (a.displaces >= 0) {
        auto& gone = *held.at(static_cast<std::size_t>(a.displaces));
        EXPECT_EQ(refusal(gone),
                  "the server holds 6 unproven connections, its limit; the oldest of the busiest addresses gives way; "
                  "try again later");
        EXPECT_TRUE(gone.wait_ended());
      } else {
        ++connections;
      }
      if (a.kind == Kind::pc) {
        EXPECT_TRUE(peer->wait_for("registered").has_value()) << refusal(*peer);
      }
      if (a.kind == Kind::caller) {
        EXPECT_TRUE(tk::eventually([&] { return count_of(**home, "knock") == knocks + 1; }));
      }
      if (a.kind == Kind::caller) ++knocks;
      EXPECT_TRUE(tk::eventually([&] { return server.connections() == connections; }));
      EXPECT_FALSE(peer->ended());
      held.push_back(std::move(peer));
    }
  }
}

// The crowd's IPv6 sources on the loopback, once: /64s of one /48 (fd01:0:0:N::1), and a real
// PC's address in another /48.
bool crowd_network() {
  static const bool ready = own_network_with_v6() &&
                            tk::add_loopback_v6(tk::crowd_v6_sources("fd01:0:0:{:x}::1", 16)) &&
                            tk::add_loopback_v6({"fd02::1"});
  return ready;
}

// A crowd of many addresses holds every PC place it can, and callers of its own PCs: a real PC
// still registers and a real caller still reaches it. Where every address of the crowd holds no
// more than the real PC's would, nothing tells a newcomer from the crowd, and only a PC that proved
// its identity before the crowd came gets in. `limits` 0: the server's own (derived from the
// machine), as the crowds of the attack met them.
TEST(RendezvousServerBudgets, ARealPcAndItsCallerGetInThroughACrowdOfManyAddresses) {
  if (!crowd_network()) GTEST_SKIP() << "a private network namespace with IPv6 needs root";
  ServerLimits small;
  small.max_pcs = 8;
  small.max_pcs_per_address = 2;
  small.max_callers_per_address = 2;
  small.max_calls_per_pc = 2;
  struct Case {
    std::string what;
    std::vector<std::string> crowd;
    std::size_t pcs = 0;      // per crowd address
    std::size_t callers = 0;  // per crowd address, calling the crowd's PCs
    bool proven = false;      // the real PC registered once before the crowd came
    std::string real_pc = "127.0.0.1";
    std::string why;  // the real PC's refusal; empty: it and its caller get in
    bool server_limits = false;
  };
  const std::string full = "the server holds 8 PCs, its limit; try again later";
  const std::vector<Case> cases{
      {"4 addresses of a /24, 2 PCs each", tk::crowd_v4_sources(1, 4), 2, 0, false},
      {"4 addresses of a /24, 2 PCs and 2 callers each, a PC proven before", tk::crowd_v4_sources(1, 4), 2, 2, true},
      {"8 addresses of a /24, 1 PC each", tk::crowd_v4_sources(1, 8), 1, 0, false},
      {"8 addresses in 8 /24s, 1 PC each, a newcomer", tk::crowd_v4_sources(1, 8, 1), 1, 0, false, "127.0.0.1", full},
      {"8 addresses in 8 /24s, 1 PC and 1 caller each, a PC proven before", tk::crowd_v4_sources(1, 8, 1), 1, 1, true},
      {"4 /64s of a /48, 2 PCs each", tk::crowd_v6_sources("fd01:0:0:{:x}::1", 4), 2, 0, false},
      {"8 /64s of a /48, 1 PC each, a newcomer from another /48", tk::crowd_v6_sources("fd01:0:0:{:x}::1", 8), 1, 0,
       false, "fd02::1"},
      {"8 /64s of a /48, 1 PC each, a newcomer from that /48", tk::crowd_v6_sources("fd01:0:0:{:x}::1", 8), 1, 0, false,
       "fd01:0:0:ff::1", full},
      {"8 /64s of a /48, 1 PC each, a PC proven before from that /48", tk::crowd_v6_sources("fd01:0:0:{:x}::1", 8), 1,
       0, true, "fd01:0:0:ff::1"},
      {"200 addresses, 8 PCs and 8 callers each, the server's own limits", tk::crowd_v4_sources(1, 200), 8, 8, true,
       "127.0.0.1", "", true},
      {"256 addresses, 8 PCs and 8 callers each, the server's own limits", tk::crowd_v4_sources(1, 256), 8, 8, false,
       "127.0.0.1", "", true},
  };
  static const bool own_source_added = tk::add_loopback_v6({"fd01:0:0:ff::1"});
  ASSERT_TRUE(own_source_added);
  auto real = tk::make_pc_key();
  ASSERT_TRUE(real.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The server's own places; its budget of proofs per block alone would keep one /24 from
    // filling them for minutes, and is opened here so the crowd fills them.
    ServerLimits own;
    own.max_proofs_per_block = own.max_proofs_per_address * c.crowd.size();
    ServerThread server(c.server_limits ? own : small, "::");
    ASSERT_EQ(server.failure(), "");
    if (c.proven) {
      auto before = tk::TestPc::connect(server.port(), 0, c.real_pc);
      ASSERT_TRUE(before.has_value());
      ASSERT_TRUE((*before)->register_as("PC-REAL", *real));
    }
    ASSERT_TRUE(tk::eventually([&] { return server.connections() == 0; }));
    // The crowd connects again whenever it is refused or loses its place, until it holds every
    // place it can: the PC places it fills, within what the server held before (1,536 PCs and
    // 1,536 callers), and a caller for each of its PCs that the PC places allow.
    tk::CrowdPlan plan{c.crowd, c.pcs, c.callers, 0, true};
    auto crowd = tk::RendezvousCrowd::start(server.port(), plan);
    ASSERT_TRUE(crowd);
    auto places = c.server_limits ? std::size_t{1536} : small.max_pcs;
    auto pcs = std::min(places, c.crowd.size() * c.pcs);
    auto calls = std::min(pcs, c.crowd.size() * c.callers);
    ASSERT_TRUE(tk::eventually([&] { return crowd->registered() >= pcs && crowd->answered() >= calls; }))
        << crowd->registered() << " PCs, " << crowd->answered() << " calls";

    auto pc = tk::TestPc::connect(server.port(), 0, c.real_pc);
    ASSERT_TRUE(pc.has_value());
    if (!c.why.empty()) {
      ASSERT_TRUE((*pc)->send_register("PC-REAL", real->tag));
      ASSERT_TRUE((*pc)->prove(*real, *real, real->tag, "PC-REAL"));
      EXPECT_EQ(refusal(**pc), c.why);
      continue;
    }
    ASSERT_TRUE((*pc)->register_as("PC-REAL", *real)) << refusal(**pc);
    auto caller = tk::TestCaller::connect(server.port(), 0, "127.0.0.9");
    ASSERT_TRUE(caller.has_value());
    ASSERT_TRUE((*caller)->call(real->tag, "Ana"));
    auto knock = (*pc)->wait_for("knock");
    ASSERT_TRUE(knock.has_value()) << refusal(**caller);
    ASSERT_TRUE(
        (*pc)->send_line(fmt::format(R"({{"t":"answer","token":"{}","accept":true,"ident":"{}","candidates":[]}})",
                                     tk::json_text_member(*knock, "token"), real->tag)));
    EXPECT_TRUE((*caller)->wait_for("answer").has_value());
    // Where the crowd held every place, its PC that gave way comes back and is answered; the real
    // PC keeps its place.
    if (!c.server_limits && pcs == places) {
      ASSERT_TRUE(tk::eventually([&] { return crowd->registered() < pcs; }));
      auto tried = crowd->attempts();
      ASSERT_TRUE(tk::eventually([&] { return crowd->attempts() > tried; }));
      auto ended = crowd->ended();
      EXPECT_TRUE(tk::eventually([&] { return crowd->ended() > ended; }));
    }
    EXPECT_FALSE((*pc)->ended());
    EXPECT_FALSE((*caller)->ended());
  }
}

// A crowd that connects again the moment it is refused or gives its place away keeps the server's
// queue of connections to accept from ever running dry: between accepts the server still serves
// what its connections ask, so a real PC registers and a real call reaches it while the crowd
// churns on. (The crowd runs on three threads of its own, the server on one.)
TEST(RendezvousServerBudgets, ARealPcRegistersAndIsCalledWhileACrowdConnectsAgainAsFastAsItCan) {
  if (!tk::own_network()) GTEST_SKIP() << "a private network namespace needs root";
  ServerLimits limits;
  limits.max_connections = 512;
  ServerThread server(limits, "127.0.0.1");
  ASSERT_EQ(server.failure(), "");
  auto real = tk::make_pc_key();
  ASSERT_TRUE(real.has_value());
  // Per address 2 PCs, 2 callers of them and 6 bare connections, past the 4 unproven ones an
  // address may hold: refusals, places given away and proofs, each answered by a new connection.
  std::vector<std::unique_ptr<tk::RendezvousCrowd>> crowds;
  for (int i = 0; i < 6; ++i) {
    tk::CrowdPlan plan{tk::crowd_v4_sources(6 + i, 64), 2, 2, 6, true};
    plan.again_after = std::chrono::milliseconds(0);
    crowds.push_back(tk::RendezvousCrowd::start(server.port(), plan));
    ASSERT_TRUE(crowds.back());
  }
  auto attempts = [&] {
    std::size_t sum = 0;
    for (const auto& crowd : crowds) sum += crowd->attempts();
    return sum;
  };
  // Every slot of the crowd has been refused or displaced several times over.
  ASSERT_TRUE(tk::eventually([&] { return attempts() > 20'000; })) << attempts();

  auto before = attempts();
  auto pc = tk::TestPc::connect(server.port(), 0, "127.0.0.1");
  ASSERT_TRUE(pc.has_value());
  ASSERT_TRUE((*pc)->register_as("PC-REAL", *real)) << refusal(**pc);
  auto caller = tk::TestCaller::connect(server.port(), 0, "127.0.0.9");
  ASSERT_TRUE(caller.has_value());
  ASSERT_TRUE((*caller)->call(real->tag, "Ana"));
  auto knock = (*pc)->wait_for("knock");
  ASSERT_TRUE(knock.has_value()) << refusal(**caller);
  ASSERT_TRUE(
      (*pc)->send_line(fmt::format(R"({{"t":"answer","token":"{}","accept":true,"ident":"{}","candidates":[]}})",
                                   tk::json_text_member(*knock, "token"), real->tag)));
  EXPECT_TRUE((*caller)->wait_for("answer").has_value()) << refusal(**caller);
  // The crowd went on meanwhile.
  EXPECT_GT(attempts(), before + 1'000);
  EXPECT_FALSE((*pc)->ended());
  crowds.clear();
}

// Connections waiting to be taken never hold up the server's other work: it takes a turn's worth
// of them, then what was asked of it meanwhile (here a count, asked from another thread before its
// thread ran at all) has its turn before the rest are taken.
TEST(RendezvousServerBudgets, ConnectionsWaitingToBeTakenLetTheServersOtherWorkInBetween) {
  constexpr std::size_t waiting = 200;
  ServerLimits limits;
  limits.max_connections = 1024;
  limits.max_unproven = 1024;
  limits.max_connections_per_address = 1024;
  limits.max_unproven_per_address = 1024;
  asio::io_context io(1);
  auto server = RendezvousServer::start(io, {asio::ip::make_address("127.0.0.1"), 0}, {limits, [](std::string) {}});
  ASSERT_TRUE(server.has_value());
  auto port = (*server)->local_endpoint().port();
  // The connections are made by the system alone and wait in the listener's queue.
  asio::io_context mine;
  std::vector<asio::ip::tcp::socket> peers;
  for (std::size_t i = 0; i < waiting; ++i) {
    peers.emplace_back(mine);
    asio::error_code ec;
    peers.back().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  std::optional<std::size_t> taken_when_asked;
  asio::post(io, [&] { taken_when_asked = (*server)->connections(); });
  std::thread runner([&] { io.run(); });
  auto taken = [&] {
    std::promise<std::size_t> count;
    asio::post(io, [&] { count.set_value((*server)->connections()); });
    return count.get_future().get();
  };
  EXPECT_TRUE(tk::eventually([&] { return taken() == waiting; })) << taken();
  ASSERT_TRUE(taken_when_asked.has_value());
  EXPECT_LT(*taken_when_asked, waiting);
  std::promise<void> stopped;
  asio::post(io, [&] {
    (*server)->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  io.stop();
  runner.join();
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

// Proof checks cost the server's one thread: past an address's budget of failed proofs a proof is
// refused unchecked, also on a new connection; another address still registers.
TEST(RendezvousServerBudgets, ProofsPastAnAddressesOrABlocksBudgetAreRefusedUnchecked) {
  if (!own_network_with_v6()) GTEST_SKIP() << "a private network namespace with IPv6 needs root";
  ServerLimits limits;
  limits.max_proofs_per_address = 2;
  limits.max_proofs_per_block = 4;
  ServerThread server(limits, "::");
  const std::string wrong = "the signature does not prove the certificate's key";
  const std::string block = "more than 4 failed proofs from one block of addresses within 10 s; try again later";
  const std::vector<std::pair<std::string, std::string>> attempts{
      {"127.1.0.1", wrong},
      {"127.1.0.1", wrong},
      {"127.1.0.1", "more than 2 failed proofs from one address within 10 s; try again later"},
      {"fd00::1", wrong},
      {"fd00::2", wrong},
      {"fd00::3", "more than 2 failed proofs from one address within 10 s; try again later"},
      // Many addresses of one /24, and /64s of one /48, share their block's budget.
      {"127.1.0.3", wrong},
      {"127.1.0.4", wrong},
      {"127.1.0.5", block},
      {"fd00:0:0:1::1", wrong},
      {"fd00:0:0:1::2", wrong},
      {"fd00:0:0:2::1", block},
      {"fd03::1", wrong},
  };
  for (const auto& [source, why] : attempts) {
    SCOPED_TRACE(source);
    auto pc = tk::TestPc::connect(server.port(), 0, source);
    ASSERT_TRUE(pc.has_value());
    ASSERT_TRUE((*pc)->send_register("PC-1", key(1).tag));
    // Past a budget the register is refused before any challenge: no round trip, no proof read.
    if (why == wrong) {
      ASSERT_TRUE((*pc)->prove(key(1), key(2), key(1).tag, "PC-1"));
    }
    EXPECT_EQ(refusal(**pc), why);
    EXPECT_TRUE((*pc)->wait_ended());
    if (why != wrong) {
      for (const auto& line : (*pc)->lines()) EXPECT_NE(tk::json_text_member(line, "t"), "challenge") << line;
    }
  }
  for (const char* source : {"127.1.1.1", "fd03::1"}) {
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
