// The update check against the fake service: the reply table with its exact texts, and the
// pure rules beside it (versions, interval, file names, the launch marker).
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "client-vh/tests/update/update_test_support.h"
#include "client-vh/update/update.h"
#include "client-vh/update/update_reply.h"
#include "client-vh/update/updater.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

// One row of the reply table: what the service answers and what the check must make of it. A null
// `failure` means the check succeeds and `offered` decides between an offer and no update; with a
// `failure` text, `offered` is not read, so such rows leave it false.
struct ReplyCase {
  const char* name;
  int status;
  std::string body;
  // Exactly one of the two.
  const char* failure;  // the failure text
  bool offered;         // an offer (else no update)
};

// Shared by the reply table and the test of an offer's fields. The digest is in capitals on
// purpose: the latter expects `ab12` back, so a body already in lower case would prove nothing.
const std::string full_offer =
    R"({"update_available":true,"version":"1.0.2","filename":"s.exe","url":"https://x/s","sha256":"AB12","size":7,"notes":"n","mandatory":true})";

// The positions in the texts are part of what is tested, so changing a body's spacing or key order
// moves them. A missing field is reported at the closing brace: `{"version":"1.0.2"}` is 19
// characters long, hence column 19. A duplicate is reported at the end of the repeated key, before
// its value: the second `"update_available"` fills columns 27 to 44. A wrong string is reported
// where it ends, `"yes"` at column 25.
const ReplyCase reply_cases[] = {
    {"false alone", 200, R"({"update_available":false})", nullptr, false},
    {"false with every key", 200,
     R"({"update_available":false,"version":"9.9.9","filename":"s.exe","url":"https://x/s","sha256":"ab","size":7,"notes":"n","mandatory":true})",
     nullptr, false},
    {"complete offer", 200, full_offer, nullptr, true},
    {"unknown keys, nested, are ignored", 200, R"({"extra":{"a":[1,{"a":2,"a":3}],"b":null},"update_available":false})",
     nullptr, false},
    {"null sha256", 200,
     R"({"update_available":true,"version":"1.0.2","filename":"s.exe","url":"https://x/s","sha256":null})",
     "respuesta de update incompleta", false},
    {"url missing", 200, R"({"update_available":true,"version":"1.0.2","filename":"s.exe","sha256":"ab"})",
     "respuesta de update incompleta", false},
    {"missing field", 200, R"({"version":"1.0.2"})", "missing field `update_available` at line 1 column 19", false},
    {"missing field, several lines", 200, "{\n  \"notes\": \"x\"\n  }",
     "missing field `update_available` at line 3 column 3", false},
    {"duplicate field", 200, R"({"update_available":false,"update_available":true})",
     "duplicate field `update_available` at line 1 column 44", false},
    {"duplicate field, several lines", 200, "{\"update_available\":true,\n\"version\": \"1\",\n\"version\": \"2\"}",
     "duplicate field `version` at line 3 column 9", false},
    {"wrong type", 200, R"({"update_available":"yes"})",
     "invalid type: string \"yes\", expected a boolean at line 1 column 25", false},
    {"null size", 200, R"({"update_available":false,"size":null})",
     "invalid type: null, expected u64 at line 1 column 37", false},
    {"negative size", 200, R"({"update_available":false,"size":-1})",
     "invalid type: integer `-1`, expected u64 at line 1 column 36", false},
    {"not an object", 200, "[]", "invalid type: sequence, expected struct UpdateResp at line 1 column 1", false},
    // The service has no build for this system: no update, not a failure.
    {"404", 404, "{}", nullptr, false},
    {"500", 500, R"({"update_available":false})", "http status: 500", false},
};

