// Request-head parsing and reply rendering.
#include "stream-host/service/nvhttp_format.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/bytes.h"

namespace larkspool::stream_host {
namespace {

// The request line splits on runs of spaces or tabs, with outer blanks ignored. A method and a
// target are enough: the version is not checked and extra words are dropped, but a lone "GET" or
// an empty head gives no request. The method keeps its case, and the path ends at the first '?'
// without being percent-decoded, so "/a%20b?x=1" gives "/a%20b".
TEST(ParseRequestHead, RequestLineTable) {
  struct Case {
    std::string head;
    bool parses;
    std::string method, path;
  };
  const Case cases[] = {
      {"GET /serverinfo?uniqueid=0123456789ABCDEF&uuid=1f2e HTTP/1.1", true, "GET", "/serverinfo"},
      {"GET", false, "", ""},
      {"", false, "", ""},
      {"get  /a", true, "get", "/a"},
      {"GET /a HTTP/9.9 extra", true, "GET", "/a"},
      {"GET /a%20b?x=1", true, "GET", "/a%20b"},
      {"  POST\t/pair#x?y=1  ", true, "POST", "/pair#x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto request = parse_request_head(c.head);
    ASSERT_EQ(request.has_value(), c.parses);
    // The rows that fail stop here, since there is no request to dereference below.
    if (!c.parses) continue;
    EXPECT_EQ(request->method, c.method);
    EXPECT_EQ(request->path, c.path);
    // The parser sees only text, so the peer address stays unset.
    EXPECT_FALSE(request->peer_ip.has_value());
  }
  auto request = parse_request_head("GET /serverinfo?uniqueid=0123456789ABCDEF&uuid=1f2e HTTP/1.1");
  EXPECT_EQ(request->query, (std::map<std::string, std::string>{{"uniqueid", "0123456789ABCDEF"}, {"uuid", "1f2e"}}));
}

// Names are lowercased and values trimmed. The first colon splits, so "X-A: b: c" keeps "b: c"; a
// line without a colon is skipped, and of two names differing only in case the later value wins.
TEST(ParseRequestHead, HeaderLines) {
  auto request = parse_request_head("GET / HTTP/1.1\r\nHost:  pc1 \r\nX-A: b: c\r\njunk\r\nCSeq: 1\r\ncseq: 2");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->headers, (std::map<std::string, std::string>{{"host", "pc1"}, {"x-a", "b: c"}, {"cseq", "2"}}));
  // Lines ending in LF alone are one request line: nothing becomes a header.
  auto lf_only = parse_request_head("GET /a HTTP/1.1\nHost: x\nA: b");
  ASSERT_TRUE(lf_only.has_value());
  EXPECT_TRUE(lf_only->headers.empty());
  EXPECT_EQ(lf_only->path, "/a");
}

// The last duplicate wins and only the first '=' splits a pair. Empty pieces between '&' vanish,
// yet "=v" is kept under an empty key.
TEST(QueryPairs, Table) {
  using Map = std::map<std::string, std::string>;
  struct Case {
    std::string query;
    Map want;
  };
  const Case cases[] = {
      {"a=1&a=2", {{"a", "2"}}},
      {"a&b=", {{"a", ""}, {"b", ""}}},
      {"=v", {{"", "v"}}},
      {"k=a=b", {{"k", "a=b"}}},
      {"a=1&&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&b=2&", {{"a", "1"}, {"b", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto request = parse_request_head("GET /x?" + c.query);
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->query, c.want);
  }
}

// A malformed escape stays as typed, while well-formed escapes whose bytes are not valid UTF-8
// become U+FFFD. In "%F0%80x" the byte 80 cannot follow F0, so each is replaced separately. '+'
// means a space, and the '+' made from "%2B" is not decoded again.
TEST(PercentDecode, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"a%2Bb+c", "a+b c"},
      {"%41%42", "AB"},
      {"%zz", "%zz"},
      {"%4", "%4"},
      {"%4g", "%4g"},
      {"%e9", "\xEF\xBF\xBD"},
      {"%C3%A9", "é"},
      {"%é", "%é"},
      {"%E2%82", "\xEF\xBF\xBD"},  // one maximal subpart, one replacement
      {"%F0%80x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(percent_decode(in), want);
  }
}

// Outer blanks are trimmed and both cases accepted. Empty text is a success with no bytes, unlike
// bad text, which gives no value.
TEST(HexDecode, Table) {
  EXPECT_EQ(hex_decode(" 0a1B "), (Bytes{0x0A, 0x1B}));
  EXPECT_EQ(hex_decode(""), Bytes{});
  // "+A" and "0x" have an even length, so only a check of each character refuses them.
  for (const char* bad : {"abc", "zz", "+A", "0x", "0é"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hex_decode(bad).has_value());
  }
}

// The apostrophe and control bytes pass unchanged.
TEST(XmlEscape, OnlyFourCharacters) {
  EXPECT_EQ(xml_escape("a<b & \"c\" 'd'"), "a&lt;b &amp; &quot;c&quot; 'd'");
  EXPECT_EQ(xml_escape("ñ\x01>"), "ñ\x01&gt;");
}

TEST(RenderReply, XmlPngAndNotFound) {
  // An XML error travels as HTTP 200; its code and message are attributes of the root element.
  auto error = render_nvhttp_reply(NvReply{XmlReply{"", 400, "Missing uniqueid"}});
  EXPECT_EQ(error.status, 200);
  EXPECT_EQ(error.content_type, "text/xml");
  EXPECT_EQ(error.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root status_code=\"400\" status_message=\"Missing "
            "uniqueid\"></root>");
  // Without a message the attribute is left out. The content goes in as markup, unescaped, unlike
  // the message below.
  auto ok = render_nvhttp_reply(NvReply{XmlReply{"<paired>1</paired>", 200, std::nullopt}});
  EXPECT_EQ(ok.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<root status_code=\"200\"><paired>1</paired></root>");
  auto escaped = render_nvhttp_reply(NvReply{XmlReply{"", 409, "a \"b\" & c"}});
  EXPECT_NE(escaped.body.find("status_message=\"a &quot;b&quot; &amp; c\""), std::string::npos);

  auto png = render_nvhttp_reply(NvReply{PngReply{{0x89, 'P', 'N', 'G'}}});
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.content_type, "image/png");
  EXPECT_EQ(png.body, "\x89PNG");

  auto missing = render_nvhttp_reply(NvReply{NotFoundReply{}});
  EXPECT_EQ(
      write_http_response(missing.status, missing.content_type, missing.body),
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\nConnection: close\r\n\r\nNot Found");
}

TEST(WriteHttpResponse, ReasonPhrases) {
  const std::pair<std::uint16_t, std::string> cases[] = {
      {200, "OK"},        {400, "Bad Request"}, {401, "Unauthorized"},          {403, "Forbidden"},
      {404, "Not Found"}, {409, "Conflict"},    {500, "Internal Server Error"}, {503, "OK"},
  };
  for (const auto& [status, phrase] : cases) {
    EXPECT_TRUE(
        write_http_response(status, "text/xml", "").starts_with(fmt::format("HTTP/1.1 {} {}\r\n", status, phrase)));
  }
}

// The status for the log is the XML reply's own code, because its HTTP status would show 200 even
// for a refusal.
TEST(ReplyLogStatus, XmlCodePngAndNotFound) {
  EXPECT_EQ(reply_log_status(NvReply{XmlReply{"", 401, std::nullopt}}), 401);
  EXPECT_EQ(reply_log_status(NvReply{PngReply{}}), 200);
  EXPECT_EQ(reply_log_status(NvReply{NotFoundReply{}}), 404);
}

}  // namespace
}  // namespace larkspool::stream_host
