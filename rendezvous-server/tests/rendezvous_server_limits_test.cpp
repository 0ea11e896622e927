// The rendezvous server's limits on loopback, shortened where a case waits for one: line budgets,
// refused first lines, time limits, counts, sides that take nothing.
#include "rendezvous-server/tests/line_peers.h"

namespace larkspool::rendezvous_server {
namespace {

using namespace line_peers;

// Empty, unreadable and unknown lines, and refused opens, cost a peer its connection past a
// budget; a flood of bare newlines is cut off at the budget, and the server serves on.
TEST(RendezvousServer, LinesThatAskForNothingEndTheConnectionPastItsBudget) {
  ServerLimits limits;
  limits.max_idle_lines = 8;
  ServerThread server(limits);
  auto pc = registered_pc(server, "PC-1", key_a());
  ASSERT_TRUE(pc);
  const std::string why = "more than 8 lines that ask for nothing within 30 s";
  struct Case {
    std::string what;
    std::string lines;
  };
  const std::vector<Case> cases{
      {"empty lines", std::string(9, '\n')},
      {"a megabyte of newlines", std::string(1 << 20, '\n')},
      {"blank and CR lines", std::string("\r\n \n\t\n\r\n \n\r\n\n\n\n")},
      {"unreadable lines",
       [] {
         std::string s;
         for (int i = 0; i < 9; ++i) s += "{not json\n";
         return s;
       }()},
      {"unknown kinds",
       [] {
         std::string s;
         for (int i = 0; i < 9; ++i) s += "{\"t\":\"wave\"}\n";
         return s;
       }()},
      {"closes of channels never opened",
       [] {
         std::string s;
         for (int i = 0; i < 9; ++i) s += "{\"t\":\"close\",\"ch\":77}\n";
         return s;
       }()},
      {"opens before the answer",
       [] {
         std::string s;
         for (int i = 0; i < 9; ++i) s += "{\"t\":\"open\",\"port\":47989}\n";
         return s;
       }()},
  };
  std::size_t knocks = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto caller = caller_of(server);
    ASSERT_TRUE(caller->call(key_a().tag, "Ana"));
    ++knocks;
    // The server may stop taking bytes part way: the end is what counts.
    (void)caller->send_bytes(c.lines);
    ASSERT_TRUE(caller->wait_ended());
    bool told = false;
    for (const auto& line : caller->lines()) told = told || tk::json_text_member(line, "why") == why;
    EXPECT_TRUE(told);
  }
  // Lines that cross a close on the way are not held against anyone: a PC's data for a call that
  // has ended, a caller's data for a channel it has closed.
  std::string late;
  for (int i = 0; i < 24; ++i)
    late += R"({"t":"data","token":"ended-call","ch":1,"b64":"aGk="})"
            "\n";
  ASSERT_TRUE(pc->send_bytes(late));
  auto caller = caller_of(server);
  ASSERT_TRUE(caller->call(key_a().tag, "Ana"));
  answer_knock_number(*pc, ++knocks);
  ASSERT_TRUE(caller->wait_for("answer").has_value());
  ASSERT_TRUE(caller->open(47989));
  ASSERT_TRUE(caller->wait_for("opened").has_value());
  ASSERT_TRUE(caller->close(1));
  for (int i = 0; i < 24; ++i) ASSERT_TRUE(caller->data(1, "late"));
  ASSERT_TRUE(caller->open(47989));
  ASSERT_TRUE(tk::eventually([&] { return caller->lines().back() == R"({"t":"opened","ch":2})"; }));
  EXPECT_FALSE(caller->ended());
  caller.reset();

  // A PC's own lines count the same way; another PC is not touched.
  auto other = registered_pc(server, "PC-2", key_b());
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->send_bytes(std::string(9, '\n')));
  auto error = other->wait_for("error");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(tk::json_text_member(*error, "why"), why);
  EXPECT_TRUE(other->wait_ended());
  EXPECT_FALSE(pc->ended());
  expect_callable(server, *pc, key_a(), knocks + 1);
}

