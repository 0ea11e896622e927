// The streaming host task on a real runtime: start, status, PIN pairing through the page's road,
// session events, stop and restart, and a failed start.
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/runtime/host_task_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>

#include "core/cells.h"
#include "core/log.h"
#include "core/tests/temp_data_env.h"
#include "stream-host/state/host_shared.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/net/socket_queues.h"

namespace larkspool::client_vh {
namespace {

namespace sh = stream_host;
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

bool log_has(std::string_view text) {
  for (const auto& line : core::recent_log_lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class HostTask : public test_support::HostTaskFixture {
 protected:
  HostTask() : HostTaskFixture("host-task") {}

  void SetUp() override {
    HostTaskFixture::SetUp();
    options_.shutdown_wait = 300ms;
  }

  static bool logged(std::string_view text) {
    return testkit::eventually([&] { return log_has(text); });
  }
};

TEST_F(HostTask, PairsThroughThePinRoadAndShowsItsStatus) {
  run_task();
  auto address = fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port);
  auto json = wait_status(has(address));
  EXPECT_TRUE(json.starts_with("{\"on\":true,")) << json;
  EXPECT_TRUE(logged("host de streaming: escuchando en 127.0.0.1:"));  // logged just after the status

  auto client = testkit::GameStreamClient::create("0123456789ABCDEF", "Salón");
  ASSERT_TRUE(client.has_value());
  auto http = *options_.start.http_port;
  auto started = std::async(std::launch::async,
                            [&] { return client->start_pairing(http, testkit::PairMode::Pin, "4821"); });
  json = wait_status(has("\"pairing\":{\"id\":\"0123456789ABCDEF\",\"device\":\"Salón\"}"));
  // The page types the PIN into the parked request.
  ASSERT_TRUE(host_pin_submit(*context_.host_slot, "4821"));
  EXPECT_FALSE(host_pin_submit(*context_.host_slot, "4821"));  // nothing waits any more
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

// With the host_name setting empty and no COMPUTERNAME (Linux sets none), clients and the page
// see the host name the kernel holds.
TEST_F(HostTask, AnEmptyHostNameSettingShowsTheMachinesName) {
  std::string host;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), host);
  ASSERT_FALSE(host.empty());
  core::test_support::ScopedEnv env;
  env.set("COMPUTERNAME", std::nullopt);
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
  std::promise<sh::HostEventSender> events;
  options_.session_runtime = [&events](sh::SessionRuntimeArgs args) -> asio::awaitable<void> {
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

  sender.send(sh::HostEvent{sh::HostEvent::Announced{sh::VideoCodec::Hevc, 1280, 720, 60, 20000, 2}});
  auto json = wait_status(has("\"phase\":\"announced\""));
  EXPECT_NE(json.find("\"session\":{\"client\":\"\",\"phase\":\"announced\",\"width\":1280,\"height\":720,\"fps\":60,"
                      "\"codec\":\"HEVC\",\"bitrate_kbps\":20000,\"control\":false,\"since\":0"),
            std::string::npos)
      << json;
  sender.send(sh::HostEvent{sh::HostEvent::Launched{"Móvil \"1\""}});
  sender.send(sh::HostEvent{sh::HostEvent::FirstFrame{std::chrono::milliseconds(1234)}});
  json = wait_status(has("\"first_frame_ms\":1234"));
  EXPECT_NE(json.find("\"client\":\"Móvil \\\"1\\\"\",\"phase\":\"streaming\""), std::string::npos) << json;
  sender.send(sh::HostEvent{sh::HostEvent::Notice{"capture.error.accessLost", "x"}});
  wait_status(has("\"error\":{\"key\":\"capture.error.accessLost\",\"detail\":\"x\"}"));
  sender.send(sh::HostEvent{sh::HostEvent::Ended{sh::EndReason::Cancelled}});
  sender.send(sh::HostEvent{sh::HostEvent::Stats{1, 2, 3, 4, 5, 6, 7}});
  sender.send(sh::HostEvent{sh::HostEvent::Log{"fin"}});
  ASSERT_TRUE(logged("host de streaming: fin"));  // sent last: the end before it has been applied
  json = cached_host_json(*context_.host_slot).value_or("");
  EXPECT_NE(json.find("\"session\":null"), std::string::npos) << json;
  EXPECT_TRUE(log_has("host de streaming: primer fotograma a los 1234 ms"));
  EXPECT_TRUE(log_has("host de streaming: sesión terminada (Cancelled)"));
  EXPECT_TRUE(log_has("host de streaming: capture.error.accessLost: x"));
}

TEST_F(HostTask, ANewPublicAddressReachesThePageWithoutALogLineOfItsOwn) {
  run_task();
  wait_status(has("\"on\":true"));
  auto host = running_host(*context_.host_slot);
  ASSERT_NE(host, nullptr);
  ASSERT_TRUE(sh::set_public_address(*host->shared, "203.0.113.9"));
  auto json = wait_status(has("\"public\":\"203.0.113.9\""));
  EXPECT_TRUE(json.ends_with(",\"public\":\"203.0.113.9\"}")) << json;
  // The same text again changes nothing; the next status still carries it.
  EXPECT_FALSE(sh::set_public_address(*host->shared, "203.0.113.9"));
  EXPECT_FALSE(log_has("dirección pública"));
  host = nullptr;
}

// The device waiting to be let in reaches the page as a "pending" event at each change, without a
// log line; switching the host off tells the page nobody waits.
TEST_F(HostTask, TheWaitingDeviceReachesThePageAtEachChange) {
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
  auto waiting = sh::begin_pending_admission(*host->shared, "u1", "Ana", "123456", "10.0.0.2", 5);
  ASSERT_TRUE(waiting);
  ASSERT_TRUE(until_told(1));
  EXPECT_EQ(told.back(), sh::pending_admission_json(sh::pending_admission_snapshot(*host->shared)));
  EXPECT_NE(told.back().find("\"id\":\"u1\""), std::string::npos);
  sh::cancel_pending_admission(*host->shared, "u1");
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
            "\"error\":null,\"public\":\"\"}");
  EXPECT_TRUE(logged("host de streaming: parado"));
  EXPECT_EQ(running_host(*context_.host_slot), nullptr);
  EXPECT_TRUE(port_is_free(*options_.start.http_port));
  EXPECT_TRUE(port_is_free(*options_.start.https_port));

  restart(true, false);
  wait_status(has("\"on\":true"));
  EXPECT_FALSE(port_is_free(*options_.start.http_port));
}

TEST_F(HostTask, ARuntimeThatIgnoresShutdownIsCutAfterItsWait) {
  options_.session_runtime = [](sh::SessionRuntimeArgs args) -> asio::awaitable<void> {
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
  EXPECT_TRUE(log_has("host de streaming: no arranca: host.error.bind: "));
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
  sh::ServerEvent repaired{sh::ServerEvent::DeviceRepaired{"Pixel", "192.168.1.9", "OLD"}};
  EXPECT_EQ(
      server_event_log_text(repaired),
      "host de streaming: «Pixel» (192.168.1.9, red de casa) es un aparato ya emparejado que ha vuelto con la app "
      "reinstalada: se le renueva el emparejado solo y sustituye a OLD");
  sh::ServerEvent rejected{sh::ServerEvent::CertificateRejected{"0011223344556677", {"A"}}};
  EXPECT_EQ(server_event_log_text(rejected), "host de streaming: certificado de cliente rechazado (0011223344556677)");
  sh::ServerEvent admission{sh::ServerEvent::AdmissionChanged{}};
  EXPECT_EQ(server_event_log_text(admission), "host de streaming: cambia el aparato que espera entrar");
  sh::ServerEvent note{sh::ServerEvent::Note{"nota"}};
  EXPECT_EQ(server_event_log_text(note), "host de streaming: nota");
  // What any peer can cause once per connection is folded in the log; what the user's own devices
  // do is written line by line.
  EXPECT_EQ(server_event_fold_kind(tls), std::optional<std::string_view>("host-tls"));
  EXPECT_EQ(server_event_fold_kind(rejected), std::optional<std::string_view>("host-certificate"));
  for (const auto* event : {&served, &repaired, &admission, &note})
    EXPECT_EQ(server_event_fold_kind(*event), std::nullopt);
}

}  // namespace
}  // namespace larkspool::client_vh
