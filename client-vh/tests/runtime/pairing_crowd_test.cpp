// Pairing against a crowd, through the page's road, in a network namespace the test process makes
// for itself: a stranger on 64 home addresses that asks again at once cannot keep the user's client
// from being listed and paired; what the person refuses holds across the host's restarts; a plain
// /unpair is an ask the person answers.
#include "client-vh/tests/runtime/host_task_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stream-host/controls/host_controls.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/net/own_network.h"

namespace larkspool::client_vh {
namespace {

using namespace std::chrono_literals;
namespace tk = testkit;

class PairingCrowd : public test_support::HostTaskFixture {
 protected:
  PairingCrowd() : HostTaskFixture("pairing-crowd") {}

  // Before any fixture starts its threads: they, and every socket they open, live in it.
  static void SetUpTestSuite() { own_network_ = tk::own_network(); }
  void SetUp() override {
    if (!own_network_) GTEST_SKIP() << "a private network namespace needs root";
    HostTaskFixture::SetUp();
    run_task();
    wait_status(has("\"on\":true"));
  }
  void TearDown() override {
    if (own_network_) HostTaskFixture::TearDown();
  }

  std::uint16_t http() const { return *options_.start.http_port; }
  std::uint16_t https() const { return *options_.start.https_port; }
  std::shared_ptr<stream_host::HostControls> controls() { return running_host_controls(*context_.host_slot); }

  // How many attempts the PIN box lists.
  std::size_t listed() {
    auto json = cached_host_json(*context_.host_slot).value_or("");
    static const std::regex prompt(R"re("attempt":\d+,"from":")re");
    return static_cast<std::size_t>(
        std::distance(std::sregex_iterator(json.begin(), json.end(), prompt), std::sregex_iterator()));
  }

  // The attempt the PIN box lists from that address right now; 0 when none.
  std::uint64_t listed_from(const std::string& from) {
    auto json = cached_host_json(*context_.host_slot).value_or("");
    std::smatch found;
    if (!std::regex_search(json, found, std::regex(R"re("attempt":(\d+),"from":")re" + from + "\""))) return 0;
    return std::stoull(found[1]);
  }

  // Starts the host again, as a changed setting does, and waits for the new one.
  void restart_host() {
    auto before = controls();
    restart(true, true);
    ASSERT_TRUE(tk::eventually([&] {
      auto now = controls();
      return now != nullptr && now != before;
    }));
    wait_status(has("\"on\":true"));
  }

  static tk::GameStreamClient client_from(const std::string& uniqueid, const std::string& from) {
    auto client = tk::GameStreamClient::create(uniqueid, "Salón");
    EXPECT_TRUE(client.has_value());
    client->set_source_address(asio::ip::make_address(from));
    return std::move(*client);
  }

