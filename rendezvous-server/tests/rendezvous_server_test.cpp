// The rendezvous server on loopback: bare line peers play the PCs, the test caller plays the phone.
// Calls knocked and answered, newer registers and impostors, floods held back at the caller.
#include "rendezvous-server/tests/line_peers.h"

namespace larkspool::rendezvous_server {
namespace {

using namespace line_peers;

TEST(RendezvousServer, ACallIsKnockedAnsweredAndItsChannelsCarryBytesBothWays) {
  ServerThread server;
  ASSERT_EQ(server.failure(), "");
  auto pc = registered_pc(server, "PC-1", key_a());
  ASSERT_TRUE(pc);
  EXPECT_EQ(tk::json_text_member(*pc->wait_for("registered"), "public"), "127.0.0.1");
  EXPECT_TRUE(server.logged(fmt::format("PC PC-1 ({}) registered from 127.0.0.1", key_a().tag)));

  auto caller = caller_of(server);
  ASSERT_TRUE(caller->call(key_a().tag, "Móvil de Ana", {{"public", "198.51.100.7", 1, 2, 3}}));
  auto knock = pc->wait_for("knock");
  ASSERT_TRUE(knock.has_value());
  EXPECT_EQ(tk::json_text_member(*knock, "name"), "Móvil de Ana");
  EXPECT_EQ(tk::json_member(*knock, "candidates"),
            R"([{"audio":3,"control":2,"ip":"198.51.100.7","kind":"public","video":1}])");
  auto token = tk::json_text_member(*knock, "token");
  EXPECT_GE(token.size(), 16u);

  // Before the answer no channel opens.
  ASSERT_TRUE(caller->open(47989));
  auto early = caller->wait_for("error");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(tk::json_text_member(*early, "why"), "the PC has not accepted the call");

  answer_knock(*pc, true);
  auto answer = caller->wait_for("answer");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(
      *answer,
      R"({"t":"answer","accept":true,"ident":"0123456789abcdef","candidates":[{"kind":"local","ip":"192.168.1.5","video":47998,"control":47999,"audio":48000}]})");

  // A port the PC did not register is refused; the call goes on.
  auto lines_before = caller->lines().size();
  ASSERT_TRUE(caller->open(47998));
  auto refused = caller->wait_for("error", lines_before);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(tk::json_text_member(*refused, "why"), "port 47998 is not one the PC registered");

  ASSERT_TRUE(caller->open(47984));
  auto opened = caller->wait_for("opened");
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(tk::json_member(*opened, "ch"), "1");
  auto open = pc->wait_for("open");
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(*open, fmt::format(R"({{"t":"open","token":"{}","ch":1,"port":47984,"from":"127.0.0.1"}})", token));

  ASSERT_TRUE(caller->data(1, "GET / HTTP/1.1\r\n\r\n"));
  auto data = pc->wait_for("data");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, fmt::format(R"({{"t":"data","token":"{}","ch":1,"b64":"R0VUIC8gSFRUUC8xLjENCg0K"}})", token));
  ASSERT_TRUE(pc->send_line(fmt::format(R"({{"t":"data","token":"{}","ch":1,"b64":"b2s="}})", token)));
  ASSERT_TRUE(pc->send_line(fmt::format(R"({{"t":"close","token":"{}","ch":1}})", token)));
  ASSERT_TRUE(tk::eventually([&] { return caller->closes(1) == 1; }));
  EXPECT_EQ(caller->relay_bytes(1), "ok");

  // The caller's own close reaches the PC; the next channel has a new number.
  ASSERT_TRUE(caller->open(47989));
  ASSERT_TRUE(pc->wait_for("open", 0).has_value());
  ASSERT_TRUE(tk::eventually([&] { return tk::json_member(pc->lines().back(), "ch") == "2"; }));
  ASSERT_TRUE(caller->close(2));
  auto closed = pc->wait_for("close");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, fmt::format(R"({{"t":"close","token":"{}","ch":2}})", token));

  // The caller hangs up with a channel open: the PC hears its close.
  ASSERT_TRUE(caller->open(48010));
  ASSERT_TRUE(tk::eventually([&] { return tk::json_member(pc->lines().back(), "ch") == "3"; }));
  caller.reset();
  ASSERT_TRUE(tk::eventually(
      [&] { return pc->lines().back() == fmt::format(R"({{"t":"close","token":"{}","ch":3}})", token); }));
}

