// The HTTPS client against the loopback fake: trust only through LARKSPOOL_CA_FILE, HTTPS only,
// ranges, status failures, body limit and the time bounds.
#include "platform/net/https.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/tests/temp_data_env.h"
#include "testkit/net/https_fake.h"

namespace larkspool::platform {
namespace {

using namespace std::chrono_literals;
using core::test_support::TempPlaces;
using testkit::FakeReply;
using testkit::HttpsFake;

// Checks the client against a server started afresh for each fixture test: the test stores replies
// under paths, sends what request() builds, and compares both the result and what the fake
// recorded. Trust travels in ca_file_, which request() copies at the moment of the call, so a test
// that wants other trust changes that member first. Failures are told apart by error code or by
// their detail text. The test of invalid names needs no server and stands outside the fixture.
class HttpsClient : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = HttpsFake::start(temp_.root() / "fake");
    // A fatal failure in SetUp keeps the test body from running, so the tests use fake_ without
    // checking it for null.
    ASSERT_TRUE(started) << started.error().detail;
    fake_ = std::move(*started);
    ca_file_ = fake_->ca_file().string();
  }

  HttpsRequest request(const std::string& path) {
    HttpsRequest r;
    r.url = fake_->base_url() + path;
    r.ca_file = ca_file_;
    return r;
  }

  // Declared before fake_, hence destroyed after it: the scratch folder outlives the server whose
  // files lie in it.
  TempPlaces temp_;
  std::string ca_file_;
  std::unique_ptr<HttpsFake> fake_;
};

TEST_F(HttpsClient, ReadsAReplyFromAPeerTrustedThroughTheCaFile) {
  FakeReply reply;
  reply.body = "hola";
  reply.headers = {{"X-Larkspool", "sí"}};
  fake_->set_reply("/a", reply);
  // The reply was stored under /a, without the query; the fake matches on the path and still
  // records the full target.
  auto got = https_get_body(request("/a?x=1"), 1024);
  ASSERT_TRUE(got) << got.error().detail;
  EXPECT_EQ(got->head.status, 200);
  EXPECT_EQ(got->body, "hola");
  // Asked for in lower case although the reply spells it X-Larkspool: header lookup ignores case.
  // The value's non-ASCII letter must arrive unchanged.
  EXPECT_EQ(got->head.header("x-larkspool"), "sí");
  auto seen = fake_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?x=1");
  EXPECT_FALSE(seen[0].header("Range"));
}

TEST_F(HttpsClient, RefusesThePeerWithoutItsAuthority) {
  fake_->set_reply("/a", FakeReply{});
  // No CA file: the system's anchors do not know the fake's authority.
  ca_file_.clear();
  auto system_store = https_get_body(request("/a"), 1024);
  ASSERT_FALSE(system_store);
  EXPECT_EQ(system_store.error().code, core::Errc::crypto) << system_store.error().detail;

  // A CA file with another authority replaces the store entirely.
  auto other = testkit::unrelated_authority_pem();
  ASSERT_TRUE(other);
  auto other_file = temp_.root() / "other-ca.pem";
  core::test_support::write_text(other_file, *other);
  ca_file_ = other_file.string();
  auto unrelated = https_get_body(request("/a"), 1024);
  ASSERT_FALSE(unrelated);
  EXPECT_EQ(unrelated.error().code, core::Errc::crypto) << unrelated.error().detail;
  // Both attempts fail in the handshake, before any request is sent, so the fake has counted none.
  EXPECT_EQ(fake_->request_count(), 0u);
}

TEST_F(HttpsClient, SpeaksHttpsOnlyRedirectsIncluded) {
  HttpsRequest plain;
  plain.url = "http://127.0.0.1:" + std::to_string(fake_->port()) + "/a";
  auto refused = https_get_body(plain, 1024);
  ASSERT_FALSE(refused);
  // The scheme itself is refused, which gives invalid rather than a connection or certificate
  // error.
  EXPECT_EQ(refused.error().code, core::Errc::invalid) << refused.error().detail;

  FakeReply to_plain;
  to_plain.status = 302;
  to_plain.headers = {{"Location", "http://127.0.0.1:" + std::to_string(fake_->port()) + "/b"}};
  fake_->set_reply("/to-plain", to_plain);
  FakeReply to_secure;
  to_secure.status = 302;
  to_secure.headers = {{"Location", fake_->base_url() + "/b"}};
  fake_->set_reply("/to-secure", to_secure);
  FakeReply target;
  target.body = "b";
  fake_->set_reply("/b", target);

  auto downgraded = https_get_body(request("/to-plain"), 1024);
  ASSERT_FALSE(downgraded);
  // The one request is the one for /to-plain; its redirect target was not fetched.
  EXPECT_EQ(fake_->request_count(), 1u);

  auto followed = https_get_body(request("/to-secure"), 1024);
  ASSERT_TRUE(followed) << followed.error().detail;
  EXPECT_EQ(followed->body, "b");
  EXPECT_EQ(fake_->requests().back().path, "/b");
}

