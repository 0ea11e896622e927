/*
 * These tests pin the text protocol between a host and its rendezvous server, along with the
 * helpers around it. Incoming lines go through the decoder and are compared with a whole expected
 * message or with a refusal, while outgoing messages are compared byte for byte with the line they
 * become. One test joins both directions by decoding what the encoder wrote. The rest cover the
 * message that gets signed at registration, the server endpoint setting, the printed candidate
 * summary and the check for plain IP addresses. The tests share no mutable state, so they can run
 * in any order.
 */
#include "rendezvous-lines/rendezvous_message.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "stream-host/rendezvous/ip_text.h"

namespace larkspool::stream_host {
namespace {

using Msg = FromServer;

struct DecodeCase {
  std::string line;
  std::optional<FromServer> want;  // none: refused
};

// Needs a depth of at least 2: at 1 the member would have no value and the line would not be JSON,
// and at 0 the cast would turn -1 into a huge length.
std::string deep_object(int depth) {
  // "t" at the top, then an ignored member nested `depth - 1` arrays deep.
  std::string inner(static_cast<std::size_t>(depth - 1), '[');
  // The enclosing object counts as one level, so a depth of 128 means 127 arrays inside it.
  inner += std::string(static_cast<std::size_t>(depth - 1), ']');
  return "{\"t\":\"beat\",\"x\":" + inner + "}";
}

// A refusal differs from Unknown: a well-formed object with an unfamiliar "t" still decodes, and
// names are case-sensitive, so "Beat" is Unknown. An absent optional member becomes empty, but
// null in its place is refused, as is a repeated key, even inside a candidate. Numbers must be
// plain integers that fit their field: port 65536, 80.0 and 8e1 fail, and "ch" stops at
// 4294967295. Extra members are ignored, yet their nesting still counts toward the limit of 128
// levels.
const DecodeCase decode_cases[] = {
    {R"({"t":"registered","public":"203.0.113.7"})", Msg{Msg::Registered{"203.0.113.7"}}},
    {R"({"t":"registered"})", std::nullopt},
    {R"({"t":"beat"})", Msg{Msg::Beat{}}},
    {R"({"t":"knock","token":"k1"})", Msg{Msg::Knock{"k1", "", "", {}}}},
    {R"({"t":"knock","name":"Ana"})", std::nullopt},
    {R"({"t":"knock","token":"k","name":null})", std::nullopt},
    {R"({"t":"knock","token":"k","candidates":null})", std::nullopt},
    {R"({"t":"knock","token":"k","name":"Ana","ident":"ab","candidates":[{"kind":"public","ip":"198.51.100.2","video":1,"control":2,"audio":3,"extra":[1]}]})",
     Msg{Msg::Knock{"k", "Ana", "ab", {Candidate{"public", "198.51.100.2", 1, 2, 3}}}}},
    {R"({"t":"knock","token":"k","candidates":[{"kind":"public","ip":"198.51.100.2","video":1,"control":2}]})",
     std::nullopt},
    {R"({"t":"knock","token":"k","candidates":[{"kind":"a","kind":"b","ip":"x","video":1,"control":2,"audio":3}]})",
     std::nullopt},
    {R"({"t":"open","token":"k","ch":4,"port":7577})", Msg{Msg::Open{"k", 4, 7577, ""}}},
    {R"({"t":"open","token":"k","ch":4,"port":7577,"from":"198.51.100.2"})",
     Msg{Msg::Open{"k", 4, 7577, "198.51.100.2"}}},
    {R"({"t":"open","token":"k","ch":4})", std::nullopt},
    {R"({"t":"open","token":"k","ch":4,"port":65536})", std::nullopt},
    {R"({"t":"open","token":"k","ch":4,"port":-1})", std::nullopt},
    {R"({"t":"open","token":"k","ch":4,"port":80.0})", std::nullopt},
    {R"({"t":"open","token":"k","ch":4,"port":8e1})", std::nullopt},
    {R"({"t":"open","token":"k","ch":4,"port":"80"})", std::nullopt},
    {R"({"t":"open","token":"k","ch":4,"port":80,"port":81})", std::nullopt},
    {R"({"t":"close","token":"k","ch":4294967295})", Msg{Msg::Close{"k", 4294967295u}}},
    {R"({"t":"close","token":"k","ch":4294967296})", std::nullopt},
    {R"({"t":"close","token":"k","ch":1,"more":[1,2,{"a":3}]})", Msg{Msg::Close{"k", 1}}},
    {R"({"t":"data","token":"k","ch":1,"b64":"aGk="})", Msg{Msg::Data{"k", 1, "aGk="}}},
    {R"({"t":"data","token":"k","ch":1})", std::nullopt},
    {R"({"why":"no such PC","t":"error"})", Msg{Msg::Error{"no such PC"}}},
    {R"({"t":"replaced","anything":{"at":"all"}})", Msg{Msg::Replaced{}}},
    {R"({"t":"challenge","nonce":"bm9uY2U="})", Msg{Msg::Challenge{"bm9uY2U="}}},
    {R"({"t":"challenge"})", std::nullopt},
    {R"({"t":"challenge","nonce":7})", std::nullopt},
    {R"({"t":"wave"})", Msg{Msg::Unknown{}}},
    {R"({"t":"Beat"})", Msg{Msg::Unknown{}}},
    {R"({"t":"beat","t":"beat"})", std::nullopt},
    {R"({"token":"k"})", std::nullopt},
    {R"({"t":7})", std::nullopt},
    {R"({"t":null})", std::nullopt},
    {R"({})", std::nullopt},
    {R"(["beat"])", std::nullopt},
    {R"("beat")", std::nullopt},
    {R"({"t":"beat"} )", Msg{Msg::Beat{}}},
    {"{\"t\":\"beat\"}\t\r\n", Msg{Msg::Beat{}}},
    {R"({"t":"beat"}x)", std::nullopt},
    {R"({"t":"beat"}{})", std::nullopt},
    {"", std::nullopt},
    {"not json", std::nullopt},
    {"{\"t\":\"error\",\"why\":\"\xff\"}", std::nullopt},
    {deep_object(128), Msg{Msg::Beat{}}},
    {deep_object(129), std::nullopt},
};

TEST(DecodeFromServer, Table) {
  for (const auto& c : decode_cases) {
    // Clipping keeps the deeply nested lines out of the trace; both of those share their first 120
    // characters, so their traces look alike.
    SCOPED_TRACE(c.line.substr(0, 120));
    auto got = decode_from_server(c.line);
    // This has to be an ASSERT, because the lines below dereference the result. The first mismatch
    // therefore ends the whole table.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "" : got.error().detail);
    if (c.want) {
      EXPECT_TRUE(*got == *c.want);
    }
  }
}

TEST(EncodeToServer, ExactLines) {
  EXPECT_EQ(encode_to_server(ToServer{ToServer::Beat{}}), "{\"t\":\"beat\"}\n");
  // An empty candidate list is still written, as [], and not left out.
  EXPECT_EQ(encode_to_server(ToServer{ToServer::Answer{"k1", true, "00ff", {}}}),
            "{\"t\":\"answer\",\"token\":\"k1\",\"accept\":true,\"ident\":\"00ff\",\"candidates\":[]}\n");
  EXPECT_EQ(encode_to_server(ToServer{ToServer::Answer{
                "k",
                false,
                "id",
                {Candidate{"local", "192.168.1.20", 7581, 7582, 7583}, Candidate{"public", "::1", 1, 2, 3}}}}),
            "{\"t\":\"answer\",\"token\":\"k\",\"accept\":false,\"ident\":\"id\",\"candidates\":["
            "{\"kind\":\"local\",\"ip\":\"192.168.1.20\",\"video\":7581,\"control\":7582,\"audio\":7583},"
            "{\"kind\":\"public\",\"ip\":\"::1\",\"video\":1,\"control\":2,\"audio\":3}]}\n");
  // Six different port numbers make any two swapped fields show up in the expected text.
  EXPECT_EQ(
      encode_to_server(
          ToServer{ToServer::Register{"uid", "0123456789abcdef", "10.0.0.2", ServicePorts{1, 2, 3, 4, 5, 6}, "1.0.1"}}),
      "{\"t\":\"register\",\"host\":\"uid\",\"ident\":\"0123456789abcdef\",\"local\":\"10.0.0.2\","
      "\"ports\":{\"http\":1,\"https\":2,\"rtsp\":3,\"video\":4,\"control\":5,\"audio\":6},\"version\":\"1.0.1\"}\n");
  // The largest 32-bit channel must come out unsigned, not as -1.
  EXPECT_EQ(encode_to_server(ToServer{ToServer::Data{"k", 4294967295u, "aGk="}}),
            "{\"t\":\"data\",\"token\":\"k\",\"ch\":4294967295,\"b64\":\"aGk=\"}\n");
  EXPECT_EQ(encode_to_server(ToServer{ToServer::Close{"k", 0}}), "{\"t\":\"close\",\"token\":\"k\",\"ch\":0}\n");
  EXPECT_EQ(encode_to_server(ToServer{ToServer::Prove{"MIIB", "c2ln"}}),
            "{\"t\":\"prove\",\"cert\":\"MIIB\",\"sig\":\"c2ln\"}\n");
}

// The bytes a PC signs are part of the wire: the server and every PC must build the same.
TEST(RegistrationProofMessage, NamesItsUseThenNonceTagAndId) {
  // Single newlines separate the four parts and none follows the last. The nonce goes in as its
  // base64 text, not as decoded bytes.
  EXPECT_EQ(registration_proof_message("bm9uY2U=", "0123456789abcdef", "PC-1"),
            "larkspool-rendezvous register v1\nbm9uY2U=\n0123456789abcdef\nPC-1");
}

TEST(EncodeToServer, EscapesTexts) {
  std::string token = std::string("a\"b\\c\b\f\n\r\t") + '\x01' + '\x1f' + "\xC3\xA9/";
  EXPECT_EQ(encode_to_server(ToServer{ToServer::Close{token, 1}}),
            "{\"t\":\"close\",\"token\":\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\xC3\xA9/\",\"ch\":1}\n");
}

TEST(EncodeToServer, WhatItWritesDecodesBackAsTheSameTexts) {
  // A close written by the host reads back through the server-side decoder's rules.
  std::string token = std::string("x\x7f\x02\"\\") + "\xF0\x9F\x98\x80";
  auto line = encode_to_server(ToServer{ToServer::Close{token, 9}});
  // Cuts off the newline that ends every encoded line. The view points into `line`, which has to
  // stay alive during the call.
  auto back = decode_from_server(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == (Msg{Msg::Close{token, 9}}));
}

struct EndpointCase {
  // A null pointer stands for a setting that is not there at all.
  const char* value;
  std::string host;
  std::uint16_t port;
};

// The text splits at its last colon, so "::1" gives host ":" and port 1, while brackets keep
// "[::1]" whole. A port that is missing, malformed or above 65535 falls back to 7590 and leaves
// the host alone; one leading plus is accepted, and 0 is kept. Text that is not valid UTF-8 loses
// its host too and yields the built-in one.
TEST(RendezvousEndpoint, Table) {
  const EndpointCase cases[] = {
      {nullptr, std::string(rendezvous_builtin_host), 7590},
      {"10.0.0.5:7600", "10.0.0.5", 7600},
      {"10.0.0.5", "10.0.0.5", 7590},
      {"10.0.0.5:", "10.0.0.5", 7590},
      {"10.0.0.5:70000", "10.0.0.5", 7590},
      {"10.0.0.5:-7600", "10.0.0.5", 7590},
      {"10.0.0.5:+7600", "10.0.0.5", 7600},
      {"10.0.0.5:++7600", "10.0.0.5", 7590},
      {"10.0.0.5: 7600", "10.0.0.5", 7590},
      {"10.0.0.5:0", "10.0.0.5", 0},
      {"10.0.0.5:65535", "10.0.0.5", 65535},
      {"10.0.0.5:000000000007600", "10.0.0.5", 7590},
      {"[::1]:7600", "[::1]", 7600},
      {"::1", ":", 1},
      {":7600", "", 7600},
      {" spaced :7600", " spaced ", 7600},
      {"bad\xff:7600", std::string(rendezvous_builtin_host), 7590},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    auto got = rendezvous_endpoint_from(c.value);
    EXPECT_EQ(got.host, c.host);
    EXPECT_EQ(got.port, c.port);
  }
  // The .invalid top-level domain is reserved and never resolves in public DNS, so the built-in
  // host cannot reach a real server.
  EXPECT_TRUE(rendezvous_builtin_host.ends_with(".invalid"));
}

TEST(CandidatesSummary, JoinsWithAMiddleDot) {
  EXPECT_EQ(candidates_summary({}), "");
  // Ports follow in the order video, control, audio. An IPv6 address gets no brackets, so its last
  // group runs straight into the port list.
  EXPECT_EQ(candidates_summary({Candidate{"local", "10.0.0.2", 1, 2, 3}, Candidate{"public", "fd00::5", 4, 5, 6}}),
            "local 10.0.0.2:1,2,3 \xC2\xB7 public fd00::5:4,5,6");
}

TEST(ParseIpText, OnlyWholeAddresses) {
  const std::pair<std::string, bool> cases[] = {
      {"198.51.100.20", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"fd00::5", true},
      {"2001:DB8::7", true},
      {"::ffff:1.2.3.4", true},
      {"", false},
      {"198.51.100.020", false},
      {"001.2.3.4", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"198.51.100.20:80", false},
      {"[fd00::5]", false},
      {"fe80::1%lo", false},
      {" 198.51.100.20", false},
      {"198.51.100.20 ", false},
      {"phone.example", false},
      {std::string("1.2.3.4\0", 8), false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_ip_text(text).has_value(), ok);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