TEST(RendezvousServer, RefusedFirstLinesAndCallsGetTheirErrorAndTheirConnectionEnds) {
  ServerThread server;
  auto pc = registered_pc(server, "PC-1", key_a());
  struct Case {
    std::string first_line;
    std::string why;
  };
  std::string many;
  for (int i = 0; i < 17; ++i)
    many += fmt::format("{}{{\"kind\":\"x\",\"ip\":\"1.2.3.{}\",\"video\":1,\"control\":2,\"audio\":3}}", i ? "," : "",
                        i);
  const std::vector<Case> cases{
      {"hello", "the first line must be a register or a call"},
      {R"({"t":"beat"})", "the first line must be a register or a call"},
      {R"({"t":"call","ident":"aaaaaaaaaaaaaaaa"})", "no PC with that identity is registered"},
      {fmt::format(R"({{"t":"call","ident":"{}","candidates":[{}]}})", ident_a, many), "at most 16 candidates"},
      {register_line("PC-2", "0123456789ABCDEF"), "the identity tag must be 16 lower-case hexadecimal digits"},
      {register_line("", key_b().tag), "the register must name the PC's id (1 to 256 bytes)"},
  };
  for (const auto& c : cases) {
    auto peer = tk::LinePeer::connect(server.port());
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE((*peer)->send_line(c.first_line));
    auto error = (*peer)->wait_for("error");
    ASSERT_TRUE(error.has_value()) << c.first_line;
    EXPECT_EQ(tk::json_text_member(*error, "why"), c.why);
    EXPECT_TRUE((*peer)->wait_ended()) << c.first_line;
    EXPECT_TRUE(tk::eventually([&] { return server.logged(c.why); })) << c.why;
  }
  // A PC that declines: the caller hears the answer and the call ends.
  auto caller = caller_of(server);
  ASSERT_TRUE(caller->call(key_a().tag, ""));
  answer_knock(*pc, false);
  auto answer = caller->wait_for("answer");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(tk::json_member(*answer, "accept"), "false");
  EXPECT_TRUE(caller->wait_ended());
}

TEST(RendezvousServer, TimeLimitsCloseTheSilentAndEndUnansweredCalls) {
  // Short limits for the silent peers; what must stay is served by a second server whose beats are
  // the usual ones, so a loaded machine that is slow to beat never trips a PC that does.
  ServerLimits limits;
  limits.first_line = 1s;
  limits.beat = 250ms;
  ServerThread server(limits);

  auto mute = tk::LinePeer::connect(server.port());
  ASSERT_TRUE(mute.has_value());
  EXPECT_TRUE((*mute)->wait_ended());
  EXPECT_TRUE(tk::eventually([&] { return server.logged("ended before its first line: silent for too long"); }));

  // A PC that never beats is closed after three beats of the server's own.
  auto silent = registered_pc(server, "PC-SILENT", key_b());
  EXPECT_TRUE(silent->wait_ended());
  EXPECT_TRUE(silent->wait_for("beat").has_value());
  EXPECT_TRUE(tk::eventually([&] { return server.logged("PC PC-SILENT at 127.0.0.1 is gone: silent for too long"); }));

  // A knock the PC does not answer ends the call, never the PC.
  ServerLimits answering;
  answering.knock_answer = 500ms;
  ServerThread patient(answering);
  auto pc = registered_pc(patient, "PC-1", key_a());
  auto caller = caller_of(patient);
  ASSERT_TRUE(caller->call(key_a().tag, "Ana"));
  ASSERT_TRUE(pc->wait_for("knock").has_value());
  auto error = caller->wait_for("error");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(tk::json_text_member(*error, "why"), "the PC did not answer the call");
  EXPECT_TRUE(caller->wait_ended());
  EXPECT_FALSE(pc->ended());
  // An answer after the limit reaches nobody; the PC is still served.
  auto token = answer_knock(*pc, true);
  EXPECT_FALSE(token.empty());
  auto second = caller_of(patient);
  ASSERT_TRUE(second->call(key_a().tag, "Ana otra vez"));
  auto knocks = [&] {
    std::size_t n = 0;
    for (const auto& line : pc->lines()) n += tk::json_text_member(line, "t") == "knock";
    return n;
  };
  ASSERT_TRUE(tk::eventually([&] { return knocks() == 2; }));
  std::size_t from = 0;
  auto lines = pc->lines();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (tk::json_text_member(lines[i], "t") == "knock") from = i;
  }
  answer_knock(*pc, true, from);
  ASSERT_TRUE(second->wait_for("answer").has_value());
}

