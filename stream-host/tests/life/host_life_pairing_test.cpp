// The host's life on a real runtime: PIN pairing through the page's road, a stranger that keeps
// asking, a wrong PIN, a client that hangs up, and a flood of requests in the log.
#include "stream-host/tests/life/host_life_fixture.h"

#include <atomic>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"

namespace larkspool::stream_host::testing {
namespace {

namespace contract = stream_contract;
using namespace std::chrono_literals;

TEST_F(HostLife, PairsThroughThePinRoadAndShowsItsStatus) {
  run_life();
  auto address = fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port);
  auto json = wait_status(has(address));
  EXPECT_TRUE(json.starts_with("{\"on\":true,")) << json;
  EXPECT_TRUE(logged("host de streaming: escuchando en 127.0.0.1:"));  // logged just after the status
  // The host the task started writes where the task does.
  EXPECT_TRUE(log_has("host de streaming: mi identidad es "));

  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto http = *options_.start.http_port;
  auto started = std::async(std::launch::async,
                            [&] { return client->start_pairing(http, testkit::PairMode::Pin, "4821"); });
  auto shown = wait_pin_prompt("Salón");
  ASSERT_NE(shown, 0u);
  json = wait_status(has("\"pairing\":[{\"id\":\"0123456789ABCDEF\",\"device\":\"Salón\",\"attempt\":"));
  EXPECT_NE(json.find(fmt::format("\"attempt\":{},\"from\":\"127.0.0.1\",\"since\":", shown)), std::string::npos)
      << json;
  // The page types the PIN into the parked request it showed.
  ASSERT_TRUE(host_pin_submit(*slot_, shown, "4821"));
  EXPECT_FALSE(host_pin_submit(*slot_, shown, "4821"));  // nothing waits any more
  auto attempt = started.get();
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  auto outcome = client->finish_pairing(http, *attempt);
  EXPECT_TRUE(outcome.paired) << outcome.stage << " " << outcome.status.code;
  // Every request refreshes the status: one paired client, the PIN prompt gone.
  json = wait_status(has("\"clients\":1,\"pairing\":null"));
  auto applist = client->https_get(*options_.start.https_port, "/applist");
  ASSERT_TRUE(applist.has_value());
  EXPECT_NE(applist->body.find("<AppTitle>Desktop</AppTitle>"), std::string::npos);
  EXPECT_TRUE(logged("host de streaming: HTTPS /applist → 200 [127.0.0.1:"));
  EXPECT_TRUE(log_has("host de streaming: HTTP /pair → 200 [127.0.0.1:"));
}

// A stranger that takes a new address and a new certificate after every refusal, and asks again
// 50 ms after each answer, holds one place at a time and never the user's: the user's client asks
// once, its attempt stays listed through every refusal, and it pairs with the PIN the person types
// for it. A PIN typed for the stranger's attempt reaches the stranger alone: its own PIN differs,
// so nobody pairs, and the user's attempt still waits.
TEST_F(HostLife, AStrangerChangingAddressAndCertificateNeverKeepsTheUsersClientOut) {
  run_life();
  wait_status(has("\"on\":true"));
  auto http = *options_.start.http_port;
  struct Row {
    int refusals;                   // the stranger's attempts the person refuses first
    bool typed_first_for_stranger;  // then the user's PIN typed into the stranger's attempt
  };
  const Row rows[] = {{3, false}, {1, true}};
  int host_octet = 10;
  int row_n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(
        fmt::format("{} refusals{}", row.refusals, row.typed_first_for_stranger ? ", PIN typed for the stranger" : ""));
    const std::string user_from = fmt::format("127.0.{}.1", ++row_n);
    std::atomic<bool> stop{false};
    std::atomic<int> stranger_paired{0};
    std::atomic<int> stranger_busy{0};
    std::mutex addresses_mutex;
    std::vector<std::string> stranger_addresses;
    auto user = testkit::GameStreamClient::create(fmt::format("USER{}", row_n), "Salón");
    ASSERT_TRUE(user.has_value());
    user->set_source_address(asio::ip::make_address(user_from));
    auto stranger = std::async(std::launch::async, [&] {
      for (int i = 0; !stop.load(); ++i) {
        auto address = fmt::format("127.0.0.{}", host_octet + i);
        {
          std::lock_guard lock(addresses_mutex);
          stranger_addresses.push_back(address);
        }
        auto client = testkit::GameStreamClient::create(fmt::format("STRANGER{}", i), "Salón");
        if (!client) return;
        client->set_source_address(asio::ip::make_address(address));
        auto got = client->start_pairing(http, testkit::PairMode::Pin, "9999");
        if (got) {
          if (client->finish_pairing(http, *got).paired) ++stranger_paired;
        } else if (got.error().detail.find("409") != std::string::npos) {
          ++stranger_busy;
        }
        std::this_thread::sleep_for(50ms);
      }
    });
    std::future<core::Result<testkit::PairingAttempt>> user_asking;
    // However the row ends, the stranger stops: each attempt still listed is refused until its
    // thread (and the user's request) is done, so a failed check fails the row instead of hanging.
    auto end_stranger = [&] {
      stop = true;
      auto done = [](auto& f) { return !f.valid() || f.wait_for(100ms) == std::future_status::ready; };
      while (!done(stranger) || !done(user_asking)) {
        auto status = cached_host_json(*slot_).value_or("");
        std::smatch found;
        if (std::regex_search(status, found, std::regex(R"re("attempt":(\d+),"from":")re")))
          host_pin_refuse(*slot_, std::stoull(found[1]), log_.log());
      }
    };
    struct Ending {
      std::function<void()> run;
      ~Ending() { run(); }
    } ending{end_stranger};
    auto stranger_at = [&](std::size_t i) {
      testkit::eventually([&] {
        std::lock_guard lock(addresses_mutex);
        return stranger_addresses.size() > i;
      });
      std::lock_guard lock(addresses_mutex);
      return stranger_addresses.at(i);
    };

    std::size_t next = 0;
    auto first_stranger = wait_pin_prompt("Salón", stranger_at(next));
    ASSERT_NE(first_stranger, 0u);
    user_asking = std::async(std::launch::async,
                             [&] { return user->start_pairing(http, testkit::PairMode::Pin, "4821"); });
    auto user_attempt = wait_pin_prompt("Salón", user_from);
    ASSERT_NE(user_attempt, 0u);

    auto shown = first_stranger;
    for (int r = 0; r < row.refusals; ++r) {
      EXPECT_TRUE(host_pin_refuse(*slot_, shown, log_.log()));
      // The stranger is back at once from another address with another certificate; the user's
      // attempt is still listed under its own number.
      shown = wait_pin_prompt("Salón", stranger_at(++next));
      ASSERT_NE(shown, 0u);
      EXPECT_EQ(wait_pin_prompt("Salón", user_from), user_attempt);
    }
    if (row.typed_first_for_stranger) {
      ASSERT_TRUE(host_pin_submit(*slot_, shown, "4821"));
      // Its PIN was 9999: the last step says so, and the window and the log say it too.
      wait_status(
          has(fmt::format("\"pairing_end\":{{\"attempt\":{},\"device\":\"Salón\",\"from\":\"{}\",\"paired\":false",
                          shown, stranger_at(next))));
      EXPECT_TRUE(logged("no coincide con el del cliente"));
      EXPECT_EQ(wait_pin_prompt("Salón", user_from), user_attempt);
    }
    ASSERT_TRUE(host_pin_submit(*slot_, user_attempt, "4821"));
    auto got = user_asking.get();
    ASSERT_TRUE(got.has_value()) << got.error().detail;  // its first and only attempt
    auto outcome = user->finish_pairing(http, *got);
    EXPECT_TRUE(outcome.paired) << outcome.stage << " " << outcome.status.code;
    wait_status(has(fmt::format("\"pairing_end\":{{\"attempt\":{},\"device\":\"Salón\",\"from\":\"{}\",\"paired\":true",
                                user_attempt, user_from)));
    end_stranger();
    stranger.get();
    EXPECT_EQ(stranger_paired.load(), 0);
    EXPECT_TRUE(user->https_get(*options_.start.https_port, "/applist").has_value());
    {
      std::lock_guard lock(addresses_mutex);
      host_octet += static_cast<int>(stranger_addresses.size()) + 1;
    }
  }
}

// A PIN typed that does not match the client's: the window hears which attempt ended and how, the
// log says it, and the attempt has left the box.
TEST_F(HostLife, AWrongPinIsSaidInTheStatusAndTheLog) {
  run_life();
  wait_status(has("\"on\":true"));
  auto http = *options_.start.http_port;
  auto client = testkit::GameStreamClient::create("WRONG", "Tele");
  ASSERT_TRUE(client.has_value());
  auto started = std::async(std::launch::async,
                            [&] { return client->start_pairing(http, testkit::PairMode::Pin, "4321"); });
  auto shown = wait_pin_prompt("Tele");
  ASSERT_NE(shown, 0u);
  ASSERT_TRUE(host_pin_submit(*slot_, shown, "1111"));
  auto attempt = started.get();
  ASSERT_TRUE(attempt.has_value());
  auto outcome = client->finish_pairing(http, *attempt);
  EXPECT_FALSE(outcome.paired);
  auto json = wait_status(has(fmt::format(
      "\"pairing_end\":{{\"attempt\":{},\"device\":\"Tele\",\"from\":\"127.0.0.1\",\"paired\":false,", shown)));
  EXPECT_NE(json.find("\"pairing\":null"), std::string::npos) << json;
  EXPECT_TRUE(logged("host de streaming: el PIN escrito para «Tele» (127.0.0.1) no coincide con el del cliente"));
}

// A waiting attempt whose client hangs up leaves the PIN box at once, and a PIN typed for it
// afterwards reaches nobody.
TEST_F(HostLife, AnAttemptWhoseClientHungUpLeavesThePinBox) {
  run_life();
  wait_status(has("\"on\":true"));
  auto quitter = testkit::GameStreamClient::create("QUITTER", "Salón");
  ASSERT_TRUE(quitter.has_value());
  auto open = quitter->send_getservercert(*options_.start.http_port);
  ASSERT_TRUE(open.has_value()) << open.error().detail;
  auto shown = wait_pin_prompt("Salón");
  ASSERT_NE(shown, 0u);
  open->hang_up();
  wait_status(has("\"pairing\":null"));
  EXPECT_FALSE(host_pin_submit(*slot_, shown, "4821"));
}

// A peer that floods the host with requests costs the log one line and a count, and leaves every
// line of the others in place: the paired client's, line by line, and another peer's first.
TEST_F(HostLife, AFloodOfRequestsIsOneLineAndACountAndLeavesTheOthersLines) {
  run_life();
  wait_status(has("\"on\":true"));
  auto http = *options_.start.http_port;
  auto https = *options_.start.https_port;
  auto own = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  auto flooder = testkit::GameStreamClient::create("FLOOD", "Salón");
  auto other = testkit::GameStreamClient::create("OTHER", "Cocina");
  ASSERT_TRUE(own.has_value() && flooder.has_value() && other.has_value());
  flooder->set_source_address(asio::ip::make_address("127.0.0.2"));
  other->set_source_address(asio::ip::make_address("127.0.0.3"));
  auto started = std::async(std::launch::async,
                            [&] { return own->start_pairing(http, testkit::PairMode::Pin, "4821"); });
  ASSERT_TRUE(host_pin_submit(*slot_, wait_pin_prompt("Salón"), "4821"));
  auto attempt = started.get();
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  ASSERT_TRUE(own->finish_pairing(http, *attempt).paired);

  constexpr int flood = 300;
  for (int i = 0; i < flood; ++i) {
    ASSERT_TRUE(flooder->http_get(http, fmt::format("/nothing{}", i)));
    if (i % 100 == 50) {
      ASSERT_TRUE(own->https_get(https, "/applist"));
      ASSERT_TRUE(other->http_get(http, "/serverinfo"));
    }
  }
  // The host's lines come in order: once the last of the paired client's is there, all are.
  ASSERT_TRUE(own->https_get(https, "/serverinfo"));
  ASSERT_TRUE(logged("host de streaming: HTTPS /serverinfo → 200 [127.0.0.1:"));
  log_.flush_folded();
  std::size_t flood_written = 0, flood_counted = 0, own_lines = 0, other_lines = 0;
  for (const auto& line : log_.lines()) {
    if (line.find("HTTP /nothing") != std::string::npos) {
      EXPECT_NE(line.find("[127.0.0.2:"), std::string::npos) << line;
      std::smatch more;
      if (std::regex_search(line, more, std::regex(R"re(\(y (\d+) más como esta en 60 s\)$)re")))
        flood_counted += std::stoul(more[1]);
      else
        ++flood_written;
    }
    own_lines += line.find("HTTPS /applist → 200 [127.0.0.1:") != std::string::npos;
    other_lines += line.find("HTTP /serverinfo → 200 [127.0.0.3:") != std::string::npos;
  }
  // Written once a minute, the rest counted; a second window only if the flood took over a minute.
  EXPECT_GE(flood_written, 1u);
  EXPECT_LE(flood_written, 2u);
  EXPECT_EQ(flood_written + flood_counted, static_cast<std::size_t>(flood));
  EXPECT_EQ(own_lines, 3u);
  EXPECT_GE(other_lines, 1u);
}

}  // namespace
}  // namespace larkspool::stream_host::testing
