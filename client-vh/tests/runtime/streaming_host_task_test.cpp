// The streaming host task on a real runtime: what is the bridge's in it, the phone's knock on the
// host and the page's event stream hearing who waits to be let in. The host's life itself is
// tested beside it (stream-host/tests/life/).
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/runtime/host_task_fixture.h"

#include <regex>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "client-vh/context/cells.h"
#include "stream-host/state/running/host_handle.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/manual_clock.h"

namespace larkspool::client_vh {
namespace {

namespace sh = stream_host;
using namespace std::chrono_literals;

class HostTask : public test_support::HostTaskFixture {
 protected:
  HostTask() : HostTaskFixture("host-task") {}

  void SetUp() override {
    HostTaskFixture::SetUp();
    options_.shutdown_wait = 300ms;
  }

  // The host task's log, which the host it starts writes to as well.
  bool logged(std::string_view text) const { return log_.wait_for(text); }
  bool log_has(std::string_view text) const { return log_.contains(text); }
};

// A device on the home network that asks the host anything knocks, and the bridge's server becomes
// its address. A knocker pushed aside by another knock before the bridge tried it (here nothing
// tries it) led nowhere all the same: its knocks are passed over for the quiet time, on the clock
// the host is handed, and its lines are folded.
TEST_F(HostTask, AKnockerPushedAsideBeforeItsTryIsPassedOverForAWhile) {
  auto clock = std::make_shared<testkit::ManualClock>();
  options_.clock = clock;
  const std::string own = "192.168.1.2:7575";
  context_.cells->set_current_server(own);
  run_task();
  wait_status(has("\"on\":true"));
  auto http = *options_.start.http_port;
  std::vector<testkit::GameStreamClient> knockers;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
    auto client = testkit::GameStreamClient::create(fmt::format("KNOCK{}", knockers.size()), "Extraño");
    ASSERT_TRUE(client.has_value());
    client->set_source_address(asio::ip::make_address(address));
    knockers.push_back(std::move(*client));
  }
  auto knock = [&](std::size_t who) { return knockers[who].http_get(http, "/serverinfo").has_value(); };
  auto becomes_current = [&](std::string server) {
    return testkit::eventually([&] { return context_.cells->current_server() == server; });
  };

  ASSERT_TRUE(knock(0));
  ASSERT_TRUE(becomes_current("127.0.0.2:7575"));
  ASSERT_TRUE(knock(1));
  ASSERT_TRUE(becomes_current("127.0.0.3:7575"));
  ASSERT_TRUE(knock(0));  // passed over
  // The host takes requests in order: once the next knocker is current, the one before was met.
  ASSERT_TRUE(knock(2));
  ASSERT_TRUE(becomes_current("127.0.0.4:7575"));
  log_.flush_folded();
  std::size_t followed = 0;
  for (const auto& line : log_.lines()) {
    if (line.find("puente: 127.0.0.2:7575 está llamando a la puerta del host") == std::string::npos) continue;
    std::smatch more;
    followed += std::regex_search(line, more, std::regex(R"re(\(y (\d+) más como esta en 60 s\)$)re"))
                    ? std::stoul(more[1])
                    : 1;
  }
  EXPECT_EQ(followed, 1u);

  clock->advance(std::chrono::seconds(20));
  ASSERT_TRUE(knock(0));
  EXPECT_TRUE(becomes_current("127.0.0.2:7575"));
}

// The device waiting to be let in reaches the page as a "pending" event at each change, without a
// log line; switching the host off tells the page nobody waits.
TEST_F(HostTask, TheWaitingDeviceReachesThePageAtEachChange) {
  options_.start.nvhttp.routes.admission_wait = 500ms;
  auto page = context_.events.subscribe();
  run_task();
  wait_status(has("\"on\":true"));
  auto host = running_host(*context_.host_slot);
  ASSERT_NE(host, nullptr);
  std::vector<std::string> told;
  auto until_told = [&](std::size_t count) {
    return testkit::eventually([&] {
      while (auto item = page.try_recv())
        if (auto* event = std::get_if<UiEvent>(&*item); event && std::string_view(event->name) == "pending")
          told.push_back(event->payload);
      return told.size() >= count;
    });
  };
  // A client of the program's own asks to be let in, and nobody answers it in its wait.
  auto ana = testkit::GameStreamClient::create("u1", "Ana");
  ASSERT_TRUE(ana.has_value());
  auto attempt = ana->start_pairing(*options_.start.http_port, testkit::PairMode::ConfirmationCode);
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  ASSERT_TRUE(until_told(1));
  EXPECT_EQ(told.back(), sh::pending_admission_json(host->waiting_admissions()));
  EXPECT_NE(told.back().find("\"id\":\"u1\""), std::string::npos);
  auto outcome = ana->finish_pairing(*options_.start.http_port, *attempt);
  EXPECT_EQ(outcome.status.message, std::optional<std::string>("Nobody answered in time"));
  ASSERT_TRUE(until_told(2));
  EXPECT_EQ(told.back(), "{\"waiting\":false}");
  EXPECT_FALSE(log_has("espera entrar"));
  host = nullptr;
  switch_off();
  ASSERT_TRUE(until_told(3));
  EXPECT_EQ(told.back(), "{\"waiting\":false}");
}

}  // namespace
}  // namespace larkspool::client_vh