TEST(RendezvousServer, ANewerRegisterOfThePcReplacesTheOlderAndTakesItsCalls) {
  ServerThread server;
  auto older = registered_pc(server, "PC-1", key_a());
  auto newer = registered_pc(server, "PC-1", key_a());
  ASSERT_TRUE(older && newer);
  auto replaced = older->wait_for("replaced");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(*replaced, R"({"t":"replaced"})");
  EXPECT_EQ(newer->lines().size(), 2u) << newer->lines().back();  // its challenge and its registered

  auto caller = caller_of(server);
  ASSERT_TRUE(caller->call(key_a().tag, "Ana"));
  ASSERT_TRUE(newer->wait_for("knock").has_value());
  for (const auto& line : older->lines()) EXPECT_NE(tk::json_text_member(line, "t"), "knock") << line;

  // The older one going away leaves the newer registered.
  older.reset();
  answer_knock(*newer, true);
  ASSERT_TRUE(caller->wait_for("answer").has_value());
}

// Anyone can learn a PC's id (its plain-HTTP server information) and its tag (the digest of the
// certificate its TLS port shows), and may hold the certificate itself; none of that registers.
TEST(RendezvousServer, AnImpostorWithThePcsIdAndTagIsRefusedAndThePcKeepsItsPlace) {
  ServerThread server;
  auto pc = registered_pc(server, "PC-1", key_a());
  ASSERT_TRUE(pc);
  const auto& real = key_a();
  const auto& own = key_b();
  struct Case {
    std::string what;
    std::string host;
    std::function<bool(tk::TestPc&)> answer;  // answers the challenge
    std::string why;
  };
  const std::vector<Case> cases{
      {"its own certificate", "PC-1", [&](tk::TestPc& p) { return p.prove(own, own, real.tag, "PC-1").has_value(); },
       "the certificate shown is not the one the identity tag names"},
      {"its own certificate under another id", "PC-OTHER",
       [&](tk::TestPc& p) { return p.prove(own, own, real.tag, "PC-OTHER").has_value(); },
       "the certificate shown is not the one the identity tag names"},
      {"the PC's certificate signed with another key", "PC-1",
       [&](tk::TestPc& p) { return p.prove(real, own, real.tag, "PC-1").has_value(); },
       "the signature does not prove the certificate's key"},
      {"the PC's certificate signed with another key under another id", "PC-OTHER",
       [&](tk::TestPc& p) { return p.prove(real, own, real.tag, "PC-OTHER").has_value(); },
       "the signature does not prove the certificate's key"},
      {"a proof the PC made for another challenge", "PC-1",
       [&](tk::TestPc& p) {
         if (!p.wait_for("challenge")) return false;
         auto old = tk::pc_signature(real.key.get(), tk::pc_proof_message("b2xkIG5vbmNl", real.tag, "PC-1"));
         return p.send_line(
             fmt::format(R"({{"t":"prove","cert":"{}","sig":"{}"}})", tk::base64_encode(real.cert_der), old));
       },
       "the signature does not prove the certificate's key"},
      {"no proof", "PC-1", [&](tk::TestPc& p) { return p.wait_for("challenge") && p.send_line(R"({"t":"beat"})"); },
       "a register must be followed by the proof of its identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto impostor = tk::TestPc::connect(server.port());
    ASSERT_TRUE(impostor.has_value());
    ASSERT_TRUE((*impostor)->send_register(c.host, real.tag));
    ASSERT_TRUE(c.answer(**impostor));
    auto error = (*impostor)->wait_for("error");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(tk::json_text_member(*error, "why"), c.why);
    EXPECT_TRUE((*impostor)->wait_ended());
    for (const auto& line : (*impostor)->lines()) EXPECT_NE(tk::json_text_member(line, "t"), "registered") << line;
  }
  // The PC was never told it was replaced, and calls still reach it.
  for (const auto& line : pc->lines()) EXPECT_NE(tk::json_text_member(line, "t"), "replaced") << line;
  EXPECT_FALSE(pc->ended());
  expect_callable(server, *pc, real, 1);
}

// A PC that connects again while its older connection still stands: the newer serves, and when
// it goes the older serves again rather than leaving the identity unreachable.
TEST(RendezvousServer, WhenTheNewerConnectionOfAPcLeavesTheOlderServesAgain) {
  ServerThread server;
  auto older = registered_pc(server, "PC-1", key_a());
  auto newer = registered_pc(server, "PC-1", key_a());
  ASSERT_TRUE(older && newer);
  ASSERT_TRUE(older->wait_for("replaced").has_value());
  newer.reset();
  auto registered_lines = [&] {
    std::size_t n = 0;
    for (const auto& line : older->lines()) n += tk::json_text_member(line, "t") == "registered";
    return n;
  };
  ASSERT_TRUE(tk::eventually([&] { return registered_lines() == 2; }));
  EXPECT_TRUE(server.logged(fmt::format("PC PC-1 ({}) at 127.0.0.1 serves again", key_a().tag)));
  expect_callable(server, *older, key_a(), 1);
}

// A caller that pours opens and closes at a PC that reads slowly is held back, then its call
// ends; the PC keeps its connection and is called again once it reads.
TEST(RendezvousServer, ACallersFloodOfOpensAndClosesHoldsTheCallerBackNeverThePc) {
  ServerLimits limits;
  // Long beside the pushing below, which ends when the sockets stop taking bytes.
  limits.stall = 2s;
  // The PC reads all the flood left queued for it before it sees the next call's knock, which on
  // a slow machine takes longer than a knock is given; the wait here is the test's own.
  limits.knock_answer = tk::wait_guard;
  ServerThread server(limits);
  auto pc = registered_pc(server, "PC-1", key_a(), 4096);
  ASSERT_TRUE(pc);
  auto caller = caller_of(server);
  ASSERT_TRUE(caller->call(key_a().tag, "Ana"));
  answer_knock(*pc, true);
  ASSERT_TRUE(caller->wait_for("answer").has_value());
  pc->pause_reading(true);

  // Channels are numbered in the order of the opens: the n-th open is channel n. The caller
  // pushes for as long as the server takes its bytes, until its call ends.
  std::string pending;
  std::uint32_t next = 1;
  std::size_t pushed = 0;
  ASSERT_TRUE(tk::eventually([&] {
    while (pending.size() < 64 * 1024) {
      pending += fmt::format("{{\"t\":\"open\",\"port\":47989}}\n{{\"t\":\"close\",\"ch\":{}}}\n", next++);
    }
    auto n = caller->send_some(pending);
    pending.erase(0, n);
    pushed += n;
    return caller->ended();
  }));
  // The server stopped reading the caller: what it took is about what the sockets' buffers hold.
  EXPECT_LT(pushed, 64u << 20);
  auto error = caller->wait_for("error");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(tk::json_text_member(*error, "why"), "the PC does not take the call's lines; try again later");
  EXPECT_TRUE(caller->wait_ended());
  EXPECT_FALSE(pc->ended());
  EXPECT_FALSE(server.logged("too slow to take its lines"));

  pc->pause_reading(false);
  expect_callable(server, *pc, key_a(), 2);
}

// The server owns its tasks: once stopped, with a PC's beats and a call's knock still waiting
// their hour, every one of them ends, and the thread that runs the server has nothing left to run.
TEST(RendezvousServer, StopEndsEveryTaskOfTheServer) {
  ServerLimits limits;
  limits.beat = std::chrono::hours(1);
  limits.knock_answer = std::chrono::hours(1);
  ServerThread server(limits);
  ASSERT_EQ(server.failure(), "");
  auto pc = registered_pc(server, "PC-1", key_a());
  ASSERT_TRUE(pc);
  auto caller = caller_of(server);
  ASSERT_TRUE(caller->call(key_a().tag, "Móvil de Ana"));
  ASSERT_TRUE(pc->wait_for("knock").has_value());
  EXPECT_GE(server.running_tasks(), 4u);  // accepting, the PC's service and beats, the knock's deadline
  server.stop();
  EXPECT_TRUE(tk::eventually([&] { return server.ended(); }));
  EXPECT_TRUE(server.logged("is gone: the server stops"));
}

}  // namespace
}  // namespace larkspool::rendezvous_server
