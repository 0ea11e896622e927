// The rendezvous server's peers for its cases: PCs as bare line peers with their keys and register
// lines, the test caller as the phone, knocks answered and calls checked end to end.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "rendezvous-server/tests/server_thread.h"
#include "testkit/eventually.h"
#include "testkit/net/base64.h"
#include "testkit/rendezvous/test_caller.h"
#include "testkit/rendezvous/test_pc.h"

namespace larkspool::rendezvous_server::line_peers {

namespace tk = testkit;
using testing::ServerThread;
using namespace std::chrono_literals;

// What the PCs' answers carry as their ident: the server passes it on as it is.
inline constexpr std::string_view ident_a = "0123456789abcdef";

// Keys made once for the whole program: each is a PC identity.
inline const tk::PcKey& key(int which) {
  static const std::vector<tk::PcKey> keys = [] {
    std::vector<tk::PcKey> made;
    for (int i = 0; i < 6; ++i) made.push_back(*tk::make_pc_key());
    return made;
  }();
  return keys.at(static_cast<std::size_t>(which));
}
inline const tk::PcKey& key_a() { return key(0); }
inline const tk::PcKey& key_b() { return key(1); }

inline std::string register_line(std::string_view host, std::string_view ident) {
  return fmt::format(
      R"({{"t":"register","host":"{}","ident":"{}","local":"192.168.1.5","ports":{{"http":47989,"https":47984,"rtsp":48010,"video":47998,"control":47999,"audio":48000}},"version":"1.0.1"}})",
      host, ident);
}

// A PC registered with its key's proof.
inline std::unique_ptr<tk::TestPc> registered_pc(const ServerThread& server, std::string_view host,
                                                 const tk::PcKey& key, int receive_buffer = 0) {
  auto pc = tk::TestPc::connect(server.port(), receive_buffer);
  EXPECT_TRUE(pc.has_value());
  if (!pc) return nullptr;
  EXPECT_TRUE((*pc)->register_as(host, key));
  return std::move(*pc);
}

inline std::unique_ptr<tk::TestCaller> caller_of(const ServerThread& server) {
  auto caller = tk::TestCaller::connect(server.port());
  EXPECT_TRUE(caller.has_value());
  return caller ? std::move(*caller) : nullptr;
}

// The PC answers the newest knock; returns its token.
inline std::string answer_knock(tk::LinePeer& pc, bool accept, std::size_t from = 0) {
  auto knock = pc.wait_for("knock", from);
  EXPECT_TRUE(knock.has_value());
  if (!knock) return {};
  auto token = tk::json_text_member(*knock, "token");
  pc.send_line(fmt::format(
      R"({{"t":"answer","token":"{}","accept":{},"ident":"{}","candidates":[{{"kind":"local","ip":"192.168.1.5","video":47998,"control":47999,"audio":48000}}]}})",
      token, accept ? "true" : "false", ident_a));
  return token;
}

// The PC answers its `n`th knock (1 for the first); returns its token.
inline std::string answer_knock_number(tk::LinePeer& pc, std::size_t n, bool accept = true) {
  std::size_t at = 0;
  bool seen = tk::eventually([&] {
    std::size_t knocks = 0;
    auto lines = pc.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (tk::json_text_member(lines[i], "t") == "knock" && ++knocks == n) {
        at = i;
        return true;
      }
    }
    return false;
  });
  EXPECT_TRUE(seen) << "knock " << n;
  return seen ? answer_knock(pc, accept, at) : std::string();
}

// A caller reaches `pc` (its `n`th knock): called, answered, the answer passed on.
inline void expect_callable(const ServerThread& server, tk::LinePeer& pc, const tk::PcKey& pc_key, std::size_t n) {
  auto caller = caller_of(server);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(caller->call(pc_key.tag, "Ana"));
  answer_knock_number(pc, n);
  auto answer = caller->wait_for("answer");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(tk::json_member(*answer, "accept"), "true");
}

// A whole call on a fresh PC and caller: the server is still serving.
inline void expect_serves_a_call(const ServerThread& server, std::string_view host = "PC-FRESH",
                                 const tk::PcKey& pc_key = key(5)) {
  auto pc = registered_pc(server, host, pc_key);
  ASSERT_TRUE(pc);
  auto caller = caller_of(server);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(caller->call(pc_key.tag, "Otro"));
  answer_knock(*pc, true);
  auto answer = caller->wait_for("answer");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(tk::json_member(*answer, "accept"), "true");
}

}  // namespace larkspool::rendezvous_server::line_peers