  inline static bool own_network_ = false;
};

// The stranger on 127.0.1.1..64, named as the user's client: on each address one request holds a
// place, with a new certificate and uniqueid after it ends, and another asks again the moment each
// answer comes. The user's client, on 127.0.2.1, asks once: it is listed, the person refuses
// all others at once (the crowd is back at once with new certificates, held back by its addresses),
// and the PIN typed for it pairs it.
TEST_F(PairingCrowd, AStrangerOn64HomeAddressesCannotKeepTheUsersClientFromPairing) {
  constexpr int addresses = 64;
  std::atomic<bool> stop{false};
  std::atomic<int> crowd_paired{0};
  std::atomic<int> crowd_asks{0};
  std::vector<std::future<void>> crowd;
  // The stranger's keys are small: it makes them on its own machine, not on the PC, where the
  // test's share of the processor goes to the host.
  auto member = [&](const std::string& uniqueid, const std::string& from) {
    auto client = tk::GameStreamClient::create(uniqueid, "Salón", 1024);
    if (client) client->set_source_address(asio::ip::make_address(from));
    return client;
  };
  for (int i = 1; i <= addresses; ++i) {
    auto from = fmt::format("127.0.1.{}", i);
    crowd.push_back(std::async(std::launch::async, [&, from, i] {
      auto holder = member(fmt::format("CROWD{}-0", i), from);
      for (int identities = 1; holder && !stop.load();) {
        ++crowd_asks;
        auto got = holder->start_pairing(http(), tk::PairMode::Pin, "9999");
        if (got && holder->finish_pairing(http(), *got).paired) ++crowd_paired;
        // After any end but busy, a new certificate and uniqueid, a few times (which shows the
        // address held back); then the same again at once, which costs the PC as much.
        bool busy = !got && got.error().code == core::Errc::exists;
        if (!busy && identities < 4) holder = member(fmt::format("CROWD{}-{}", i, identities++), from);
      }
    }));
    crowd.push_back(std::async(std::launch::async, [&, from, i] {
      auto knocker = member(fmt::format("KNOCK{}", i), from);
      while (knocker && !stop.load()) {
        ++crowd_asks;
        auto got = knocker->start_pairing(http(), tk::PairMode::Pin, "9999");
        if (got && knocker->finish_pairing(http(), *got).paired) ++crowd_paired;
      }
    }));
  }
  // However the case ends, the crowd stops: every attempt still waiting is refused until its
  // requests are done.
  struct Ending {
    std::function<void()> run;
    ~Ending() { run(); }
  } ending{[&] {
    stop = true;
    for (auto& member : crowd) {
      while (member.wait_for(50ms) != std::future_status::ready) {
        if (auto host = controls()) host->refuse_pins_except(0);
      }
    }
  }};
  ASSERT_TRUE(tk::eventually([&] { return listed() >= addresses; }));

  const std::string user_from = "127.0.2.1";
  auto user = client_from("USER", user_from);
  auto asked_at = std::chrono::steady_clock::now();
  auto asking = std::async(std::launch::async, [&] { return user.start_pairing(http(), tk::PairMode::Pin, "4821"); });
  auto shown = wait_pin_prompt("Salón", user_from);
  ASSERT_NE(shown, 0u);
  auto listed_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked_at).count();
  std::printf("figure: the user's attempt was listed %.2f s after it asked, beside %zu others\n", listed_after,
              listed() - 1);
  RecordProperty("listed_after_s", fmt::format("{:.2f}", listed_after));

  EXPECT_EQ(host_pin_refuse_others(*context_.host_slot, shown, log_.log()), static_cast<std::size_t>(addresses));
  EXPECT_TRUE(log_.wait_for("se rechazan desde la interfaz, de una vez, los otros 64 emparejados"));
  auto asks_then = crowd_asks.load();
  // The crowd asks again from every address; none of it is listed again.
  ASSERT_TRUE(tk::eventually([&] { return crowd_asks.load() >= asks_then + 2 * addresses; }));
  auto json = wait_status([&](const std::string&) { return listed() == 1; });
  EXPECT_NE(json.find(fmt::format("\"attempt\":{},\"from\":\"{}\"", shown, user_from)), std::string::npos) << json;

  ASSERT_TRUE(host_pin_submit(*context_.host_slot, shown, "4821"));
  auto got = asking.get();
  ASSERT_TRUE(got.has_value()) << got.error().detail;  // its first and only attempt
  auto outcome = user.finish_pairing(http(), *got);
  EXPECT_TRUE(outcome.paired) << outcome.stage << " " << outcome.status.code;
  EXPECT_TRUE(user.https_get(https(), "/applist").has_value());
  ending.run();
  ending.run = [] {};
  EXPECT_EQ(crowd_paired.load(), 0);
}

