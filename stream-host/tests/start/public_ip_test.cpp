// The public address lookup against echo services played by the HTTPS fake on loopback.
#include "stream-host/start/public_ip.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "stream-host/state/running/public_address.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/https_fake.h"

namespace larkspool::stream_host {
namespace {

// Runs the public address lookup against two local HTTPS fakes that stand for the first and the
// second echo service. A fixture test scripts their replies, passes a slot to the one-shot call or
// to the background thread, and then reads the slot, the fakes' request counts and the captured
// log. The one-shot call holds the slot weakly, so its result says whether the slot's owner was
// still there, not whether an address was found. The last test needs no fake and covers how the
// list of services is chosen.
constexpr std::string_view logged_prefix = "red: la dirección pública de esta casa es ";

// The public address slot of a running host, told to nobody.
std::shared_ptr<PublicAddress> make_host() {
  return std::make_shared<PublicAddress>(std::make_shared<ServerNotices>());
}

// Threads of this process whose kernel name is the lookup's.
int lookup_threads() {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  while (auto* entry = ::readdir(tasks)) {
    // Skips "." and ".."; the other entries are named by thread id.
    if (entry->d_name[0] == '.') continue;
    // A thread may end between the listing and this open; its name then stays empty and it is not
    // counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps 15 characters of a thread's name, and this text is exactly 15 long, so a longer
    // name has to be compared in its cut form.
    if (name == "larkspool-publi") ++count;
  }
  ::closedir(tasks);
  return count;
}

class PublicIp : public ::testing::Test {
 protected:
  void SetUp() override {
    // Walks the addresses of the two members so that the loop can fill them; comparing with
    // &first_ gives each fake a folder of its own.
    for (auto* fake : {&first_, &second_}) {
      auto started = testkit::HttpsFake::start(folder_.path() / (fake == &first_ ? "one" : "two"));
      ASSERT_TRUE(started.has_value()) << started.error().detail;
      *fake = std::move(*started);
    }
    // Both fakes' authorities, so either may answer.
    std::ofstream bundle(folder_.path() / "cas.pem");
    bundle << testing::read_all(first_->ca_file()) << testing::read_all(second_->ca_file());
    bundle.close();
  }

  std::string ca_file() const { return (folder_.path() / "cas.pem").string(); }
  // The order is the order of asking, and the paths differ: replies must be set on "/" for the
  // first fake and on "/ip" for the second.
  std::vector<std::string> services() const { return {first_->base_url() + "/", second_->base_url() + "/ip"}; }
  std::vector<std::string> address_lines() const { return log_.matching(logged_prefix); }

  // Declared before the fakes and so destroyed after them: the folders they were started on
  // outlive them.
  testing::TempFolder folder_;
  std::unique_ptr<testkit::HttpsFake> first_;
  std::unique_ptr<testkit::HttpsFake> second_;
  testkit::CapturedLog log_;
};

TEST_F(PublicIp, TheFirstAnswerIsStoredWithoutItsLineEndAndLoggedOnce) {
  first_->set_reply("/", {.body = "203.0.113.7\n"});
  second_->set_reply("/ip", {.body = "198.51.100.1"});
  auto host = make_host();
  ASSERT_TRUE(public_ip_lookup_once(host, services(), ca_file(), log_.log()));
  EXPECT_EQ(public_address(*host), "203.0.113.7");
  // The second service had a valid answer ready, so a count of zero shows that the lookup stops at
  // the first good one.
  EXPECT_EQ(second_->request_count(), 0u);
  auto lines = address_lines();
  // Fatal, because lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("red: la dirección pública de esta casa es 203.0.113.7 (los móviles emparejados la reciben "
                          "solos para poder entrar desde fuera)"),
            std::string::npos);

  // The same address later: stored text unchanged, nothing logged.
  ASSERT_TRUE(public_ip_lookup_once(host, services(), ca_file(), log_.log()));
  EXPECT_EQ(address_lines().size(), 1u);
  // Another writer changed the slot meanwhile, and the address changed: the new one is stored
  // and logged.
  set_public_address(*host, "198.51.100.200");
  first_->set_reply("/", {.body = "203.0.113.8"});
  ASSERT_TRUE(public_ip_lookup_once(host, services(), ca_file(), log_.log()));
  EXPECT_EQ(public_address(*host), "203.0.113.8");
  lines = address_lines();
  // The captured log keeps growing over the three lookups, so the first address's line is still at
  // index 0 and the new one is at 1.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("es 203.0.113.8 ("), std::string::npos);
}

TEST_F(PublicIp, BodiesThatAreNotExactlyAnAddressMoveOnToTheNextService) {
  // Nothing is picked out of a longer text or repaired: a port, brackets, a zone or a second
  // address spoils the whole body, and the octet 07 is not read as 7.
  const std::string bodies[] = {
      "your ip is 203.0.113.7", "203.0.113.7:443",          "",        "   ", "203.0.113.07", "[2001:db8::1]",
      "fe80::1%eth0",           "203.0.113.7 198.51.100.1", "\xff\xfe"};
  // The space and the CRLF around this address are trimmed, so the fallback's answer is stored as
  // 198.51.100.9.
  second_->set_reply("/ip", {.body = " 198.51.100.9\r\n"});
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    first_->set_reply("/", {.body = body});
    // A new slot for each body, or the address stored in the round before would satisfy the check.
    auto host = make_host();
    ASSERT_TRUE(public_ip_lookup_once(host, services(), ca_file(), log_.log()));
    EXPECT_EQ(public_address(*host), "198.51.100.9");
  }
  // An error status is a failure too, whatever its body.
  first_->set_reply("/", {.status = 503, .body = "203.0.113.7"});
  auto host = make_host();
  ASSERT_TRUE(public_ip_lookup_once(host, services(), ca_file(), log_.log()));
  EXPECT_EQ(public_address(*host), "198.51.100.9");
}