// One service answers all the rows in turn, each row replacing the body and status before its
// check. The failing rows are compared by their full text, then by the fault kind derived from
// that text and the status.
TEST(UpdateCheck, ReplyTable) {
  core::test_support::TempPlaces temp;
  FakeUpdateService service(temp);
  for (const auto& c : reply_cases) {
    SCOPED_TRACE(c.name);
    service.answer(c.body, c.status);
    auto got = update_check(service.service());
    if (c.failure != nullptr) {
      // A success here ends the whole test, later rows included, because `error()` below may be
      // read only on a failed result.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().detail, c.failure);
      // The kind the page words it by: the service unreachable or refusing, its answer unreadable or short.
      auto kind = std::string_view(c.failure) == "respuesta de update incompleta" ? UpdateFault::Incomplete
                  : c.status != 200                                               ? UpdateFault::Fetch
                                                                                  : UpdateFault::BadReply;
      EXPECT_EQ(got.error().fault, kind);
      continue;
    }
    ASSERT_TRUE(got) << got.error().detail;
    // Two levels: `got` says whether the check worked, and the optional inside it whether there is
    // an offer. A 404 is a success with an empty optional.
    EXPECT_EQ(got->has_value(), c.offered);
  }
  // The request kept from the first row serves for all, since the rows differ in the reply and not
  // in what is asked. Its version, 1.0.1, is the running one that the version table further down
  // is measured against.
  auto request = service.fake().requests().front();
  EXPECT_EQ(request.method, "GET");
  // The Linux build is asked for.
  EXPECT_EQ(request.target, "/api/v1/update?platform=linux&version=1.0.1");
}

TEST(UpdateCheck, AnOfferKeepsItsFieldsAndLowerCasesTheDigest) {
  core::test_support::TempPlaces temp;
  FakeUpdateService service(temp);
  service.answer(full_offer);
  auto got = update_check(service.service());
  // Both the result and the optional inside it must hold a value before the double dereference
  // below.
  ASSERT_TRUE(got && *got);
  const UpdateOffer& offer = **got;
  EXPECT_EQ(offer.version, "1.0.2");
  EXPECT_EQ(offer.filename, "s.exe");
  EXPECT_EQ(offer.url, "https://x/s");
  EXPECT_EQ(offer.sha256, "ab12");
  EXPECT_EQ(offer.size, 7u);
  EXPECT_EQ(offer.notes, "n");
  EXPECT_TRUE(offer.mandatory);

  // Calls the parser alone. This reply offers an update without version or url and still parses,
  // so completeness is judged by `update_check`, which turns such a reply into `respuesta de
  // update incompleta`.
  auto parsed = parse_update_reply(R"({"update_available":true,"sha256":"\u00c9F","filename":""})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->filename, "");  // an empty text is given
}

TEST(UpdateCheck, ABodyOverTenMebibytesFails) {
  core::test_support::TempPlaces temp;
  FakeUpdateService service(temp);
  // Spaces after the closing brace are valid JSON, so the size alone can make this body fail: it
  // is 26 bytes of object plus the full limit, 26 bytes too many.
  std::string padding(update_reply_limit, ' ');
  service.answer(R"({"update_available":false})" + padding);
  auto got = update_check(service.service());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().detail, "respuesta de más de 10485760 bytes");

  // Exactly at the limit is read.
  service.answer(R"({"update_available":false})" + padding.substr(26));
  // The object takes 26 bytes and `substr(26)` drops as many spaces, so the body is 10485760 bytes
  // exactly: the limit itself is allowed.
  EXPECT_TRUE(update_check(service.service()));
}

TEST(UpdateCheck, AMuteServiceEndsAtTheCheckBound) {
  core::test_support::TempPlaces temp;
  FakeUpdateService service(temp);
  testkit::FakeReply mute;
  mute.mute = true;
  service.fake().set_reply(update_path, mute);
  UpdateService bounded = service.service();
  // Shortened on this test's copy of the service description, so that the case ends in about half
  // a second instead of waiting out the default bound.
  bounded.limits.check_overall = std::chrono::milliseconds(500);
  auto got = update_check(bounded);
  ASSERT_FALSE(got);
  // The code is checked, not just the failure, to tell the expired bound from a refused or broken
  // connection.
  EXPECT_EQ(got.error().code, core::Errc::timeout) << got.error().detail;
}

