// The interface's readers, route matching, gate and reply bytes, as tables.
#include <cmath>

#include <gtest/gtest.h>

#include "client-vh/web/routes/bridge_routes.h"
#include "client-vh/web/routes/host_actions.h"
#include "client-vh/web/routes/host_routes.h"
#include "client-vh/web/routes/query_readers.h"
#include "client-vh/web/routes/reply_forms.h"
#include "client-vh/web/routes/route_table.h"
#include "client-vh/web/ui_diag.h"
#include "client-vh/web/ui_request.h"
#include "stream-audio/stage/stage_control.h"

namespace larkspool::client_vh {
namespace {

TEST(UrlDecode, Table) {
  // An escape that is cut short or has no number in it stays as written. The sign in "%+A" is
  // accepted as part of the number, giving 10, a newline, while "%-1" is not. Decoded bytes are
  // read as UTF-8 together: C3 A9 makes one letter, and FF, which cannot occur in UTF-8, becomes
  // the replacement character.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%2", "a%2"}, {"%zz1", "%zz1"}, {"a+b", "a b"}, {"%2B", "+"},     {"%C3%A9", "é"},  {"%FF", "\xEF\xBF\xBD"},
      {"%+A", "\n"},  {"%", "%"},       {"%4", "%4"},   {"100%", "100%"}, {"%41%42", "AB"}, {"%-1x", "%-1x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(url_decode(c.in), c.out);
  }
}

TEST(QueryReaders, TargetReadersTakeTheFirstPieceThatStartsWithTheKey) {
  // The percent signs go but the digits after them stay, so the result is 313233 and not 123.
  EXPECT_EQ(query_param("/x?code=%31%32%33", "code"), "313233");  // escapes are not decoded
  EXPECT_EQ(query_param("/x?xid=5&id=7", "id"), "7");
  // A bare "id" has no equals sign and so is no value; the search goes on to the next piece.
  EXPECT_EQ(query_param("/x?id&id=7", "id"), "7");
  // An empty value and a missing key both give an empty string, so a caller of this reader cannot
  // tell them apart.
  EXPECT_EQ(query_param("/x?id=", "id"), "");
  EXPECT_EQ(query_param("/x", "id"), "");
  EXPECT_EQ(query_text("/x?title=A%09b+c%C2%85d", "title"), "Ab cd");  // tab and U+0085 dropped
  EXPECT_EQ(query_text("/x?title=", "title"), "");
}

TEST(QueryReaders, Numbers) {
  // This reader takes the key with its equals sign and the query without a path, unlike
  // query_param above. One leading plus is allowed; a minus, a space or trailing text refuses the
  // whole value. 4294967295 is the largest 32-bit number and still passes, while a number beyond
  // it gives nothing instead of wrapping round.
  struct U32Case {
    const char* query;
    std::optional<std::uint32_t> want;
  } u32_cases[] = {{"ms=+500", 500},       {"ms=5x", std::nullopt},        {"ms=99999999999", std::nullopt},
                   {"ms=", std::nullopt},  {"ms=4294967295", 4294967295u}, {"ms=-1", std::nullopt},
                   {"ms=+", std::nullopt}, {"ms= 5", std::nullopt},        {"x=1", std::nullopt}};
  for (const auto& c : u32_cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(query_param_u32(c.query, "ms="), c.want);
  }
  // A level always comes out as a number, with no sign of failure. Above 100 it is held at 100, a
  // minus is ignored so that -5 reads as 5, and a missing, empty or overflowing value becomes 0.
  // The overflowing one is therefore not held at 100, though 250 is.
  struct LevelCase {
    const char* target;
    std::uint32_t want;
  } level_cases[] = {{"/r?lt=250", 100}, {"/r?lt=-5", 5},  {"/r?lt=99999999999", 0},
                     {"/r?lt=", 0},      {"/r?lt=40", 40}, {"/r?rm=x", 0}};
  for (const auto& c : level_cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(query_param_level(c.target, "lt"), c.want);
  }
  EXPECT_EQ(query_param_hex16("/s?vid=045E", "vid"), 0x045E);
  // Bare hex digits only: the "0x" prefix is refused.
  EXPECT_EQ(query_param_hex16("/s?vid=0x45e", "vid"), std::nullopt);
  // 10000 in hex is 65536, one more than 16 bits hold. The limit is on the value and not on the
  // number of digits, as the zero-padded case below shows.
  EXPECT_EQ(query_param_hex16("/s?vid=10000", "vid"), std::nullopt);
  EXPECT_EQ(query_param_hex16("/s?vid=0000045e", "vid"), 0x045E);
  // The results are compared exactly, so the parser must round 0.001 to the same float as the
  // compiler does. A point may lack digits on one side, but an exponent needs digits both before
  // it and after it, and hex is refused.
  struct FloatCase {
    const char* text;
    std::optional<float> want;
  } float_cases[] = {{"0.5", 0.5f},        {"-1", -1.0f},        {".25", 0.25f},        {"1e-3", 0.001f},
                     {"2", 2.0f},          {"", std::nullopt},   {" 1", std::nullopt},  {"1.", 1.0f},
                     {"e3", std::nullopt}, {"1e", std::nullopt}, {"0x10", std::nullopt}};
  for (const auto& c : float_cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_f32(c.text), c.want);
  }
  // Infinity and NaN parse successfully, in upper or lower case, so whoever uses the number must
  // cope with them.
  EXPECT_TRUE(std::isinf(*parse_f32("INF")));
  EXPECT_TRUE(std::isinf(*parse_f32("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_f32("nAn")));
  EXPECT_EQ(query_param_f32("x=0%2E25", "x="), 0.25f);  // decoded before parsing
}

TEST(QueryReaders, FlagsMatchWholePieces) {
  EXPECT_TRUE(query_flag("accept=1&x", "accept=1"));
  EXPECT_TRUE(query_flag("x&accept=1", "accept=1"));
  // The piece must equal the flag, not merely start with it, or accept=10 would count as consent.
  EXPECT_FALSE(query_flag("accept=10", "accept=1"));
  EXPECT_FALSE(query_flag("accept=true", "accept=1"));
  // The first matching piece wins and keeps its escapes. A missing key gives no value at all,
  // where query_param gives an empty string.
  EXPECT_EQ(query_raw("op=a%20b&op=c", "op="), "a%20b");
  EXPECT_EQ(query_raw("x=1", "op="), std::nullopt);
}

TEST(RouteTable, MatchKindsAndTheLongerPathWin) {
  // Three kinds of match show here. /__activate and /stream must be the whole target, so even a
  // query sends them to the page. /__peers and /__host also accept a query, but no other trailing
  // text. /__host/apps and /config match as prefixes, so /__host/appsx and /configure still land
  // on them. Where two paths fit, the longer wins: /config/settings goes to ConfigSet and not
  // Config. A target that fits nothing gets the page.
  struct Case {
    const char* target;
    UiRoute route;
  } cases[] = {
      {"/", UiRoute::Page},
      {"/__activate", UiRoute::Activate},
      {"/__activate?x", UiRoute::Page},
      {"/stream?x", UiRoute::Page},
      {"/__diag/", UiRoute::Page},
      {"/__diag?lang=en", UiRoute::Diag},
      {"/__peers", UiRoute::Peers},
      {"/__peers?x=1", UiRoute::Peers},
      {"/__peersx", UiRoute::Page},
      {"/__peers/forget?id=a", UiRoute::PeersForget},
      {"/__host", UiRoute::Host},
      {"/__host?x", UiRoute::Host},
      {"/__hostx", UiRoute::Page},
      {"/__host/", UiRoute::Page},
      {"/__host/pin?code=1", UiRoute::HostPin},
      {"/__host/pinx", UiRoute::Page},
      {"/__host/pin/refuse", UiRoute::HostPinRefuse},
      {"/__host/pin/refuse?x", UiRoute::HostPinRefuse},
      {"/__host/pin/refusex", UiRoute::Page},
      {"/__host/pin/refuse-others?attempt=3", UiRoute::HostPinRefuseOthers},
      {"/__host/forget?id=a", UiRoute::HostForget},
      {"/__host/forget-keep?id=a", UiRoute::HostForgetKeep},
      {"/__host/keep-both?id=a", UiRoute::HostKeepBoth},
      {"/notes?t=a", UiRoute::Note},
      {"/configure", UiRoute::Config},
      {"/config/settings", UiRoute::ConfigSet},
      {"/__host/appsx", UiRoute::HostApps},
      {"/__host/apps/save?title=x", UiRoute::HostAppsSave},
      {"/__host/apps/remove?id=3", UiRoute::HostAppsRemove},
      {"/__jserr?msg=x", UiRoute::JsErr},
      {"/__jsok?page", UiRoute::JsOk},
      {"/__err?init=1", UiRoute::Err},
      {"http://127.0.0.1:7580/__diag", UiRoute::Page},
      {"/app.js?v=2", UiRoute::AppJs},
      {"/__bg", UiRoute::Background},
      {"/__host/stage?op=state", UiRoute::HostStage},
      {"/__host/cover?img=a.png", UiRoute::HostCover},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(match_route(c.target), c.route);
  }
}

// The part of the interface that answers a target: the streaming host's answers every /__host
// route and nothing that only looks like one.
TEST(RouteTable, EachRouteGoesToItsPart) {
  const struct {
    const char* target;
    RouteFamily family;
  } cases[] = {
      {"/", RouteFamily::Bridge},
      {"/__hostx", RouteFamily::Bridge},
      {"/__host/", RouteFamily::Bridge},
      {"/__peers/forget?id=a", RouteFamily::Bridge},
      {"/__update?op=check", RouteFamily::Bridge},
      {"/stream", RouteFamily::Stream},
      {"/stream?x", RouteFamily::Bridge},
      {"/config", RouteFamily::Settings},
      {"/config/set?k=v", RouteFamily::Settings},
      {"/__host", RouteFamily::Host},
      {"/__host/pin/refuse-others?attempt=3", RouteFamily::Host},
      {"/__host/cover?img=a.png", RouteFamily::Host},
      {"/__host/apps/save?title=x", RouteFamily::Host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The family follows from the matched route and not from the target's text. /stream?x matches
    // the page, so it belongs to the bridge although it begins like the stream.
    EXPECT_EQ(route_family(match_route(c.target)), c.family);
  }
}

TEST(RequestHead, TheTargetIsTheSecondWordOfTheWholeText) {
  EXPECT_EQ(parse_ui_request("POST /config HTTP/1.1\r\nHost: x").target, "/config");
  // With no second word the target falls back to "/", which is the page.
  EXPECT_EQ(parse_ui_request("GET").target, "/");
  EXPECT_EQ(parse_ui_request("").target, "/");
  EXPECT_EQ(parse_ui_request("GET\u3000/note?t=a\tHTTP/1.1").target, "/note?t=a");  // ideographic space splits
  // Field names come out in lower case and values without the spaces around them, so later lookups
  // can compare names directly. The request line is not counted as a header.
  auto request = parse_ui_request("GET / HTTP/1.1\r\nHOST:  localhost \r\nOrigin: qv://localhost");
  ASSERT_EQ(request.headers.size(), 2u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"host", "localhost"}));
}

// Joins the request line and fields with CRLF and leaves out the blank line that ends a real head:
// "/" with one field gives "GET / HTTP/1.1", CRLF, then the field.
std::string head_with(const std::string& target, const std::vector<std::string>& fields, const char* method = "GET") {
  std::string head = std::string(method) + " " + target + " HTTP/1.1";
  for (const auto& f : fields) head += "\r\n" + f;
  return head;
}

TEST(Gate, HostOriginFetchSiteAndToken) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const UiGate gate{7580, token};
  const std::string host = "Host: 127.0.0.1:7580";
  const std::string qv = "Origin: qv://localhost";
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::string> fields;
    Verdict want;
    // Rows that leave the method out are GET requests. A preflight carries no token, so the
    // OPTIONS rows are judged on Host and Origin.
    const char* method = "GET";
  } cases[] = {
      {"page without anything but Host", "/", {host}, Verdict::Serve},
      {"page with localhost", "/", {"Host: localhost"}, Verdict::Serve},
      {"host without port", "/", {"Host: 127.0.0.1"}, Verdict::Serve},
      {"host name case", "/", {"Host: LocalHost:7580"}, Verdict::Serve},
      {"foreign host", "/", {"Host: evil.test:7580"}, Verdict::Forbidden},
      {"rebound name", "/__activate", {"Host: rebind.test:7580"}, Verdict::Forbidden},
      {"other port", "/", {"Host: 127.0.0.1:7581"}, Verdict::Forbidden},
      {"no host", "/", {}, Verdict::Forbidden},
      {"second host field", "/", {host, "Host: evil.test"}, Verdict::Forbidden},
      {"activate from the second instance",
       "/__activate?" + token,
       {"Host: localhost", "Connection: close"},
       Verdict::Serve},
      {"activate without token", "/__activate", {"Host: localhost", "Connection: close"}, Verdict::Forbidden},
      {"activate from another site", "/__activate?" + token, {host, "Origin: http://evil.test"}, Verdict::Forbidden},
      {"config from the page", "/config?" + token, {host, qv}, Verdict::Serve},
      {"config from the served page", "/config?" + token, {host, "Origin: http://127.0.0.1:7580"}, Verdict::Serve},
      {"config from localhost page", "/config?" + token, {host, "Origin: http://localhost:7580"}, Verdict::Serve},
      {"config without token", "/config", {host, qv}, Verdict::Forbidden},
      {"config with a wrong token", "/config?0123456789abcdef0123456789abcdee", {host, qv}, Verdict::Forbidden},
      {"token as a value is no token", "/config?t=" + token, {host, qv}, Verdict::Forbidden},
      {"foreign origin", "/config?" + token, {host, "Origin: http://127.0.0.1:9999"}, Verdict::Forbidden},
      {"null origin", "/config?" + token, {host, "Origin: null"}, Verdict::Forbidden},
      {"https origin", "/config?" + token, {host, "Origin: https://127.0.0.1:7580"}, Verdict::Forbidden},
      {"set without origin", "/config/set?key=a&value=b&" + token, {host}, Verdict::Forbidden},
      {"set same-origin fetch",
       "/config/set?key=a&value=b&" + token,
       {host, "Sec-Fetch-Site: same-origin"},
       Verdict::Serve},
      {"set same-site image", "/config/set?key=a&" + token, {host, "Sec-Fetch-Site: same-site"}, Verdict::Forbidden},
      {"beacon without origin", "/__jserr?msg=x&" + token, {host}, Verdict::Serve},
      {"beacon without token", "/__jserr?msg=x", {host}, Verdict::Forbidden},
      {"err beacon", "/__err?" + token + "&init=5", {host}, Verdict::Serve},
      {"cover picture", "/__host/cover?img=a.png&" + token, {host}, Verdict::Serve},
      {"stream without origin", "/stream?" + token, {host}, Verdict::Forbidden},
      {"stream", "/stream?" + token, {host, qv}, Verdict::Serve},
      {"script", "/app.js", {host}, Verdict::Serve},
      {"background", "/__bg", {host}, Verdict::Serve},
      {"preflight", "/config/set?key=a", {host, qv}, Verdict::Preflight, "OPTIONS"},
      {"preflight from elsewhere", "/config/set", {host, "Origin: http://evil.test"}, Verdict::Forbidden, "OPTIONS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row goes through the real parser as text, so the lower-casing and trimming of fields
    // are exercised together with the gate.
    auto admission = admit_request(parse_ui_request(head_with(c.target, c.fields, c.method)), gate);
    EXPECT_EQ(admission.verdict, c.want);
  }
  auto stream = admit_request(parse_ui_request(head_with("/stream?" + token, {host, qv})), gate);
  // The token has to come out before the route is matched. /stream must be the whole target, so
  // "/stream?" followed by the token would otherwise be taken for the page.
  EXPECT_EQ(stream.route, UiRoute::Stream);
  EXPECT_EQ(stream.target, "/stream");
  // The admission carries the origin along, in the form the replies repeat in their CORS header.
  EXPECT_EQ(stream.origin, "qv://localhost");
}

TEST(Gate, TheTokenPieceIsTakenOutOfTheTarget) {
  const std::string token = "00112233445566778899aabbccddeeff";
  // When the token was the only piece its question mark goes too, leaving a bare path. When other
  // pieces remain, one separator goes with it, as the next case shows.
  EXPECT_EQ(strip_token("/stream?" + token, token), (std::pair<std::string, bool>{"/stream", true}));
  EXPECT_EQ(strip_token("/__err?" + token + "&init=5", token), (std::pair<std::string, bool>{"/__err?init=5", true}));
  // With no token found the target comes back untouched, down to the empty piece between the two
  // ampersands.
  EXPECT_EQ(strip_token("/x?a&&b", token), (std::pair<std::string, bool>{"/x?a&&b", false}));
  EXPECT_EQ(strip_token("/x?a=" + token, token), (std::pair<std::string, bool>{"/x?a=" + token, false}));
  EXPECT_EQ(strip_token("/x", token), (std::pair<std::string, bool>{"/x", false}));
  auto made = make_ui_token();
  EXPECT_EQ(made.size(), 32u);
  // Two calls in a row must differ, so the token cannot be a fixed value.
  EXPECT_NE(made, make_ui_token());
}

TEST(ReplyForms, Bytes) {
  std::optional<std::string> qv = "qv://localhost";
  // The bytes are compared whole, so the order of the header lines counts. JSON and plain text are
  // carried in head, after the blank line, with body left empty; the page, script and pictures
  // keep their content apart in body. Content-Length counts bytes: the first JSON text has 10
  // characters but é takes two bytes, hence 11. Vary: Origin is sent even when there is no origin
  // to allow, so that a cache keeps the answers apart.
  struct Case {
    const char* name;
    UiReply reply;
    std::string head;
    std::string body;
  } cases[] = {
      {"json", json_reply("{\"ok\":\"é\"}", qv),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nAccess-Control-Allow-Origin: qv://localhost\r\nVary: "
       "Origin\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":\"é\"}",
       ""},
      {"json without origin", json_reply("{}", std::nullopt),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nVary: Origin\r\nContent-Length: 2\r\nConnection: "
       "close\r\n\r\n{}",
       ""},
      {"empty", empty_reply(), "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", ""},
      {"empty with CORS", empty_cors_reply(qv),
       "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: qv://localhost\r\nVary: Origin\r\nConnection: "
       "close\r\n\r\n",
       ""},
      {"plain", plain_text_reply("a\n", std::nullopt),
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nVary: Origin\r\nContent-Length: 2\r\nConnection: "
       "close\r\n\r\na\n",
       ""},
      {"page", page_reply("<p>"),
       "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 3\r\nConnection: close\r\n\r\n",
       "<p>"},
      {"script", script_reply("x;"),
       "HTTP/1.1 200 OK\r\nContent-Type: application/javascript; charset=utf-8\r\nContent-Length: 2\r\nConnection: "
       "close\r\n\r\n",
       "x;"},
      {"background", background_reply("jpg"),
       "HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nCache-Control: max-age=86400\r\nContent-Length: 3\r\nConnection: "
       "close\r\n\r\n",
       "jpg"},
      {"picture file", picture_file_reply("image/png", "png!"),
       "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 4\r\nCache-Control: no-store\r\n\r\n", "png!"},
      {"forbidden", forbidden_reply(), "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""},
      {"too large", too_large_reply(),
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply.head, c.head);
    EXPECT_EQ(c.reply.body, c.body);
  }
  EXPECT_EQ(
      stream_head(qv),
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nAccess-Control-Allow-Origin: "
      "qv://localhost\r\nVary: Origin\r\nConnection: keep-alive\r\n\r\n");
  // The empty line at the end is what makes a browser deliver the event.
  EXPECT_EQ(sse_event("status", "{\"a\":1}"), "event: status\ndata: {\"a\":1}\n\n");
}

TEST(Diagnostics, BeaconsAndTheRing) {
  // init_count rises from two sources, the init beacon and the error beacon that carries init=,
  // hence 2 below. Any other error query becomes a line in the ring, and an error beacon with no
  // query leaves no line.
  UiDiag diag;
  count_jsok(diag, "/__jsok?page");
  count_jsok(diag, "/__jsok?init");
  record_err(diag, "/__err?init=123");
  record_err(diag, "/__err?csp=x");
  record_err(diag, "/__err");
  EXPECT_EQ(diag.page_count.load(), 1u);
  EXPECT_EQ(diag.init_count.load(), 2u);
  EXPECT_EQ(diag.event_ring.get(), "csp=x\n");
  // Filled in by hand so that the report can be compared byte for byte whatever machine runs this.
  ReportFacts facts;
  facts.version = "1.0.1";
  facts.commit = "0123456789ab";
  facts.os = "Debian GNU/Linux 12 (bookworm)";
  facts.kernel = "Linux 6.1.0 x86_64";
  // The empty middle field leaves no trace in the report, where the session reads "x11 ·
  // DISPLAY=:0".
  facts.session = {"x11", "", ":0"};
  facts.x_server = platform::XServerFact{"X", 1, ":0"};
  // The second output has no area and is reported as not connected, with no size after its name.
  facts.x_outputs = std::vector<platform::XOutputFact>{
      {"DUMMY0", true, platform::XOutputFact::Area{1920, 1080, 0, 0}, true}, {"DUMMY1", false, std::nullopt, false}};
  facts.sound_server = "pulseaudio 16.1";
  facts.sound_sinks = std::vector<platform::SinkFact>{{"auto_null", "Dummy Output", 2, 48000, true}};
  facts.data_folder = "/home/u/.local/share/Larkspool";
  facts.log_path = "/home/u/.local/share/Larkspool/larkspool-puente.log";
  facts.settings = "{\n \"server\": \"\"\n}";
  facts.machine = "{}";
  facts.recent_log = {"12:00:00.000Z puente: conectado", "12:00:01.000Z nota: hola"};
  // What a bug report needs first opens it; the page's counters come last.
  EXPECT_EQ(
      diag_text(diag, facts),
      "Larkspool 1.0.1 (commit 0123456789ab)\n--- sistema ---\n"
      "sistema operativo: Debian GNU/Linux 12 (bookworm)\nnúcleo: Linux 6.1.0 x86_64\n"
      "sesión de escritorio: x11 · DISPLAY=:0\nservidor X: X 1 en :0\n"
      "salidas X:\n  DUMMY0 conectada 1920×1080+0+0 (principal)\n  DUMMY1 sin conectar\n"
      "sonido: pulseaudio 16.1\nsalidas de sonido:\n  auto_null «Dummy Output» 2 canales, 48000 Hz (predeterminada)\n"
      "carpeta de datos: /home/u/.local/share/Larkspool\n"
      "registro: /home/u/.local/share/Larkspool/larkspool-puente.log\n"
      "--- ajustes ---\n{\n \"server\": \"\"\n}\n--- aparatos ---\ndel móvil: (nada todavía)\nde este PC: {}\n"
      "--- eventos ---\ncsp=x\n--- puente ---\n12:00:00.000Z puente: conectado\n12:00:01.000Z nota: hola\n"
      "--- contadores de la página ---\ninit=2 page=1 appjs_pedido=0 clientes_stream=0\n");
  // For an English page every heading and system line is English; the log's lines stay as logged.
  EXPECT_EQ(diag_text(diag, facts, report_language("en")),
            "Larkspool 1.0.1 (commit 0123456789ab)\n--- system ---\n"
            "operating system: Debian GNU/Linux 12 (bookworm)\nkernel: Linux 6.1.0 x86_64\n"
            "desktop session: x11 · DISPLAY=:0\nX server: X 1 on :0\n"
            "X outputs:\n  DUMMY0 connected 1920×1080+0+0 (primary)\n  DUMMY1 not connected\n"
            "sound: pulseaudio 16.1\nsound outputs:\n  auto_null “Dummy Output” 2 channels, 48000 Hz (default)\n"
            "data folder: /home/u/.local/share/Larkspool\n"
            "log: /home/u/.local/share/Larkspool/larkspool-puente.log\n"
            "--- settings ---\n{\n \"server\": \"\"\n}\n--- devices ---\nthe phone's: (nothing yet)\nthis PC's: {}\n"
            "--- events ---\ncsp=x\n--- bridge ---\n12:00:00.000Z puente: conectado\n12:00:01.000Z nota: hola\n"
            "--- page counters ---\ninit=2 page=1 appjs_pedido=0 clientes_stream=0\n");
  // A system that gives nothing: each gap said in the report's language.
  ReportFacts bare;
  bare.version = "1.0.1";
  bare.commit = "unknown";
  // The counters and ring in diag are unchanged since the reports above; only the facts are bare
  // here.
  auto english = diag_text(diag, bare, ReportLanguage::English);
  // Each line is looked for on its own, so this checks the wording and not the order. On failure
  // the whole report is printed after the missing line.
  for (const char* line :
       {"operating system: unknown (no os-release)\n", "kernel: unknown\n",
        "desktop session: not declared (XDG_SESSION_TYPE empty) · no DISPLAY\n",
        "X server: none (no X display, or it does not answer)\n", "X outputs:\n  none (no X display)\n",
        "sound: no PulseAudio service answers\n", "sound outputs:\n  none (no PulseAudio service answers)\n",
        "data folder: none (it could not be used)\n", "log: none\n"})
    EXPECT_NE(english.find(line), std::string::npos) << line << english;
  // With no language given the report is in Spanish.
  auto spanish = diag_text(diag, bare);
  for (const char* line : {"sistema operativo: desconocido (no hay os-release)\n",
                           "sesión de escritorio: sin declarar (XDG_SESSION_TYPE vacía) · sin DISPLAY\n",
                           "servidor X: ninguno (no hay pantalla X o no contesta)\n", "registro: ninguno\n"})
    EXPECT_NE(spanish.find(line), std::string::npos) << line << spanish;

  // 5000 bytes of reports keep at most the last 4096, never starting inside a character.
  std::string ring;
  // Each append adds a newline, so 50 reports of 99 letters make 5000 bytes, of which the oldest
  // 904 are dropped.
  for (int i = 0; i < 50; ++i) ring = append_to_ring(std::move(ring), std::string(99, 'a'));
  EXPECT_EQ(ring.size(), 4096u);
  // Sized so that the cut falls inside the é. The text is 4098 bytes, two too many, and dropping
  // only two would leave é's second byte in front. Dropping the third as well leaves 4095 bytes,
  // one under the limit.
  std::string straddling(4094, 'b');
  auto cut = append_to_ring(std::string("x") + "é", straddling);  // "xé" + 4094 b + "\n": 4098 bytes
  EXPECT_EQ(cut, straddling + "\n");                              // the é's two bytes go, not one
}

TEST(HostActionRules, NamesTypesAndFractions) {
  // The type comes from the file name's ending, in upper or lower case; no file is opened.
  EXPECT_EQ(picture_type("C:/pics/a.PNG"), "image/png");
  EXPECT_EQ(picture_type("a.jpeg"), "image/jpeg");
  EXPECT_EQ(speaker_channel_name(3), "LFE");
  // An index without a name gives "?" instead of reading past the names.
  EXPECT_EQ(speaker_channel_name(8), "?");
  // Values are held between 0 and 1 before scaling, so 1.5 gives 1000 and -1 gives 0. NaN has to
  // be dealt with expressly: comparisons with it are false, so a plain range check can let it
  // through, and converting it to an integer is undefined.
  struct Fraction {
    float in;
    std::uint32_t want;
  } fractions[] = {{-1.0f, 0}, {0.25f, 250}, {1.5f, 1000}, {1.0f, 1000}, {std::nanf(""), 0}, {0.6f, 600}};
  for (const auto& f : fractions) EXPECT_EQ(stream_audio::stage_thousandths(f.in), f.want) << f.in;
}

}  // namespace
}  // namespace larkspool::client_vh
