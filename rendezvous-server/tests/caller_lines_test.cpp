// The callers' lines as the server reads and writes them.
#include <gtest/gtest.h>

#include "rendezvous-server/switch/caller_lines.h"

namespace larkspool::rendezvous_server {
namespace {

// Compares whole values through the defaulted equality, so both the kind of message and each of
// its members must match.
TEST(CallerLines, ReadsEachMessageWithItsDefaultsAndIgnoresWhatItDoesNotKnow) {
  struct Case {
    std::string line;
    CallerLine expected;
  };
  const std::vector<Case> cases{
      {R"({"t":"call","ident":"0123456789abcdef"})", {CallerLine::Call{"0123456789abcdef", "", {}}}},
      {R"({"name":"Ana","extra":[1,{}],"candidates":[{"kind":"public","ip":"198.51.100.7","video":1,"control":2,"audio":3}],"ident":"x","t":"call"})",
       {CallerLine::Call{"x", "Ana", {{"public", "198.51.100.7", 1, 2, 3}}}}},
      // A name reads as it shows: no override, isolate or zero-width character, 64 characters.
      {R"({"t":"call","ident":"x","name":"\u202eenohp kroW\u202c"})", {CallerLine::Call{"x", "enohp kroW", {}}}},
      {"{\"t\":\"call\",\"ident\":\"x\",\"name\":\"ro\u200bth\u2066 (127.0.0.1)\u2069\"}",
       {CallerLine::Call{"x", "roth (127.0.0.1)", {}}}},
      {R"({"t":"call","ident":"x","name":")" + std::string(70, 'n') + R"("})",
       {CallerLine::Call{"x", std::string(64, 'n'), {}}}},
      {R"({"t":"open","port":65535})", {CallerLine::Open{65535}}},
      {R"({"t":"data","ch":4294967295,"b64":"aGk="})", {CallerLine::Data{4294967295u, "aGk="}}},
      {R"({"t":"close","ch":7})", {CallerLine::Close{7}}},
      {R"({"t":"beat"})", {CallerLine::Other{}}},
      {R"({"t":"Call","ident":"x"})", {CallerLine::Other{}}},
  };
  for (const auto& c : cases) {
    auto read = decode_caller_line(c.line);
    // Stops the test here, since the next line dereferences the result.
    ASSERT_TRUE(read.has_value()) << c.line;
    EXPECT_EQ(*read, c.expected) << c.line;
  }
}

// Several lines miss by one detail: 65536 and 4294967296 are one above their bounds, 80.0 is whole
// but written as a fraction, the candidate lacks `audio`, and the last line has text after its
// object.
TEST(CallerLines, RefusesWhatIsNotOneWellFormedMessage) {
  for (const char* line : {
           "",
           "[]",
           R"({"ident":"x"})",
           R"({"t":1})",
           R"({"t":"call","t":"call","ident":"x"})",
           R"({"t":"call"})",
           R"({"t":"call","ident":"x","ident":"y"})",
           R"({"t":"call","ident":null})",
           R"({"t":"call","ident":"x","candidates":[{"kind":"a","ip":"b","video":1,"control":2}]})",
           R"({"t":"open","port":65536})",
           R"({"t":"open","port":-1})",
           R"({"t":"open","port":80.0})",
           R"({"t":"open","port":"80"})",
           R"({"t":"data","ch":4294967296,"b64":""})",
           R"({"t":"data","ch":1})",
           R"({"t":"close","ch":1} x)",
       }) {
    EXPECT_FALSE(decode_caller_line(line).has_value()) << line;
  }
}

// Compares complete strings, so member order, the absence of spaces and the final LF are all
// fixed.
TEST(CallerLines, WritesCompactLinesWithTheTagFirst) {
  EXPECT_EQ(caller_answer(true, "0123456789abcdef", {{"local", "10.0.0.2", 1, 2, 3}}),
            "{\"t\":\"answer\",\"accept\":true,\"ident\":\"0123456789abcdef\",\"candidates\":[{\"kind\":\"local\","
            "\"ip\":\"10.0.0.2\",\"video\":1,\"control\":2,\"audio\":3}]}\n");
  // A refusal still carries `ident` and `candidates`, empty rather than left out.
  EXPECT_EQ(caller_answer(false, "", {}), "{\"t\":\"answer\",\"accept\":false,\"ident\":\"\",\"candidates\":[]}\n");
  EXPECT_EQ(caller_opened(3), "{\"t\":\"opened\",\"ch\":3}\n");
  EXPECT_EQ(caller_data(3, "aGk="), "{\"t\":\"data\",\"ch\":3,\"b64\":\"aGk=\"}\n");
  EXPECT_EQ(caller_close(3), "{\"t\":\"close\",\"ch\":3}\n");
  // The line feed inside the text becomes a backslash and an n, so the only real LF is the one
  // that ends the line.
  EXPECT_EQ(caller_error("say \"no\"\n"), "{\"t\":\"error\",\"why\":\"say \\\"no\\\"\\n\"}\n");
}

// Writes each message with one side's encoder and reads it back with the other side's decoder, in
// both directions.
TEST(HostLines, TheServerWritesWhatTheHostReadsAndReadsWhatTheHostWrites) {
  using stream_host::FromServer;
  using stream_host::ToServer;
  // The knock mixes an accented letter, quotes and an empty text, and the open uses the highest
  // channel number, so escaping and range are both tried on the way through.
  const std::vector<FromServer> sent{
      {FromServer::Registered{"203.0.113.9"}},
      {FromServer::Beat{}},
      {FromServer::Knock{"tok", "Móvil \"1\"", "", {{"public", "198.51.100.7", 1, 2, 3}}}},
      {FromServer::Open{"tok", 4294967295u, 47989, "198.51.100.7"}},
      {FromServer::Data{"tok", 1, "aGk="}},
      {FromServer::Close{"tok", 1}},
      {FromServer::Error{"no"}},
      {FromServer::Replaced{}},
  };
  for (const auto& message : sent) {
    auto line = stream_host::encode_from_server(message);
    // The cut on the next line presumes this LF; without it a real character would be lost.
    ASSERT_TRUE(line.ends_with("\n"));
    // Encoders add the LF and decoders take the line without it: the beat is 13 characters written
    // and 12 read.
    auto back = stream_host::decode_from_server(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(*back, message) << line;
  }
  // A round trip would still pass if encoder and decoder changed together, so this fixes the exact
  // bytes of one line.
  EXPECT_EQ(stream_host::encode_from_server({FromServer::Beat{}}), "{\"t\":\"beat\"}\n");

  const std::vector<ToServer> received{
      {ToServer::Register{"PC-1", "0123456789abcdef", "192.168.1.5", {1, 2, 3, 4, 5, 6}, "1.0.1"}},
      {ToServer::Beat{}},
      {ToServer::Answer{"tok", true, "0123456789abcdef", {{"local", "192.168.1.5", 4, 5, 6}}}},
      {ToServer::Data{"tok", 9, ""}},
      {ToServer::Close{"tok", 9}},
  };
  for (const auto& message : received) {
    auto line = stream_host::encode_to_server(message);
    // Drops the LF again before decoding, as in the loop above.
    auto back = stream_host::decode_to_server(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(back.has_value()) << line;
    EXPECT_EQ(*back, message) << line;
  }
  // A register without ports, an answer without accept and a tag of no host message are refused.
  for (const char* line : {R"({"t":"register","host":"a","ident":"b"})", R"({"t":"answer","token":"x"})",
                           R"({"t":"registered","public":"x"})"}) {
    // Unlike a caller's line, where an unknown tag reads as `Other`, a tag that is not a host's is
    // an error here: "registered" belongs to the server's own messages.
    EXPECT_FALSE(stream_host::decode_to_server(line).has_value()) << line;
  }
}

}  // namespace
}  // namespace larkspool::rendezvous_server