TEST(UpdateCheck, AnUnreachableServiceFailsWithTheClientsText) {
  UpdateService nowhere;
  nowhere.base = "https://127.0.0.1:" + std::to_string(testkit::free_port()) + "/api/v1";
  auto got = update_check(nowhere);
  ASSERT_FALSE(got);
  // The wording comes from the HTTP client, so the test asks just that there is some.
  EXPECT_FALSE(got.error().detail.empty());
}

TEST(UpdateService, AGivenBaseNamesTheServiceElseTheBuiltInName) {
  EXPECT_EQ(update_service_from(nullptr).base, "https://updates.larkspool.invalid/api/v1");
  EXPECT_EQ(update_service_from("").base, "https://updates.larkspool.invalid/api/v1");
  EXPECT_EQ(update_service_from(nullptr).limits.check_overall, update_check_time_limit);
  EXPECT_EQ(update_service_from("https://127.0.0.1:9/api/v1").base, "https://127.0.0.1:9/api/v1");
}

TEST(VersionIsNewer, Table) {
  struct Case {
    const char* offered;
    bool newer;
  };
  const Case cases[] = {
      {"1.0.2", true},       {"1.0.10", true},
      {"1.1", true},         {"2", true},
      {"+1.0.2", true},      {"1..2", true},
      {"1.0.1", false},      {"1.0.1.0", false},
      {"01.0.1", false},     {"1.0.0", false},
      {"1.0.1-beta", false}, {"v9.9.9", false},
      {"", false},           {"18446744073709551616.0.0", false},
      {"1.0.+", false},      {"1.0.1.1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offered);
    EXPECT_EQ(version_is_newer(c.offered), c.newer);
  }
}

TEST(UpdateCheckInterval, Table) {
  struct Case {
    std::uint64_t unix_seconds;
    std::uint64_t interval;
  };
  // The interval is 3300 plus the time multiplied by 2654435761, modulo 601. For 1 that gives 3300
  // + 263 = 3563. The product wraps at 64 bits, and the last row repeats the same unsigned
  // arithmetic to pin that wrap.
  const Case cases[] = {
      {0, 3300},  // also a clock before 1970
      {1, 3563},  // 2654435761 mod 601 = 263
      {std::numeric_limits<std::uint64_t>::max(),
       3300 + (std::numeric_limits<std::uint64_t>::max() * 2654435761ULL) % 601},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unix_seconds);
    EXPECT_EQ(update_check_interval(c.unix_seconds), c.interval);
  }
  // A remainder modulo 601 lies between 0 and 600, so the interval stays within 3300 and 3900,
  // both included. The loop samples realistic times, 7 seconds apart.
  for (std::uint64_t t = 1700000000; t < 1700000000 + 5000; t += 7) {
    auto interval = update_check_interval(t);
    ASSERT_GE(interval, 3300u);
    ASSERT_LE(interval, 3900u);
  }
}

TEST(InstallerName, RefusesNamesThatLeaveTheFolder) {
  struct Case {
    std::string name;
    bool refused;
  };
  // Dots are refused as a whole name or before a separator, not as a prefix: `..x` is an ordinary
  // file name. The backslash counts as a separator on Linux too. The name with a NUL needs its
  // explicit length of 3, or the string would end at `a` and be accepted.
  const Case cases[] = {
      {"larkspool-setup.exe", false},
      {"Larkspool Setup & 1.0.2.exe", false},
      {"..x", false},
      {"", true},
      {".", true},
      {"..", true},
      {"../x", true},
      {"a/b", true},
      {"/abs", true},
      {"a\\b", true},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = refuse_installer_name(c.name);
    // The function returns the refusal's text, so an empty optional means the name is accepted.
    EXPECT_EQ(refused.has_value(), c.refused);
  }
  EXPECT_EQ(refuse_installer_name("../x"), "nombre de instalador no válido: \"../x\"");
}

}  // namespace
}  // namespace larkspool::client_vh