// A refusal outlives the host it was said to: after a restart the refused certificate is refused
// from another address, and its address stays held back; a new client elsewhere is asked about.
TEST_F(PairingCrowd, ARefusedCertificateIsRefusedAgainAfterAHostRestart) {
  auto stranger = client_from("STRANGER", "127.0.3.1");
  auto asking = std::async(std::launch::async, [&] { return stranger.start_pairing(http(), tk::PairMode::Pin, "1"); });
  auto shown = wait_pin_prompt("Salón", "127.0.3.1");
  ASSERT_NE(shown, 0u);
  ASSERT_TRUE(host_pin_refuse(*context_.host_slot, shown, log_.log()));
  auto refused = asking.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().detail.find("403"), std::string::npos) << refused.error().detail;

  restart_host();
  struct Again {
    const char* what;
    bool same_certificate;
    const char* from;
    bool refused;
  };
  const Again rows[] = {
      {"its certificate from another address", true, "127.0.3.2", true},
      {"a new certificate from its address", false, "127.0.3.1", true},
      {"a new certificate elsewhere", false, "127.0.3.3", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fresh = client_from("FRESH", row.from);
    auto& asker = row.same_certificate ? stranger : fresh;
    asker.set_source_address(asio::ip::make_address(row.from));
    auto again = std::async(std::launch::async, [&] { return asker.start_pairing(http(), tk::PairMode::Pin, "1"); });
    if (row.refused) {
      // Answered at once; a PIN box that asks about it again is the fault (refused, to end it).
      ASSERT_TRUE(
          tk::eventually([&] { return again.wait_for(0s) == std::future_status::ready || listed_from(row.from); }));
      if (auto asked = listed_from(row.from)) {
        ADD_FAILURE() << "the PIN box asks about it again";
        host_pin_refuse(*context_.host_slot, asked, log_.log());
        EXPECT_FALSE(again.get().has_value());
        continue;
      }
      auto answer = again.get();
      ASSERT_FALSE(answer.has_value());
      EXPECT_NE(answer.error().detail.find("403 The person at the PC refused this pairing"), std::string::npos)
          << answer.error().detail;
      EXPECT_EQ(listed(), 0u);
      continue;
    }
    auto listed_now = wait_pin_prompt("Salón", row.from);
    ASSERT_NE(listed_now, 0u);
    ASSERT_TRUE(host_pin_refuse(*context_.host_slot, listed_now, log_.log()));
    EXPECT_FALSE(again.get().has_value());
  }
}

// A plain /unpair (no certificate) naming a paired client removes nothing: the page asks the person
// ("«name» (address) asked to be forgotten") and the log says it. Keep drops the ask; the ask
// outlives a restart of the host; Forget removes the client and its ask. An /unpair naming nobody
// paired asks nothing.
TEST_F(PairingCrowd, APlainUnpairIsAnAskThePersonAnswers) {
  auto salon = client_from("SALON1", "127.0.4.1");
  auto asking = std::async(std::launch::async, [&] { return salon.start_pairing(http(), tk::PairMode::Pin, "4821"); });
  auto shown = wait_pin_prompt("Salón", "127.0.4.1");
  ASSERT_NE(shown, 0u);
  ASSERT_TRUE(host_pin_submit(*context_.host_slot, shown, "4821"));
  auto got = asking.get();
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  ASSERT_TRUE(salon.finish_pairing(http(), *got).paired);
  wait_status(has("\"clients\":1,"));

  auto unpair_from = [&](const char* uniqueid, const char* from) {
    auto asker = client_from("ANY", from);
    auto reply = asker.http_get(http(), fmt::format("/unpair?uniqueid={}", uniqueid));
    ASSERT_TRUE(reply.has_value()) << reply.error().detail;
    auto status = tk::xml_root_status(reply->body);
    ASSERT_TRUE(status.has_value()) << reply->body;
    EXPECT_EQ(status->code, 401);
  };
  unpair_from("NOBODY", "127.0.4.9");
  unpair_from("SALON1", "127.0.4.9");
  auto ask = fmt::format(R"("forget":[{{"id":"SALON1","name":"Salón","from":"127.0.4.9","since":)");
  ASSERT_NE(wait_status(has(ask)).find(ask), std::string::npos);
  EXPECT_TRUE(
      log_.wait_for("host de streaming: «Salón» (127.0.4.9) pidió que se le olvide sin mostrar su certificado"));
  EXPECT_TRUE(salon.https_get(https(), "/applist").has_value());  // still paired
  EXPECT_EQ(controls()->paired_clients().size(), 1u);

  EXPECT_TRUE(controls()->keep_client("SALON1"));
  context_.host_slot->restart.notify_one();  // as the page's route wakes the task
  wait_status([](const std::string& json) { return json.find("\"forget\":") == std::string::npos; });
  EXPECT_TRUE(salon.https_get(https(), "/applist").has_value());

  unpair_from("SALON1", "127.0.4.10");
  wait_status(has("\"from\":\"127.0.4.10\""));
  restart_host();
  wait_status(has(R"("forget":[{"id":"SALON1","name":"Salón","from":"127.0.4.10")"));
  EXPECT_TRUE(controls()->forget_client("SALON1"));
  context_.host_slot->restart.notify_one();
  wait_status([](const std::string& json) {
    return json.find("\"clients\":0,") != std::string::npos && json.find("\"forget\":") == std::string::npos;
  });
  EXPECT_FALSE(salon.https_get(https(), "/applist").has_value());
}

}  // namespace
}  // namespace larkspool::client_vh