TEST(RendezvousServer, ConnectionLineCallAndChannelBoundsRefuseTheOneTooManyAndServeTheRest) {
  ServerLimits limits;
  limits.max_connections_per_address = 4;
  limits.max_calls_per_pc = 1;
  limits.max_channels_per_call = 2;
  limits.max_line_bytes = 1024;
  ServerThread server(limits);
  auto pc = registered_pc(server, "PC-1", key_a());
  auto caller = caller_of(server);
  ASSERT_TRUE(caller->call(key_a().tag, "Ana"));
  answer_knock(*pc, true);
  ASSERT_TRUE(caller->wait_for("answer").has_value());

  // Calls per PC.
  auto second = caller_of(server);
  ASSERT_TRUE(second->call(key_a().tag, "Luis"));
  auto busy = second->wait_for("error");
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(tk::json_text_member(*busy, "why"), "the PC has 1 calls, its limit; try again later");
  EXPECT_TRUE(second->wait_ended());

  // Channels per call.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(caller->open(47989));
  auto full = caller->wait_for("error");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(tk::json_text_member(*full, "why"), "at most 2 channels per call");
  ASSERT_TRUE(caller->close(1));
  ASSERT_TRUE(caller->open(47989));
  ASSERT_TRUE(tk::eventually([&] { return caller->lines().back() == R"({"t":"opened","ch":3})"; }));

  // Connections per address: two are open (the PC and the caller), two more fit, the fifth is refused.
  auto third = tk::LinePeer::connect(server.port());
  auto fourth = tk::LinePeer::connect(server.port());
  ASSERT_TRUE(third && fourth);
  auto fifth = tk::LinePeer::connect(server.port());
  ASSERT_TRUE(fifth.has_value());
  auto refused = (*fifth)->wait_for("error");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(tk::json_text_member(*refused, "why"), "at most 4 connections from one address");
  EXPECT_TRUE((*fifth)->wait_ended());

  // A line past its bound ends that connection alone.
  ASSERT_TRUE((*third)->send_bytes(std::string(2000, 'x')));
  auto too_long = (*third)->wait_for("error");
  ASSERT_TRUE(too_long.has_value());
  EXPECT_EQ(tk::json_text_member(*too_long, "why"), "line too long");
  EXPECT_TRUE((*third)->wait_ended());

  // Room again: the call ends and a new one is served.
  caller.reset();
  third->reset();
  fourth->reset();
  fifth->reset();
  ASSERT_TRUE(tk::eventually([&] { return server.connections() == 1; }));  // the PC alone
  expect_serves_a_call(server, "PC-2", key_b());
}

