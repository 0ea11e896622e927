// The rendezvous server's budget of failed proofs: a proof that holds spends none of it, and a crowd
// of bogus proofs from a PC's own /24 that spends its block's budget never holds out the PC the
// server proved before, nor a new PC from another block. IPv4 sources are addresses of 127.0.0.0/8.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "rendezvous-server/tests/server_thread.h"
#include "testkit/eventually.h"
#include "testkit/net/own_network.h"
#include "testkit/rendezvous/crowd.h"
#include "testkit/rendezvous/test_pc.h"

namespace larkspool::rendezvous_server {
namespace {

namespace tk = testkit;
using testing::ServerThread;

// What became of a register: "challenge", or the why of the error line that refused it.
std::string answer_to_register(const tk::LinePeer& peer) {
  if (!tk::eventually([&] { return !peer.lines().empty() || peer.ended(); })) return "(no answer)";
  auto lines = peer.lines();
  if (lines.empty()) return "(ended without a line)";
  auto tag = tk::json_text_member(lines.front(), "t");
  return tag == "error" ? tk::json_text_member(lines.front(), "why") : tag;
}

// Whether a register of `tag` from `source` is refused before its challenge for its block's spent
// budget.
bool refused_for_the_block(std::uint16_t port, const std::string& source, const std::string& tag) {
  auto probe = tk::TestPc::connect(port, 0, source);
  return probe && (*probe)->send_register("PROBE", tag) &&
         answer_to_register(**probe) ==
             "more than 64 failed proofs from one block of addresses within 10 s; try again later";
}

TEST(RendezvousProofBudget, AProvenPcRegistersBesideBogusProofsFromItsOwnBlock) {
  // In a network of the test's own when it may make one: the crowd's many closed connections stay
  // out of the machine's tables. The sources are loopback addresses either way.
  (void)tk::own_network();
  struct Case {
    std::string what;
    tk::CrowdProofs proofs;
  };
  const Case cases[] = {
      {"identities of their own, wrong signatures", tk::CrowdProofs::wrong_signature},
      {"the PC's identity and certificate, wrong signatures", tk::CrowdProofs::claimed_certificate},
      {"the PC's identity, other certificates", tk::CrowdProofs::claimed_tag},
  };
  auto real = tk::make_pc_key();
  auto newcomer = tk::make_pc_key();
  ASSERT_TRUE(real && newcomer);
  const std::string own_address = "127.3.0.200";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerThread server;  // the server's own budgets: 8 failed proofs per address, 64 per block
    ASSERT_EQ(server.failure(), "");
    {
      auto before = tk::TestPc::connect(server.port(), 0, own_address);
      ASSERT_TRUE(before.has_value());
      ASSERT_TRUE((*before)->register_as("PC-REAL", *real));
    }
    ASSERT_TRUE(tk::eventually([&] { return server.connections() == 0; }));

    // 32 senders of the PC's /24, each asking again the moment it is refused.
    tk::CrowdPlan plan{tk::crowd_v4_sources(3, 32), 1, 0, 0, true};
    plan.again_after = std::chrono::milliseconds(0);
    plan.proofs = c.proofs;
    plan.claimed = *real;
    auto crowd = tk::RendezvousCrowd::start(server.port(), plan);
    ASSERT_TRUE(crowd);
    // The block's budget is spent: a newcomer from it is refused unchecked.
    ASSERT_TRUE(tk::eventually([&] { return refused_for_the_block(server.port(), "127.3.0.100", newcomer->tag); }));
    // Where the crowd shows the PC's own certificate, the PC's own budget over every address is
    // spent too: only its own address is left to it.
    if (c.proofs == tk::CrowdProofs::claimed_certificate) {
      ASSERT_TRUE(tk::eventually([&] { return refused_for_the_block(server.port(), "127.3.0.101", real->tag); }));
    }

    auto asked = std::chrono::steady_clock::now();
    auto pc = tk::TestPc::connect(server.port(), 0, own_address);
    ASSERT_TRUE(pc.has_value());
    ASSERT_TRUE((*pc)->register_as("PC-REAL", *real)) << answer_to_register(**pc);
    auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    std::printf("[ figure ] %s: the proven PC registered %.3f s after it asked, beside %zu attempts of the crowd\n",
                c.what.c_str(), took, crowd->attempts());
    // A new PC from another block is unaffected.
    auto other = tk::TestPc::connect(server.port(), 0, "127.4.0.1");
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE((*other)->register_as("PC-OTHER", *newcomer)) << answer_to_register(**other);
    EXPECT_EQ(crowd->registered(), 0u);
  }
}

// A proof that holds counts against nothing: many PCs behind one address (a carrier NAT's) register
// one after another past the budget of failed proofs, which still binds what fails.
TEST(RendezvousProofBudget, ProofsThatHoldCountAgainstNothing) {
  ServerLimits limits;
  limits.max_proofs_per_address = 2;
  limits.max_proofs_per_block = 4;
  ServerThread server(limits);
  ASSERT_EQ(server.failure(), "");
  const std::string address = "127.5.0.1";
  std::vector<std::unique_ptr<tk::TestPc>> pcs;
  for (int i = 0; i < 6; ++i) {
    auto key = tk::make_pc_key();
    ASSERT_TRUE(key.has_value());
    auto pc = tk::TestPc::connect(server.port(), 0, address);
    ASSERT_TRUE(pc.has_value());
    ASSERT_TRUE((*pc)->register_as(fmt::format("PC-{}", i), *key)) << i << ": " << answer_to_register(**pc);
    pcs.push_back(std::move(*pc));
  }
  auto key = tk::make_pc_key();
  auto wrong = tk::make_pc_key();
  ASSERT_TRUE(key && wrong);
  for (const char* why :
       {"the signature does not prove the certificate's key", "the signature does not prove the certificate's key",
        "more than 2 failed proofs from one address within 10 s; try again later"}) {
    auto pc = tk::TestPc::connect(server.port(), 0, address);
    ASSERT_TRUE(pc.has_value());
    ASSERT_TRUE((*pc)->send_register("PC-NEW", key->tag));
    if (answer_to_register(**pc) == "challenge") {
      ASSERT_TRUE((*pc)->prove(*key, *wrong, key->tag, "PC-NEW"));
    }
    auto error = (*pc)->wait_for("error");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(tk::json_text_member(*error, "why"), why);
  }
}

}  // namespace
}  // namespace larkspool::rendezvous_server