// Only the tab, space and line end around the address go. The text is not rewritten to the
// canonical 2001:db8::7; its capitals and its zero group stay.
TEST_F(PublicIp, AnIpv6AnswerIsStoredAsWritten) {
  first_->set_reply("/", {.body = "\t2001:DB8:0::7 \n"});
  auto host = make_host();
  ASSERT_TRUE(public_ip_lookup_once(host, services(), ca_file(), log_.log()));
  EXPECT_EQ(public_address(*host), "2001:DB8:0::7");
}

TEST_F(PublicIp, AStallingServiceIsLeftAfterFourSecondsForTheNext) {
  first_->set_reply("/", {.body = "203.0.113.7", .mute = true});
  second_->set_reply("/ip", {.body = "198.51.100.4"});
  auto host = make_host();
  ASSERT_TRUE(public_ip_lookup_once(host, services(), ca_file(), log_.log()));
  EXPECT_EQ(public_address(*host), "198.51.100.4");
  // The request did arrive, so it was the wait for a reply that was given up, not the connection,
  // and the stalled service was not asked again.
  EXPECT_EQ(first_->request_count(), 1u);
}

TEST_F(PublicIp, NothingAnsweringKeepsTheSlotAndLogsNothing) {
  auto host = make_host();
  // A value set beforehand tells a slot left alone from one that a failed lookup emptied.
  set_public_address(*host, "203.0.113.50");
  ASSERT_TRUE(public_ip_lookup_once(host, services(), ca_file(), log_.log()));  // both fakes answer 404
  EXPECT_EQ(public_address(*host), "203.0.113.50");
  EXPECT_TRUE(address_lines().empty());
}

TEST_F(PublicIp, AGoneHostIsNotLookedUpAndTheThreadEndsWithItsOwner) {
  std::weak_ptr<PublicAddress> gone;
  EXPECT_FALSE(public_ip_lookup_once(gone, services(), ca_file(), log_.log()));
  EXPECT_EQ(first_->request_count(), 0u);

  first_->set_reply("/", {.body = "203.0.113.8"});
  // Counted before the start, so the checks below compare with this baseline and not with zero.
  int before = lookup_threads();
  auto host = make_host();
  auto lookup = start_public_ip_lookup(host, {first_->base_url() + "/"}, ca_file(), log_.log());
  ASSERT_TRUE(lookup);
  // The thread stores the address in its own time, so the slot is polled.
  ASSERT_TRUE(testkit::eventually([&] { return public_address(*host) == "203.0.113.8"; }));
  // The thread now pauses for half an hour; its owner's end wakes it and waits for it.
  EXPECT_EQ(lookup_threads(), before + 1);
  lookup.reset();
  EXPECT_EQ(lookup_threads(), before);
  // Being woken by its owner's end did not make the thread look the address up again.
  EXPECT_EQ(first_->request_count(), 1u);
}

// The owner's end waits for the request under way, never for the services after it.
TEST_F(PublicIp, TheOwnersEndAsksNoFurtherService) {
  first_->set_reply("/", {.body = "203.0.113.7", .mute = true});
  second_->set_reply("/ip", {.body = "198.51.100.4"});
  auto host = make_host();
  auto lookup = start_public_ip_lookup(host, services(), ca_file(), log_.log());
  ASSERT_TRUE(lookup);
  // Waits until the thread is inside the muted request. Ended any earlier, it might not have asked
  // the first service yet, and the zero below would prove nothing about the second.
  ASSERT_TRUE(testkit::eventually([&] { return first_->request_count() == 1u; }));
  lookup.reset();
  // reset() has waited for the thread, so this count can no longer change.
  EXPECT_EQ(second_->request_count(), 0u);
  EXPECT_EQ(public_address(*host), "");
}

TEST(PublicIpServices, AGivenListReplacesTheBuiltInOne) {
  EXPECT_EQ(public_ip_services_from(nullptr), builtin_public_ip_services());
  for (const auto& url : builtin_public_ip_services()) {
    auto host_end = url.find('/', 8);
    EXPECT_TRUE(url.substr(0, host_end).ends_with(".invalid")) << url;
  }
  // Spaces separate the entries; leading, doubled and trailing ones add no empty entry.
  EXPECT_EQ(public_ip_services_from(" https://127.0.0.1:1/a  https://127.0.0.1:2/b "),
            (std::vector<std::string>{"https://127.0.0.1:1/a", "https://127.0.0.1:2/b"}));
  EXPECT_TRUE(public_ip_services_from("").empty());
}

}  // namespace
}  // namespace larkspool::stream_host