TEST(RendezvousServer, ASideThatTakesNothingIsBackPressuredThenItsChannelClosedAndTheServerServesOthers) {
  ServerLimits limits;
  limits.max_queued_per_channel = 64 * 1024;
  // Long beside the pushing below, which ends when the sockets stop taking bytes.
  limits.stall = 5s;
  ServerThread server(limits);
  // The PC answers, then stops reading, with a small receive buffer.
  auto pc = registered_pc(server, "PC-1", key_a(), 4096);
  auto caller = caller_of(server);
  ASSERT_TRUE(caller->call(key_a().tag, "Ana"));
  auto token = answer_knock(*pc, true);
  ASSERT_TRUE(caller->wait_for("answer").has_value());
  ASSERT_TRUE(caller->open(47989));
  ASSERT_TRUE(caller->wait_for("opened").has_value());
  ASSERT_TRUE(pc->wait_for("open").has_value());
  pc->pause_reading(true);

  // The caller pushes whole lines for as long as the server takes its bytes, until it has taken
  // none for 20 looks in a row.
  std::string block = fmt::format("{{\"t\":\"data\",\"ch\":1,\"b64\":\"{}\"}}\n", std::string(16384, 'A'));
  std::string pending;
  std::size_t pushed = 0;
  std::size_t stuck = 0;
  ASSERT_TRUE(tk::eventually([&] {
    std::size_t taken = 0;
    for (;;) {
      if (pending.empty()) pending = block;
      auto n = caller->send_some(pending);
      pending.erase(0, n);
      taken += n;
      if (n == 0 || !pending.empty()) break;
    }
    pushed += taken;
    stuck = taken == 0 ? stuck + 1 : 0;
    return stuck > 20 || caller->closes(1) > 0;
  }));
  EXPECT_GT(stuck, 20u) << "the channel closed before the caller's pushing stopped";
  // Far less than the caller pushed sits anywhere: it stopped at the sockets' buffers.
  EXPECT_LT(pushed, 64u << 20);
  // The stall closes the channel on both sides.
  ASSERT_TRUE(tk::eventually([&] { return caller->closes(1) == 1; }));
  EXPECT_TRUE(server.logged("stalled (the PC takes nothing): closed on both sides"));
  expect_serves_a_call(server);

  // The other way: the PC sends, the caller takes nothing. The PC is never left unread for one
  // channel: its bytes wait at the server up to the channel's bound, then the channel closes.
  auto pc2 = registered_pc(server, "PC-2", key_b());
  auto slow = tk::TestCaller::connect(server.port(), 4096);
  ASSERT_TRUE(slow.has_value());
  ASSERT_TRUE((*slow)->call(key_b().tag, "Lento"));
  auto token2 = answer_knock(*pc2, true);
  ASSERT_TRUE((*slow)->wait_for("answer").has_value());
  ASSERT_TRUE((*slow)->open(47989));
  ASSERT_TRUE(pc2->wait_for("open").has_value());
  (*slow)->pause_reading(true);
  const std::string from_pc =
      fmt::format(R"({{"t":"data","token":"{}","ch":1,"b64":"{}"}})", token2, std::string(16384, 'B')) + "\n";
  auto pc_heard_close = [&] {
    for (const auto& line : pc2->lines()) {
      if (line == fmt::format(R"({{"t":"close","token":"{}","ch":1}})", token2)) return true;
    }
    return false;
  };
  std::string unsent;
  ASSERT_TRUE(tk::eventually([&] {
    if (unsent.size() < from_pc.size()) unsent += from_pc;
    unsent.erase(0, pc2->send_some(unsent));
    return pc_heard_close();
  }));
  EXPECT_TRUE(server.logged("(the caller takes nothing): closed on both sides"));
  EXPECT_FALSE(pc2->ended());
  expect_serves_a_call(server, "PC-3", key(4));
}

// A caller that takes nothing on one channel holds up nothing else of its PC's: while the PC's
// bytes for it wait at the server, a second caller's knock is answered and the answer passed on.
TEST(RendezvousServer, ACallerThatTakesNothingNeverHoldsUpItsPcsOtherLines) {
  ServerLimits limits;
  // Nothing here ends on a time limit: a server that stopped reading the PC would pass the
  // answer on only after the test's guard.
  limits.stall = 1h;
  limits.knock_answer = 1h;
  // What the PC sends below stays under what the server holds for the silent caller.
  limits.max_held_per_channel = 64 << 20;
  limits.max_held_per_pc = 64 << 20;
  ServerThread server(limits);
  auto pc = registered_pc(server, "PC-1", key_a());
  ASSERT_TRUE(pc);
  auto silent = tk::TestCaller::connect(server.port(), 4096);
  ASSERT_TRUE(silent.has_value());
  ASSERT_TRUE((*silent)->call(key_a().tag, "Callado"));
  auto token = answer_knock(*pc, true);
  ASSERT_TRUE((*silent)->wait_for("answer").has_value());
  ASSERT_TRUE((*silent)->open(47989));
  ASSERT_TRUE(pc->wait_for("open").has_value());
  (*silent)->pause_reading(true);

  // 16 MiB for the silent caller: far past what the sockets' buffers toward it take (a few MiB)
  // and the channel's 256 KiB.
  const std::string block =
      fmt::format(R"({{"t":"data","token":"{}","ch":1,"b64":"{}"}})", token, std::string(16384, 'C')) + "\n";
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(pc->send_bytes(block)) << i;

  auto second = caller_of(server);
  ASSERT_TRUE(second->call(key_a().tag, "Otra"));
  answer_knock_number(*pc, 2);
  auto answer = second->wait_for("answer");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(tk::json_member(*answer, "accept"), "true");
  // The silent caller's channel is still open: its bytes wait for it.
  EXPECT_EQ((*silent)->closes(1), 0u);
  EXPECT_FALSE(pc->ended());
}

}  // namespace
}  // namespace larkspool::rendezvous_server
