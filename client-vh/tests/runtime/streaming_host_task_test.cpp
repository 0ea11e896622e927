// The streaming host task on a real runtime: start, status, PIN pairing through the page's road,
// session events, stop and restart, and a failed start.
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/runtime/host_task_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "client-vh/context/cells.h"
#include "stream-host/state/apps/app_store.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/running/host_handle.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/manual_clock.h"
#include "testkit/net/https_fake.h"
#include "testkit/net/socket_queues.h"

namespace larkspool::client_vh {
namespace {

namespace sh = stream_host;
namespace contract = stream_contract;
using namespace std::chrono_literals;

bool port_is_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::any(), port), ec);
  return !ec;
}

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

TEST_F(HostTask, PairsThroughThePinRoadAndShowsItsStatus) {
  run_task();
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
  ASSERT_TRUE(host_pin_submit(*context_.host_slot, shown, "4821"));
  EXPECT_FALSE(host_pin_submit(*context_.host_slot, shown, "4821"));  // nothing waits any more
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
TEST_F(HostTask, AStrangerChangingAddressAndCertificateNeverKeepsTheUsersClientOut) {
  run_task();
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
        auto status = cached_host_json(*context_.host_slot).value_or("");
        std::smatch found;
        if (std::regex_search(status, found, std::regex(R"re("attempt":(\d+),"from":")re")))
          host_pin_refuse(*context_.host_slot, std::stoull(found[1]), log_.log());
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
      EXPECT_TRUE(host_pin_refuse(*context_.host_slot, shown, log_.log()));
      // The stranger is back at once from another address with another certificate; the user's
      // attempt is still listed under its own number.
      shown = wait_pin_prompt("Salón", stranger_at(++next));
      ASSERT_NE(shown, 0u);
      EXPECT_EQ(wait_pin_prompt("Salón", user_from), user_attempt);
    }
    if (row.typed_first_for_stranger) {
      ASSERT_TRUE(host_pin_submit(*context_.host_slot, shown, "4821"));
      // Its PIN was 9999: the last step says so, and the window and the log say it too.
      wait_status(
          has(fmt::format("\"pairing_end\":{{\"attempt\":{},\"device\":\"Salón\",\"from\":\"{}\",\"paired\":false",
                          shown, stranger_at(next))));
      EXPECT_TRUE(logged("no coincide con el del cliente"));
      EXPECT_EQ(wait_pin_prompt("Salón", user_from), user_attempt);
    }
    ASSERT_TRUE(host_pin_submit(*context_.host_slot, user_attempt, "4821"));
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
TEST_F(HostTask, AWrongPinIsSaidInTheStatusAndTheLog) {
  run_task();
  wait_status(has("\"on\":true"));
  auto http = *options_.start.http_port;
  auto client = testkit::GameStreamClient::create("WRONG", "Tele");
  ASSERT_TRUE(client.has_value());
  auto started = std::async(std::launch::async,
                            [&] { return client->start_pairing(http, testkit::PairMode::Pin, "4321"); });
  auto shown = wait_pin_prompt("Tele");
  ASSERT_NE(shown, 0u);
  ASSERT_TRUE(host_pin_submit(*context_.host_slot, shown, "1111"));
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
TEST_F(HostTask, AnAttemptWhoseClientHungUpLeavesThePinBox) {
  run_task();
  wait_status(has("\"on\":true"));
  auto quitter = testkit::GameStreamClient::create("QUITTER", "Salón");
  ASSERT_TRUE(quitter.has_value());
  auto open = quitter->send_getservercert(*options_.start.http_port);
  ASSERT_TRUE(open.has_value()) << open.error().detail;
  auto shown = wait_pin_prompt("Salón");
  ASSERT_NE(shown, 0u);
  open->hang_up();
  wait_status(has("\"pairing\":null"));
  EXPECT_FALSE(host_pin_submit(*context_.host_slot, shown, "4821"));
}

// A peer that floods the host with requests costs the log one line and a count, and leaves every
// line of the others in place: the paired client's, line by line, and another peer's first.
TEST_F(HostTask, AFloodOfRequestsIsOneLineAndACountAndLeavesTheOthersLines) {
  run_task();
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
  ASSERT_TRUE(host_pin_submit(*context_.host_slot, wait_pin_prompt("Salón"), "4821"));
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

// With the host_name setting empty and no COMPUTERNAME (Linux sets none), clients and the page
// see the host name the kernel holds.
TEST_F(HostTask, AnEmptyHostNameSettingShowsTheMachinesName) {
  std::string host;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), host);
  ASSERT_FALSE(host.empty());
  options_.start.computer_name.reset();
  run_task();
  auto json = wait_status(has("\"on\":true"));
  EXPECT_NE(json.find(fmt::format("\"hostname\":\"{}\"", host)), std::string::npos) << json;
  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto info = client->http_get(*options_.start.http_port, "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_NE(info->body.find("<hostname>" + host + "</hostname>"), std::string::npos) << info->body;
}

TEST_F(HostTask, SessionEventsShapeTheStatus) {
  std::promise<contract::HostEventSender> events;
  own_sessions_ = [&events](sh::SessionRuntimeArgs args) -> asio::awaitable<void> {
    events.set_value(args.host_events);
    while (auto command = co_await args.commands.recv()) {
      if (std::holds_alternative<sh::SessionCommand::Shutdown>(command->value)) co_return;
    }
  };
  auto started = events.get_future();
  run_task();
  ASSERT_TRUE(testkit::eventually_ready(started));
  auto sender = started.get();
  wait_status(has("\"on\":true"));

  sender.send(contract::HostEvent{contract::HostEvent::Announced{contract::VideoCodec::Hevc, 1280, 720, 60, 20000, 2}});
  auto json = wait_status(has("\"phase\":\"announced\""));
  EXPECT_NE(json.find("\"session\":{\"client\":\"\",\"phase\":\"announced\",\"width\":1280,\"height\":720,\"fps\":60,"
                      "\"codec\":\"HEVC\",\"bitrate_kbps\":20000,\"control\":false,\"since\":0"),
            std::string::npos)
      << json;
  sender.send(contract::HostEvent{contract::HostEvent::Launched{"Móvil \"1\""}});
  sender.send(contract::HostEvent{contract::HostEvent::FirstFrame{std::chrono::milliseconds(1234)}});
  json = wait_status(has("\"first_frame_ms\":1234"));
  EXPECT_NE(json.find("\"client\":\"Móvil \\\"1\\\"\",\"phase\":\"streaming\""), std::string::npos) << json;
  sender.send(contract::HostEvent{contract::notice("capture.error.accessLost", "x")});
  wait_status(
      has("\"error\":{\"key\":\"capture.error.accessLost\",\"detail\":\"se perdió el acceso a la pantalla: x\"}"));
  // A layer that said its failure in words already sends them as they are; the key stays on the page.
  sender.send(
      contract::HostEvent{contract::HostEvent::Notice{"encode.error.backend", "el codificador de vídeo falló (3)"}});
  wait_status(has("\"error\":{\"key\":\"encode.error.backend\",\"detail\":\"el codificador de vídeo falló (3)\"}"));
  // The application the session followed ends it: how, and its last lines, stay said after the end.
  sender.send(contract::HostEvent{contract::HostEvent::AppEnded{6, "Juego «2»", 3, {"falta: partida.sav", "adiós"}}});
  sender.send(contract::HostEvent{contract::HostEvent::Ended{contract::EndReason::AppExited}});
  sender.send(contract::HostEvent{contract::HostEvent::Stats{1, 2, 3, 4, 5, 6, 7}});
  sender.send(contract::HostEvent{contract::HostEvent::Log{"fin"}});
  ASSERT_TRUE(logged("host de streaming: fin"));  // sent last: the end before it has been applied
  json = cached_host_json(*context_.host_slot).value_or("");
  EXPECT_NE(json.find("\"session\":null"), std::string::npos) << json;
  EXPECT_NE(json.find(",\"app_end\":{\"title\":\"Juego «2»\",\"exit_status\":3,\"at\":"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(",\"lines\":[\"falta: partida.sav\",\"adiós\"]}}")) << json;
  EXPECT_TRUE(
      log_has("host de streaming: la aplicación «Juego «2»» terminó con el código de salida 3, y la sesión "
              "termina con ella; lo último que escribió: «falta: partida.sav» «adiós»"));
  EXPECT_TRUE(log_has("host de streaming: sesión terminada (AppExited)"));
  // The next launch starts with nothing said of the last one.
  sender.send(contract::HostEvent{contract::HostEvent::Launched{"Móvil"}});
  json = wait_status(has("\"phase\":\"launched\""));
  EXPECT_EQ(json.find("app_end"), std::string::npos) << json;
  sender.send(contract::HostEvent{contract::HostEvent::Ended{contract::EndReason::Cancelled}});
  wait_status(has("\"session\":null"));
  EXPECT_TRUE(logged("host de streaming: sesión terminada (Cancelled)"));
  EXPECT_TRUE(log_has("host de streaming: primer fotograma a los 1234 ms"));
  // The log says it in words; the page's key stays on the page.
  EXPECT_TRUE(log_has("host de streaming: se perdió el acceso a la pantalla: x"));
  EXPECT_TRUE(log_has("host de streaming: el codificador de vídeo falló (3)"));
  EXPECT_FALSE(log_has("capture.error.accessLost"));
  EXPECT_FALSE(log_has("encode.error.backend"));
}

// On a Wayland desktop every session's panel says why its picture and control reach only
// XWayland, whatever its display preparation noted; on X the display's own note stands.
class HostTaskDesktop : public HostTask, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(WaylandOrX, HostTaskDesktop, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Wayland" : "X"; });

TEST_P(HostTaskDesktop, ASessionsNoteSaysWhatTheDesktopLacks) {
  const bool wayland = GetParam();
  std::promise<contract::HostEventSender> events;
  options_.wayland_session = wayland;
  own_sessions_ = [&events](sh::SessionRuntimeArgs args) -> asio::awaitable<void> {
    events.set_value(args.host_events);
    while (auto command = co_await args.commands.recv()) {
      if (std::holds_alternative<sh::SessionCommand::Shutdown>(command->value)) co_return;
    }
  };
  auto started = events.get_future();
  run_task();
  ASSERT_TRUE(testkit::eventually_ready(started));
  auto sender = started.get();
  auto idle = wait_status(has("\"on\":true"));
  EXPECT_NE(idle.find("\"session\":null"), std::string::npos) << idle;  // no session, no note
  // The host itself runs all the same: a client finds it.
  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto info = client->http_get(*options_.start.http_port, "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_NE(info->body.find("<hostname>"), std::string::npos) << info->body;
  sender.send(contract::HostEvent{contract::HostEvent::Launched{"Móvil"}});
  sender.send(contract::HostEvent{contract::HostEvent::DisplayNotice{"host.live.why.noFreeXOutput"}});
  sender.send(contract::HostEvent{contract::HostEvent::FirstFrame{std::chrono::milliseconds(5)}});
  auto json = wait_status(has("\"first_frame_ms\":5"));
  EXPECT_NE(json.find(wayland ? "\"display_note\":\"host.live.why.waylandSession\""
                              : "\"display_note\":\"host.live.why.noFreeXOutput\""),
            std::string::npos)
      << json;
}

TEST_F(HostTask, ANewPublicAddressReachesThePageWithoutALogLineOfItsOwn) {
  // The echo service the host asks for the address the internet sees.
  auto echo = testkit::HttpsFake::start(home_ / "echo");
  ASSERT_TRUE(echo.has_value());
  (*echo)->set_reply("/", {.body = "203.0.113.9\n"});
  options_.start.https_ca_file = (*echo)->ca_file().string();
  options_.start.public_ip_services = {(*echo)->base_url() + "/"};
  run_task();
  auto json = wait_status(has("\"public\":\"203.0.113.9\""));
  // After the members every reader knows; only the client addresses may follow it.
  EXPECT_NE(json.find(",\"error\":null,\"pairing_end\":null,\"public\":\"203.0.113.9\""), std::string::npos) << json;
  // The lookup says it once; the host task adds no line of its own.
  EXPECT_FALSE(log_has("host de streaming: dirección pública"));
}

// A launch refused because its program cannot start shows where the streaming state is shown, as
// a launch that failed later would, and in the log.
TEST_F(HostTask, ALaunchRefusedForItsProgramShowsInTheStatus) {
  // An entry for a program the host's PATH (an empty folder) does not hold, as a hand edit of
  // apps.json leaves it.
  auto path = home_ / "empty-path";
  std::filesystem::create_directories(path);
  options_.start.search_path = path.string();
  auto folder = sh::host_state_dir(context_.places.data);
  std::filesystem::create_directories(folder);
  sh::Stored apps{.next_id = 3};
  apps.apps.push_back(sh::AppEntry{.id = 2, .title = "Navegador", .target = "firefox"});
  {
    std::ofstream file(folder / "apps.json", std::ios::binary);
    file << sh::apps_json_text(apps);
  }
  run_task();
  wait_status(has("\"on\":true"));
  // A paired client asks for it.
  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto http = *options_.start.http_port;
  auto asking = std::async(std::launch::async,
                           [&] { return client->start_pairing(http, testkit::PairMode::Pin, "4821"); });
  auto shown = wait_pin_prompt("Salón");
  ASSERT_NE(shown, 0u);
  ASSERT_TRUE(host_pin_submit(*context_.host_slot, shown, "4821"));
  auto attempt = asking.get();
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  ASSERT_TRUE(client->finish_pairing(http, *attempt).paired);
  auto launched = client->https_get(*options_.start.https_port,
                                    fmt::format("/launch?uniqueid=0123456789ABCDEF&rikey={}&rikeyid=1&appid=2&"
                                                "mode=1280x720x60",
                                                std::string(32, 'A')));
  ASSERT_TRUE(launched.has_value()) << launched.error().detail;
  auto json = wait_status(has("\"error\":{"));
  EXPECT_NE(json.find("\"error\":{\"key\":\"host.apps.error.spawn\",\"detail\":\"launch 'Navegador': «firefox» no "
                      "es ningún programa del PATH\""),
            std::string::npos)
      << json;
  EXPECT_TRUE(log_has("host de streaming: no se lanza «Navegador»: «firefox» no es ningún programa del PATH"));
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

TEST_F(HostTask, SwitchingOffFreesBothPortsAndOnStartsAgain) {
  run_task();
  wait_status(has("\"on\":true"));
  auto host = running_host(*context_.host_slot);
  ASSERT_NE(host, nullptr);
  host = nullptr;

  restart(false, false);
  auto json = wait_status(has("\"on\":false"));
  EXPECT_EQ(json,
            "{\"on\":false,\"address\":\"\",\"hostname\":\"\",\"clients\":0,\"pairing\":null,\"session\":null,"
            "\"error\":null,\"pairing_end\":null,\"public\":\"\"}");
  EXPECT_TRUE(logged("host de streaming: parado"));
  EXPECT_EQ(running_host(*context_.host_slot), nullptr);
  EXPECT_TRUE(port_is_free(*options_.start.http_port));
  EXPECT_TRUE(port_is_free(*options_.start.https_port));

  restart(true, false);
  wait_status(has("\"on\":true"));
  EXPECT_FALSE(port_is_free(*options_.start.http_port));
}

TEST_F(HostTask, ARuntimeThatIgnoresShutdownIsCutAfterItsWait) {
  own_sessions_ = [](sh::SessionRuntimeArgs args) -> asio::awaitable<void> {
    while (auto command = co_await args.commands.recv()) {
    }
  };
  run_task();
  wait_status(has("\"on\":true"));
  std::weak_ptr first = running_host(*context_.host_slot);
  restart(true, true);  // a "host_" setting changed: stop and start again
  EXPECT_TRUE(logged("host de streaming: la sesión anterior no terminó a tiempo; se corta para liberar sus puertos"));
  EXPECT_TRUE(logged("host de streaming: parado"));
  ASSERT_TRUE(testkit::eventually([&] {
    auto now = running_host(*context_.host_slot);
    return now != nullptr && now != first.lock();
  })) << "the host did not start again";
  wait_status(has("\"on\":true"));
  EXPECT_FALSE(context_.host_slot->restart_requested.load());
}

// A program started the way the web engine starts its helpers (fork and exec, nothing closed):
// it inherits every descriptor not marked close-on-exec.
class InheritingChild {
 public:
  InheritingChild() {
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "600";
    char* argv[] = {sleep_path, seconds, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, sleep_path, nullptr, nullptr, argv, environ), 0);
  }
  ~InheritingChild() {
    if (pid_ <= 0) return;  // kill(-1) would reach every process
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(HostTask, ProgramsStartedMeanwhileHoldNoHostSocketAndAHostSettingChangeRestartsIt) {
  run_task();
  wait_status(has("\"on\":true"));
  auto http = *options_.start.http_port;
  auto https = *options_.start.https_port;
  // A connection the host has accepted and is reading a head from.
  asio::io_context io;
  asio::ip::tcp::socket waiting(io);
  waiting.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), http));
  std::set<unsigned long> host_sockets;
  ASSERT_TRUE(testkit::eventually([&] {
    // Listeners, and the accepted connection (the test's own end has the other port).
    host_sockets = testkit::tcp_socket_inodes(http);
    auto tls = testkit::tcp_socket_inodes(https);
    host_sockets.insert(tls.begin(), tls.end());
    return host_sockets.size() >= 3;
  }));

  InheritingChild child;
  auto held = testkit::socket_inodes_held(child.pid());
  for (auto inode : host_sockets) EXPECT_EQ(held.count(inode), 0u) << "the child holds host socket " << inode;
  waiting.close();

  // A "host_" setting changed while the child still lives: the host stops, binds again and serves.
  std::weak_ptr first = running_host(*context_.host_slot);
  restart(true, true);
  ASSERT_TRUE(testkit::eventually([&] {
    auto now = running_host(*context_.host_slot);
    return now != nullptr && now != first.lock();
  })) << "the host did not start again";
  EXPECT_FALSE(log_has("host.error.bind"));
  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto info = client->http_get(http, "/serverinfo");
  ASSERT_TRUE(info.has_value()) << info.error().detail;
  EXPECT_NE(info->body.find("<hostname>"), std::string::npos) << info->body;
}

TEST_F(HostTask, ATakenPortShowsTheBindErrorAndSwitchesOff) {
  asio::io_context io;
  asio::ip::tcp::acceptor squatter(io, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0));
  options_.start.http_port = squatter.local_endpoint().port();
  run_task();
  auto json = wait_status(has("host.error.bind"));
  EXPECT_TRUE(
      json.starts_with("{\"on\":false,\"address\":\"\",\"hostname\":\"\",\"clients\":0,\"pairing\":null,"
                       "\"session\":null,\"error\":{\"key\":\"host.error.bind\",\"detail\":\""))
      << json;
  EXPECT_FALSE(context_.host_slot->enabled.load());
  EXPECT_TRUE(log_has("host de streaming: no arranca: no se pudieron abrir los puertos del host: "));
  EXPECT_TRUE(port_is_free(*options_.start.https_port));
}

TEST(ServerEventLogText, EveryVariant) {
  auto peer = asio::ip::tcp::endpoint(asio::ip::make_address("10.0.0.5"), 51234);
  sh::ServerEvent served{sh::ServerEvent::RequestServed{"/applist", std::nullopt, peer, 10, 401, true, true, false}};
  EXPECT_EQ(server_event_log_text(served),
            "host de streaming: HTTPS /applist → 401 (certificado no emparejado) [10.0.0.5:51234 · casa]");
  sh::ServerEvent plain{sh::ServerEvent::RequestServed{"/serverinfo", std::nullopt, std::nullopt, 10, 200, false}};
  EXPECT_EQ(server_event_log_text(plain), "host de streaming: HTTP /serverinfo → 200 [?]");
  sh::ServerEvent tls{sh::ServerEvent::TlsHandshakeFailed{peer, "no cert"}};
  EXPECT_EQ(server_event_log_text(tls), "host de streaming: saludo TLS fallido con [10.0.0.5:51234 · casa]: no cert");
  sh::ServerEvent repaired{sh::ServerEvent::DeviceRepaired{"Pixel", "192.168.1.9", "OLD", "Phone"}};
  EXPECT_EQ(
      server_event_log_text(repaired),
      "host de streaming: «Pixel» (192.168.1.9) dijo ser «Phone» de vuelta tras reinstalar la app; una persona lo "
      "dejó entrar, empieza sin confianza y «Phone» (OLD) sigue emparejado hasta que se decida en la ventana");
  sh::ServerEvent forget{sh::ServerEvent::ForgetAsked{"Salón", "192.168.1.9"}};
  EXPECT_EQ(server_event_log_text(forget),
            "host de streaming: «Salón» (192.168.1.9) pidió que se le olvide sin mostrar su certificado; no se quita "
            "nada: la ventana pregunta si olvidarlo o mantenerlo");
  sh::ServerEvent wrong{sh::ServerEvent::PairingEnded{7, "Tele", "192.168.1.9", false, true}};
  EXPECT_EQ(server_event_log_text(wrong),
            "host de streaming: el PIN escrito para «Tele» (192.168.1.9) no coincide con el del cliente; el intento "
            "termina y el cliente tiene que volver a intentarlo");
  sh::ServerEvent paired{sh::ServerEvent::PairingEnded{7, "Tele", "192.168.1.9", true, true}};
  EXPECT_EQ(server_event_log_text(paired), "host de streaming: «Tele» (192.168.1.9) queda emparejado");
  sh::ServerEvent rejected{sh::ServerEvent::CertificateRejected{"0011223344556677", {"A"}}};
  EXPECT_EQ(server_event_log_text(rejected), "host de streaming: certificado de cliente rechazado (0011223344556677)");
  sh::ServerEvent admission{sh::ServerEvent::AdmissionChanged{}};
  EXPECT_EQ(server_event_log_text(admission), "host de streaming: cambia el aparato que espera entrar");
  sh::ServerEvent refused{sh::ServerEvent::LaunchRefused{"Juego", "«/x» no existe"}};
  EXPECT_EQ(server_event_log_text(refused), "host de streaming: no se lanza «Juego»: «/x» no existe");
  sh::ServerEvent note{sh::ServerEvent::Note{"nota"}};
  EXPECT_EQ(server_event_log_text(note), "host de streaming: nota");
  // What any peer can cause once per connection is folded in the log; what the user's own devices
  // do is written line by line.
  EXPECT_EQ(server_event_fold_kind(tls), std::optional<std::string>("host-tls"));
  EXPECT_EQ(server_event_fold_kind(rejected), std::optional<std::string>("host-certificate"));
  // Anyone may ask to have a paired client forgotten, again and again: one line per address.
  EXPECT_EQ(server_event_fold_kind(forget), std::optional<std::string>("host-forget 192.168.1.9"));
  for (const auto* event : {&repaired, &admission, &note}) EXPECT_EQ(server_event_fold_kind(*event), std::nullopt);
}

// Requests are folded per peer, an IPv6 one by its /64, unless they show a paired certificate.
TEST(ServerEventFoldKind, RequestsFoldPerPeerUnlessTheyShowAPairedCertificate) {
  struct Case {
    const char* address;  // empty: no peer
    bool https, cert_paired;
    std::optional<std::string> kind;
  };
  const Case cases[] = {
      {"10.0.0.5", true, true, std::nullopt},
      {"10.0.0.5", true, false, "host-request 10.0.0.5"},
      {"10.0.0.5", false, false, "host-request 10.0.0.5"},
      {"::ffff:10.0.0.5", false, false, "host-request 10.0.0.5"},
      {"fd00::1:2:3:4", false, false, "host-request fd00::/64"},
      {"fd00::9", true, false, "host-request fd00::/64"},
      {"fd00:0:0:1::9", false, false, "host-request fd00:0:0:1::/64"},
      {"", false, false, "host-request ?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} https={} paired={}", c.address, c.https, c.cert_paired));
    std::optional<asio::ip::tcp::endpoint> peer;
    if (*c.address) peer.emplace(asio::ip::make_address(c.address), 51234);
    sh::ServerEvent served{
        sh::ServerEvent::RequestServed{"/serverinfo", std::nullopt, peer, 10, 200, c.https, c.https, c.cert_paired}};
    EXPECT_EQ(server_event_fold_kind(served), c.kind);
  }
}

}  // namespace
}  // namespace larkspool::client_vh