TEST(HttpsInvalidNames, AreNeverLookedUp) {
  // The .invalid top-level domain is reserved and never resolves. The three forms cover a
  // subdomain, upper case with the root dot at the end, and the bare name.
  for (const char* url :
       {"https://updates.larkspool.invalid/api/v1/update", "https://x.INVALID./a", "https://invalid/"}) {
    SCOPED_TRACE(url);
    HttpsRequest r;
    r.url = url;
    auto got = https_get_body(r, 1024);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, core::Errc::unavailable);
    EXPECT_TRUE(got.error().detail.starts_with("Could not resolve host: ")) << got.error().detail;
  }
}

TEST_F(HttpsClient, AsksForARangeAndTakesWhateverTheServerAnswers) {
  struct Case {
    const char* name;
    bool honour;
    int status;
    std::string body;
  };
  const std::string body = "0123456789";
  // Starting at offset 4 of ten bytes, a server that honours the range sends the last six with
  // 206; one that ignores it sends all ten with 200. A caller must therefore read the status to
  // know where the body begins.
  const Case cases[] = {
      {"honoured", true, 206, "456789"},
      {"ignored", false, 200, body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeReply reply;
    reply.body = body;
    reply.honour_range = c.honour;
    fake_->set_reply("/file", reply);
    auto r = request("/file");
    r.range_from = 4;
    auto got = https_get_body(r, 1024);
    ASSERT_TRUE(got) << got.error().detail;
    EXPECT_EQ(got->head.status, c.status);
    EXPECT_EQ(got->body, c.body);
    // The range is open-ended, with no last byte named. The last recorded request is this case's
    // own.
    EXPECT_EQ(fake_->requests().back().header("Range"), "bytes=4-");
  }
}

TEST_F(HttpsClient, AnErrorStatusFailsBeforeTheSinkSeesAnything) {
  FakeReply missing;
  missing.status = 404;
  missing.body = "nope";
  fake_->set_reply("/gone", missing);
  // Both callbacks set the same flag, so a call to either one shows up in the check.
  bool sink_called = false;
  HttpsSink sink;
  sink.on_head = [&](const HttpsHead&) -> core::Result<void> {
    sink_called = true;
    return {};
  };
  sink.on_body = [&](std::span<const char>) -> core::Result<void> {
    sink_called = true;
    return {};
  };
  auto failed = https_get(request("/gone"), sink);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().detail, "http status: 404");
  EXPECT_FALSE(sink_called);

  auto r = request("/gone");
  // With the flag off, the same 404 counts as a result, and its status and body reach the caller.
  r.fail_on_error_status = false;
  auto kept = https_get_body(r, 1024);
  ASSERT_TRUE(kept) << kept.error().detail;
  EXPECT_EQ(kept->head.status, 404);
  EXPECT_EQ(kept->body, "nope");
}

TEST_F(HttpsClient, ABodyOverTheLimitFailsAndAFailingSinkEndsTheTransfer) {
  FakeReply reply;
  reply.body = std::string(200000, 'x');
  fake_->set_reply("/big", reply);
  // The limit is inclusive: a body of exactly 200000 bytes passes, and a limit one byte lower
  // fails it.
  EXPECT_TRUE(https_get_body(request("/big"), 200000));
  auto over = https_get_body(request("/big"), 199999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().detail, "respuesta de más de 199999 bytes");

  HttpsSink refusing;
  // on_head is left unset, as a sink need not have both callbacks. The error returned here must
  // come out of https_get with its text intact.
  refusing.on_body = [](std::span<const char>) -> core::Result<void> {
    return core::fail(core::Errc::io, "disco lleno");
  };
  auto stopped = https_get(request("/big"), refusing);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().detail, "disco lleno");
}

TEST_F(HttpsClient, AMutePeerEndsAtTheOverallBoundAndAStalledBodyAtTheLowSpeedLimit) {
  FakeReply mute;
  mute.mute = true;
  fake_->set_reply("/mute", mute);
  auto r = request("/mute");
  // Only the overall bound is shortened, so the peer's silence ends the request after half a
  // second.
  r.limits.overall = 500ms;
  auto silent = https_get_body(r, 1024);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().code, core::Errc::timeout) << silent.error().detail;

  FakeReply stalling;
  stalling.body = std::string(5000, 'y');
  stalling.stall_after = 1000;
  fake_->set_reply("/stall", stalling);
  auto slow = request("/stall");
  // The floor is set so high that the pause trips it after about a second; the overall bound stays
  // at its default.
  slow.limits.low_speed = LowSpeedLimit{1000000, 1s};  // 1000 bytes then nothing: far below
  std::size_t received = 0;
  HttpsSink sink;
  sink.on_body = [&](std::span<const char> piece) -> core::Result<void> {
    received += piece.size();
    return {};
  };
  auto stalled = https_get(slow, sink);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().code, core::Errc::timeout) << stalled.error().detail;
  // What came before the stall was already handed to the sink, so a sink can be left holding part
  // of a body when https_get fails.
  EXPECT_EQ(received, 1000u);
}

}  // namespace
}  // namespace larkspool::platform
