// The interface server on a real loopback port: the event stream, the gate over the wire, the
// head's limits, accept failures, and the bridge, settings, pairing and updater routes.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/link/link_store.h"
#include "client-vh/tests/test_bridge_context.h"
#include "client-vh/tests/web/web_test_support.h"
#include "client-vh/update/program_updater.h"
#include "core/files/store_file.h"
#include "core/settings/settings.h"
#include "core/tests/temp_data_env.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/open_files.h"
#include "testkit/process/other_account.h"

extern char** environ;

namespace larkspool::client_vh {
namespace {

namespace fs = std::filesystem;
using namespace web_test;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class UiServer : public ::testing::Test {
 protected:
  // Whether the page wrote a line holding `text` to the log the test handed it.
  bool logged(const std::string& text) const { return log_.contains(text); }
  fs::path config_file() const { return env_.data() / "config.ini"; }
  void write_config(const std::string& text) {
    fs::create_directories(env_.data());
    std::ofstream(config_file()) << text;
  }

  // The program's updater against a closed loopback port; made before the server and ended after it,
  // so a check the page started has ended, its thread joined, when the case does.
  // The page's displays and pad device are those `neighbours` reach: the program's own on the
  // test program's choices unless a case names others.
  static UiServerOptions with_updater(ProgramUpdater& updater,
                                      WebNeighbours neighbours = program_neighbours(platform::platform_options())) {
    UiServerOptions options;
    options.neighbours = std::move(neighbours);
    options.neighbours.update = update_reply_of(updater);
    return options;
  }

  core::test_support::TempPlaces env_;
  testkit::CapturedLog log_;
  ProgramUpdater updater_{{.service = update_service_from("https://127.0.0.1:9/api/v1"), .log = log_.log()}};
  ServerHarness server_{test_bridge_context(true, env_, log_.log()), with_updater(updater_)};
};

TEST_F(UiServer, TheStreamReplaysTheStoredTextsThenForwardsLiveEventsWithCurl) {
  auto& context = server_.context();
  context.info->set(std::string("{\"addr\":\"a\"}"));
  context.devices->set(std::string("[]"));
  context.meta->set(std::string("{\"m\":1}"));
  publish_status(context.events, *context.status, "conectado", true);
  context.host_slot->host_json.set(std::string("{\"on\":false}"));

  // curl as a person would run it; it reads until it is ended.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  auto url = fmt::format("http://127.0.0.1:{}/stream?{}", server_.port(), server_.token());
  std::vector<std::string> args{"curl", "-sN", "-D-", "-H", "Origin: qv://localhost", url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t curl = 0;
  ASSERT_EQ(::posix_spawnp(&curl, "curl", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string seen;
  auto read_until = [&](const std::string& text) {
    char buffer[4096];
    while (seen.find(text) == std::string::npos) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return false;
      auto n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  };
  bool replayed = read_until("event: host\ndata: {\"on\":false}\n\n");
  if (replayed) context.events.send(UiEvent{"latency", "{\"ms\":3}"});
  bool live = replayed && read_until("event: latency\ndata: {\"ms\":3}\n\n");
  ::kill(curl, SIGTERM);
  ::waitpid(curl, nullptr, 0);
  ::close(out[0]);
  ASSERT_TRUE(live) << seen;
  EXPECT_EQ(seen,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Access-Control-Allow-Origin: qv://localhost\r\nVary: Origin\r\nConnection: keep-alive\r\n\r\n"
            "event: info\ndata: {\"addr\":\"a\"}\n\n"
            "event: devices\ndata: []\n\n"
            "event: meta\ndata: {\"m\":1}\n\n"
            "event: status\ndata: {\"text\":\"conectado\",\"online\":true}\n\n"
            "event: host\ndata: {\"on\":false}\n\n"
            "event: latency\ndata: {\"ms\":3}\n\n");

  auto refused = server_.exchange(
      fmt::format("GET /stream HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: qv://localhost\r\n\r\n", server_.port()));
  EXPECT_EQ(refused.status, 403);
}

TEST_F(UiServer, AReaderPausedPastSixtyFourEventsResumesAtTheOldestHeld) {
  RawConnection c(server_.port());
  server_.context().info->set(std::string("{}"));
  ASSERT_TRUE(c.send(server_.page_request("/stream")));
  // A replayed text means the stream has subscribed. The first event is larger than every socket
  // buffer on the way can hold, so once its start arrives the server's writer is inside it, and
  // stays there until the reader reads on, while the channel moves on. Waiting for that start
  // keeps a slow server from losing the first event before it ever takes it.
  ASSERT_TRUE(c.read_until("event: info\ndata: {}\n\n"));
  constexpr int total = 200;
  server_.context().events.send(UiEvent{"trace", "1 " + std::string(std::size_t{16} << 20, 'x')});
  ASSERT_TRUE(c.read_until("event: trace\ndata: 1 "));
  for (int i = 2; i <= total; ++i)
    server_.context().events.send(UiEvent{"trace", fmt::format("{} {}", i, std::string(1000, 'x'))});
  ASSERT_TRUE(c.read_until(fmt::format("data: {} ", total), 60s));
  std::vector<int> numbers;
  const std::string_view mark = "event: trace\ndata: ";
  const std::string& got = c.received();
  for (auto at = got.find(mark); at != std::string::npos; at = got.find(mark, at + mark.size()))
    numbers.push_back(std::atoi(got.c_str() + at + mark.size()));
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 1);
  std::size_t gaps = 0, last_gap = 0;
  for (std::size_t i = 1; i < numbers.size(); ++i) {
    ASSERT_GT(numbers[i], numbers[i - 1]);
    if (numbers[i] != numbers[i - 1] + 1) ++gaps, last_gap = i;
  }
  EXPECT_EQ(gaps, 1u);
  EXPECT_EQ(numbers[last_gap], total - 64 + 1);  // the oldest the channel still held
  EXPECT_EQ(numbers.back(), total);
}

TEST_F(UiServer, TheGateRefusesForeignHostsAndOriginsAndChangesNothing) {
  write_config("host_name=antes\n");
  auto before = read_file(config_file());
  auto port = server_.port();
  auto set = server_.with_token("/config/set?key=host_name&value=despues");
  struct Case {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"foreign host",
       fmt::format("GET {} HTTP/1.1\r\nHost: evil.test:{}\r\nOrigin: qv://localhost\r\n\r\n", set, port), 403},
      {"foreign origin",
       fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:1\r\n\r\n", set, port), 403},
      {"no origin", fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", set, port), 403},
      {"no token",
       fmt::format("GET /config/set?key=host_name&value=x HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: "
                   "qv://localhost\r\n\r\n",
                   port),
       403},
      {"activation without token", "GET /__activate HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", 403},
      {"preflight",
       fmt::format("OPTIONS {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: qv://localhost\r\n\r\n", set, port), 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = server_.exchange(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.head.find("Access-Control-Allow-Origin: *"), std::string::npos);
  }
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_FALSE(server_.context().host_slot->restart_requested.load());
}

// The page over TCP carries no token: only the program's window gets one, from memory.
TEST_F(UiServer, ThePageOverTcpCarriesNoToken) {
  auto page = server_.exchange(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server_.port()));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(R"(<meta name="larkspool-token" content="">)"), std::string::npos);
  EXPECT_EQ(page.body.find(server_.token()), std::string::npos);
}

// Another local account reaches 127.0.0.1 too. Whatever it sends, even the token and the page's
// own fields, it gets no byte back, and nothing it asked for happens.
TEST_F(UiServer, AnotherAccountGetsNothingNotEvenThePage) {
  if (!testkit::can_act_as_other_account()) GTEST_SKIP() << "only root can act as another account";
  write_config("host_name=antes\n");
  auto before = read_file(config_file());
  auto proof = env_.data() / "proof";
  const std::string page_fields = fmt::format("Host: 127.0.0.1:{}\r\nOrigin: qv://localhost\r\n", server_.port());
  const std::string targets[] = {
      "/",
      "/app.js",
      "/__bg",
      server_.with_token("/__activate"),
      server_.with_token("/config"),
      server_.with_token("/config/set?key=host_name&value=despues"),
      server_.with_token("/__host/apps/save?title=x&target=/usr/bin/touch&args=" + proof.string()),
      server_.with_token("/__host/pin?code=1234"),
      server_.with_token("/stream"),
      server_.with_token("/__diag"),
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    auto reply = testkit::exchange_as_other_account(server_.port(),
                                                    "GET " + target + " HTTP/1.1\r\n" + page_fields + "\r\n");
    EXPECT_EQ(reply, std::optional<std::string>(""));
  }
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_FALSE(fs::exists(proof));
  EXPECT_TRUE(
      logged("interfaz: se rechazan las conexiones de otras cuentas del equipo (la primera, de la cuenta 65534)"));
  // The program's own account is served as before.
  EXPECT_EQ(server_.call("/config").status, 200);
}

TEST_F(UiServer, TheWholeHeadIsReadInPiecesUpToItsLimitAndTime) {
  {
    RawConnection c(server_.port());
    auto request = server_.page_request("/__host");
    auto third = request.size() / 3;
    for (std::size_t at = 0; at < request.size(); at += third) {
      ASSERT_TRUE(c.send(std::string_view(request).substr(at, third)));
      std::this_thread::sleep_for(200ms);  // the request itself arrives in three parts
    }
    auto reply = split_reply(c.read_to_end().value_or(""));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "{\"on\":false}");
  }
  {
    RawConnection c(server_.port());
    std::string big = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
    ASSERT_TRUE(c.send(big));
    auto reply = split_reply(c.read_to_end().value_or(""));
    EXPECT_EQ(reply.status_line, "HTTP/1.1 431 Request Header Fields Too Large");
  }
}

TEST(UiServerLimits, AMuteConnectionIsClosedWhenItsTimeIsUp) {
  UiServerOptions options;
  options.head_timeout = 300ms;
  ServerHarness server(test_bridge_context(true, core::program_log()), std::move(options));
  RawConnection c(server.port());
  ASSERT_TRUE(c.send("GET / HTTP/1.1\r\n"));  // never finished
  EXPECT_EQ(c.read_to_end(), std::optional<std::string>(""));
}

// 500 idle connections from 127.0.0.1 take no more than their share; a page request from
// another loopback address is answered beside them.
TEST(UiServerLimits, FiveHundredIdleConnectionsLeaveRoomForAnotherPeer) {
  ServerHarness server(test_bridge_context(true, core::program_log()));
  server.context().host_slot->host_json.set(std::string("{\"on\":false}"));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  RawConnection other(server.port(), "127.0.0.2");
  ASSERT_TRUE(other.send(server.page_request("/__host")));
  auto bytes = other.read_to_end();
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(split_reply(*bytes).body, "{\"on\":false}");
}

// The crowd of the attack: 500 idle connections from 40 loopback addresses (each within its own
// share) fill the server's total. Each newcomer takes the place of the oldest that never sent a
// head, so the page, arriving after them, is served; the crowd's oldest were closed to make room.
TEST(UiServerLimits, AnIdleCrowdFromFortyAddressesLeavesRoomForThePage) {
  ASSERT_TRUE(testkit::allow_open_files(2048));  // the crowd's 500, the server's 256 and the rest of the test
  ServerHarness server(test_bridge_context(true, core::program_log()));
  server.context().host_slot->host_json.set(std::string("{\"on\":false}"));
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 500; ++i) {
    auto from = fmt::format("127.0.0.{}", 2 + i % 40);
    crowd.push_back(std::make_unique<RawConnection>(server.port(), from.c_str()));
    ASSERT_TRUE(crowd.back()->connected()) << from;
  }
  auto reply = server.call("/__host");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"on\":false}");
  // The first of the crowd was the oldest without a head: it was closed unanswered.
  EXPECT_EQ(crowd.front()->read_to_end(), std::optional<std::string>(""));
}

// A page opening and closing its event stream again and again (a reload loop, a quiet phone, no
// events to write) gets its share back at once: each stream notices its closed peer by itself.
TEST_F(UiServer, ClosedEventStreamsGiveTheirShareBackAtOnce) {
  server_.context().info->set(std::string("{}"));
  server_.context().host_slot->host_json.set(std::string("{\"on\":false}"));
  auto no_stream_left = [&] {
    auto diag = server_.call("/__diag").body;
    return diag.find("clientes_stream=0\n") != std::string::npos;
  };
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    {
      RawConnection stream(server_.port());
      ASSERT_TRUE(stream.send(server_.page_request("/stream")));
      ASSERT_TRUE(stream.read_until("event: info\ndata: {}\n\n"));  // replayed: it waits for events now
    }
    // Closed by the page; the server sees it without writing anything.
    ASSERT_TRUE(testkit::eventually(no_stream_left));
  }
  EXPECT_EQ(server_.call("/__host").body, "{\"on\":false}");
}

// The technical report names the data folder the page was handed, not one the process would find.
TEST_F(UiServer, TheReportNamesTheDataFolderItWasHanded) {
  auto diag = server_.call("/__diag").body;
  EXPECT_NE(diag.find(env_.data().string()), std::string::npos) << diag;
}

// The report's last log lines are those its reader was handed, as the program's start hands the
// reader of its log: never the lines of whatever log the process happens to have.
TEST_F(UiServer, TheReportListsTheLogLinesItWasHandedAReaderOf) {
  auto options = with_updater(updater_);
  options.neighbours.recent_log_lines = [] {
    return std::vector<std::string>{"12:00:00.000Z puente: conectado", "12:00:01.000Z nota: hola"};
  };
  ServerHarness server(test_bridge_context(true, env_, log_.log()), std::move(options));
  auto diag = server.call("/__diag").body;
  EXPECT_NE(diag.find("\n--- puente ---\n12:00:00.000Z puente: conectado\n12:00:01.000Z nota: hola\n"),
            std::string::npos)
      << diag;
}

// A page that stops reading its event stream holds the server to what the socket takes: the
// events it could not take are skipped, not queued, and the stream goes on with the newest.
TEST(UiServerLimits, ASlowStreamReaderSkipsEventsInsteadOfGrowingTheServer) {
  ServerHarness server(test_bridge_context(true, core::program_log()));
  RawConnection stream(server.port());
  ASSERT_TRUE(stream.send(server.page_request("/stream")));
  std::string seen;
  auto read_until = [&](std::string_view text) {
    auto guard = std::chrono::steady_clock::now() + 30s;
    while (seen.find(text) == std::string::npos && std::chrono::steady_clock::now() < guard) {
      pollfd p{stream.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) <= 0) {
        // Until the server has subscribed, a probe may pass unseen: send another.
        if (text == "probe") server.context().events.send(UiEvent{"probe", "{}"});
        continue;
      }
      char buffer[8192];
      auto n = ::recv(stream.fd(), buffer, sizeof buffer, 0);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
    }
    return seen.find(text) != std::string::npos;
  };
  ASSERT_TRUE(read_until("probe"));
  // The reader stops; 20,000 events of 4 KiB (80 MiB) go out meanwhile.
  const std::string payload(4096, 'x');
  for (int i = 0; i < 20000; ++i) server.context().events.send(UiEvent{"bulk", payload});
  server.context().events.send(UiEvent{"last", "{}"});
  seen.clear();
  ASSERT_TRUE(read_until("event: last"));
  std::size_t bulk = 0;
  for (std::size_t at = 0; (at = seen.find("event: bulk", at)) != std::string::npos; at += 11) ++bulk;
  EXPECT_LT(bulk, 20000u);
  std::printf("slow reader: %zu of 20000 events reached it, the rest were skipped\n", bulk);
}

// What the process holds in memory now.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A connection from `from` whose receive buffer is kept small, so that a reply it does not read
// stalls at the server.
std::unique_ptr<RawConnection> unread_connection(std::uint16_t port, const char* from) {
  auto c = std::make_unique<RawConnection>(port, from);
  int small = 4096;
  ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  return c;
}

// An 8 MB picture (the largest cover) in the test's data folder.
fs::path big_cover(const core::test_support::TempPlaces& env) {
  fs::create_directories(env.data());
  auto path = env.data() / "cover.jpg";
  std::ofstream(path, std::ios::binary) << std::string("\xFF\xD8\xFF", 3) << std::string(8 * 1024 * 1024 - 3, 'c');
  return path;
}

// The attack's crowd: 256 requests for an 8 MB cover from 8 loopback addresses, none read. The
// covers are sent a piece at a time, so the process grows by a few pieces per connection rather
// than by a cover each (2 GB); the crowd fills every place, and the write deadline gives them back,
// so the page is answered again.
TEST(UiServerLimits, UnreadCoversAreSentInPiecesAndGiveTheirPlacesBackAtTheDeadline) {
  ASSERT_TRUE(testkit::allow_open_files(2048));
  core::test_support::TempPlaces env;
  auto cover = big_cover(env);
  UiServerOptions options;
  options.write_timeout = 2s;
  ServerHarness server(test_bridge_context(true, env, core::program_log()), std::move(options));
  server.context().host_slot->host_json.set(std::string("{\"on\":false}"));
  auto before = resident_bytes();
  std::vector<std::unique_ptr<RawConnection>> crowd;
  for (int i = 0; i < 256; ++i) {
    auto from = fmt::format("127.0.0.{}", 2 + i % 8);
    crowd.push_back(unread_connection(server.port(), from.c_str()));
    ASSERT_TRUE(crowd.back()->connected()) << from;
    ASSERT_TRUE(crowd.back()->send(server.page_request("/__host/cover?img=" + cover.string())));
  }
  // Every reply has begun: its head is here (the rest waits for a reader that never comes).
  for (auto& c : crowd) ASSERT_TRUE(c->read_until("HTTP/1.1 "));
  auto grown = resident_bytes() - std::min(before, resident_bytes());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer keeps freed memory and its own records resident: the figure means nothing there.
  EXPECT_LT(grown, std::size_t{128} << 20) << "the unread replies hold " << (grown >> 20) << " MiB";
#endif
  std::printf("256 unread covers: the process grew by %zu MiB\n", grown >> 20);
  // Once their deadline has passed, their places are free and the page is answered.
  EXPECT_TRUE(testkit::eventually([&] { return server.call("/__host").body == "{\"on\":false}"; }));
}

// Replies held for slow readers stay within the budget: past it, a reply is answered 503 at once
// (and gives nothing away); once the reader has taken its bytes, the next one is served again.
TEST(UiServerLimits, ARepliesPastTheBudgetAreAnsweredBusy) {
  core::test_support::TempPlaces env;
  auto cover = big_cover(env);
  UiServerOptions options;
  options.reply_budget = 100 * 1024;  // one cover's piece in hand, not two
  ServerHarness server(test_bridge_context(true, env, core::program_log()), std::move(options));
  auto slow = std::make_unique<RawConnection>(server.port(), "127.0.0.2");
  ASSERT_TRUE(slow->send(server.page_request("/__host/cover?img=" + cover.string())));
  ASSERT_TRUE(slow->read_until("HTTP/1.1 200 OK\r\n")) << slow->received();
  auto refused = server.call("/__host/cover?img=" + cover.string());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "");
  // The slow reader takes its whole cover; its share comes back.
  auto rest = slow->read_to_end();
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(split_reply(slow->received() + *rest).body.size(), std::size_t{8} << 20);
  auto served = server.call("/__host/cover?img=" + cover.string());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body.size(), std::size_t{8} << 20);
  EXPECT_EQ(served.body.substr(0, 3), "\xFF\xD8\xFF");
}

// 255 event streams held open from 8 loopback addresses: streams past their bound push out the
// oldest, so the page's own requests, several at once, and its stream still find room.
TEST(UiServerLimits, HeldEventStreamsLeaveThePageRoom) {
  ASSERT_TRUE(testkit::allow_open_files(2048));
  ServerHarness server(test_bridge_context(true, core::program_log()));
  server.context().host_slot->host_json.set(std::string("{\"on\":false}"));
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 255; ++i) {
    auto from = fmt::format("127.0.0.{}", 2 + i % 8);
    streams.push_back(std::make_unique<RawConnection>(server.port(), from.c_str()));
    ASSERT_TRUE(streams.back()->connected()) << from;
    ASSERT_TRUE(streams.back()->send(server.page_request("/stream")));
    ASSERT_TRUE(streams.back()->read_until("text/event-stream"));
  }
  // The page's calls at once, as it makes them on a start.
  std::vector<std::unique_ptr<RawConnection>> page;
  for (int i = 0; i < 8; ++i) {
    page.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(page.back()->send(server.page_request("/__host")));
  }
  for (auto& c : page) {
    auto bytes = c->read_to_end();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(split_reply(*bytes).body, "{\"on\":false}");
  }
  RawConnection own_stream(server.port());
  ASSERT_TRUE(own_stream.send(server.page_request("/stream")));
  EXPECT_TRUE(own_stream.read_until("event: host\ndata: {\"on\":false}\n\n"));
  // The oldest of the crowd were pushed out: closed by the server.
  EXPECT_TRUE(streams.front()->read_to_end().has_value());
  EXPECT_TRUE(testkit::eventually([&] {
    auto diag = server.call("/__diag").body;
    return diag.find(fmt::format("clientes_stream={}\n", UiServerOptions{}.max_streams)) != std::string::npos;
  }));
}

// Every page of the account comes from 127.0.0.1: streams from that one address, however many are
// opened, leave room under its quota for the page's requests, and the newest pushes out the oldest.
TEST(UiServerLimits, StreamsFromOneAddressLeaveItsQuotaRoom) {
  ServerHarness server(test_bridge_context(true, core::program_log()));
  server.context().host_slot->host_json.set(std::string("{\"on\":false}"));
  const auto quota = UiServerOptions{}.max_per_peer;
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (std::size_t i = 0; i < quota + 8; ++i) {
    SCOPED_TRACE(i);
    streams.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(streams.back()->send(server.page_request("/stream")));
    ASSERT_TRUE(streams.back()->read_until("text/event-stream"));
  }
  std::vector<std::unique_ptr<RawConnection>> page;
  for (int i = 0; i < 8; ++i) {
    page.push_back(std::make_unique<RawConnection>(server.port()));
    ASSERT_TRUE(page.back()->send(server.page_request("/__host")));
  }
  for (auto& c : page) {
    auto bytes = c->read_to_end();
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(split_reply(*bytes).body, "{\"on\":false}");
  }
  EXPECT_TRUE(streams.front()->read_to_end().has_value());  // pushed out long ago
  EXPECT_TRUE(streams.back()->read_until("event: host\ndata: {\"on\":false}\n\n"));
  EXPECT_LE(UiServerOptions{}.max_streams * 2, quota);
}

TEST(UiServerLimits, AnAcceptFailureIsLoggedAndTheServerAcceptsAgain) {
  testkit::CapturedLog log;
  UiServerOptions options;
  options.accept_pause = 50ms;
  ServerHarness server(test_bridge_context(true, log.log()), std::move(options));
  // Let the server's start settle: a descriptor another thread holds for a moment while the rest
  // are taken lets that one accept through.
  server.call("/__host");
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Every descriptor taken: the server's accept fails with "too many open files".
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  auto fill = [&] {
    for (int fd; (fd = ::dup(client)) >= 0;) fillers.push_back(fd);
  };
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool said = false;
  // A descriptor freed by another thread between the filling and the accept lets the connection in
  // (and, with none left to ask the kernel whose it is, turned away): then try again on a new one.
  for (int attempt = 0; attempt < 5 && !said; ++attempt) {
    if (attempt > 0) {
      ::close(client);
      ::close(fillers.back());
      fillers.pop_back();
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(client, 0);
    }
    fill();
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    bool turned_away = false;
    said = testkit::eventually([&] {
             fill();
             char byte;
             turned_away = ::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
             return turned_away || log.contains("interfaz: no se pudo aceptar una conexión: ");
           }) &&
           !turned_away;
  }
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(said);
  auto request = server.page_request("/__host");
  ASSERT_EQ(::send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string reply;
  char buffer[1024];
  for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
    reply.append(buffer, static_cast<std::size_t>(n));
  ::close(client);
  EXPECT_EQ(split_reply(reply).body, "{\"on\":false}");
}

TEST_F(UiServer, ConfigSetTable) {
  write_config("server=127.0.0.1:1\nservers=127.0.0.1:1\nhost_enabled=1\n");
  server_.context().cells->set_current_server("127.0.0.1:1");  // as the start sets it, however a test before left it
  auto& host = *server_.context().host_slot;
  auto generation = server_.context().cells->switch_generation();

  auto reply = server_.call("/config/set?key=server&value=127.0.0.1%3A2");
  EXPECT_TRUE(reply.body.starts_with("{\"ok\":true,\"config\":{\"server\":\"127.0.0.1:2\""));
  EXPECT_EQ(server_.context().cells->current_server(), "127.0.0.1:2");
  EXPECT_GT(server_.context().cells->switch_generation(), generation);

  reply = server_.call("/config/set?key=host_enabled&value=0");
  EXPECT_NE(reply.body.find("\"hostEnabled\":false"), std::string::npos);
  EXPECT_FALSE(host.enabled.load());
  EXPECT_FALSE(host.restart_requested.load());

  reply = server_.call("/config/set?key=host_name&value=Sal%C3%B3n");
  EXPECT_NE(reply.body.find("\"hostName\":\"Salón\""), std::string::npos);
  EXPECT_TRUE(host.restart_requested.load());
  EXPECT_NE(read_file(config_file()).find("host_name=Salón"), std::string::npos);

  auto before = read_file(config_file());
  reply = server_.call("/config/set?key=nonsense&value=1");
  EXPECT_TRUE(reply.body.starts_with("{\"ok\":false,\"config\":{"));
  EXPECT_EQ(read_file(config_file()), before);

  // A settings file that cannot be written: the page hears "ok" false and the stored values.
  host.restart_requested.store(false);
  fs::create_directories(env_.data() / "config.ini.tmp");
  reply = server_.call("/config/set?key=host_name&value=otro");
  EXPECT_TRUE(reply.body.starts_with("{\"ok\":false,\"config\":{")) << reply.body;
  EXPECT_NE(reply.body.find("\"hostName\":\"Salón\""), std::string::npos);
  EXPECT_FALSE(host.restart_requested.load());
  EXPECT_TRUE(logged("interfaz: no se pudo guardar la opción host_name en config.ini"));
  fs::remove(env_.data() / "config.ini.tmp");

  // Values no setting of theirs can hold are refused with the reason, the file left as it was.
  before = read_file(config_file());
  for (const char* key : {"language", "accent", "host_display", "host_virtual_display_device"}) {
    SCOPED_TRACE(key);
    reply = server_.call(fmt::format("/config/set?key={}&value={}", key, std::string(60000, 'x')));
    EXPECT_TRUE(reply.body.starts_with("{\"ok\":false,\"config\":{")) << reply.body.substr(0, 200);
    EXPECT_NE(reply.body.find(fmt::format("\"error\":\"{}: 60000 bytes, más de los", key)), std::string::npos)
        << reply.body.substr(0, 200);
  }
  // A language or a colour the window does not offer, with the reason.
  const std::pair<const char*, const char*> not_offered[] = {
      {"key=language&value=fr", "language: «fr» no es un idioma de la ventana (es o en)"},
      {"key=accent&value=%2300ff00",
       "accent: «#00ff00» no es uno de los colores de la ventana (D7E344, 57D7E2, E8B84A, 8FE07A o E2748C)"},
      // A rate cap that is no whole number: never read as "no cap".
      {"key=host_max_mbps&value=-5", "host_max_mbps: «-5» no es un número entero de 0 (sin tope) a 500 Mb/s"},
      {"key=host_max_mbps&value=4294967296",
       "host_max_mbps: «4294967296» no es un número entero de 0 (sin tope) a 500 Mb/s"},
      {"key=host_max_mbps&value=muchos", "host_max_mbps: «muchos» no es un número entero de 0 (sin tope) a 500 Mb/s"},
  };
  for (const auto& [query, why] : not_offered) {
    SCOPED_TRACE(query);
    auto json = nlohmann::json::parse(server_.call(std::string("/config/set?") + query).body);
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["error"], why);
  }
  EXPECT_EQ(read_file(config_file()), before);
  auto json = nlohmann::json::parse(server_.call("/config/set?key=accent&value=e2748c").body);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["config"]["accent"], "E2748C");
  // Past 500 a cap is saved as 500.
  json = nlohmann::json::parse(server_.call("/config/set?key=host_max_mbps&value=600").body);
  EXPECT_EQ(json["ok"], true);
  EXPECT_EQ(json["config"]["hostMaxMbps"], 500);
}

// A save refused reaches the page with its words as before and, beside them, the key of its kind
// and the parts those words name, so an English page says it in English.
TEST_F(UiServer, ARefusedSaveCarriesTheKeyOfItsKind) {
  const fs::path file = config_file();
  const fs::path tmp = env_.data() / "config.ini.tmp";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* key;
    fs::path named;
    std::string detail;
  };
  const Case cases[] = {
      {"the file a folder",
       [&] {
         fs::remove(file);
         fs::create_directories(file / "inside");
       },
       "set.save.err.unreadable", file,
       "no se escribe encima de " + file.string() + ", que no se puede leer (Is a directory)"},
      {"the temporary file a folder", [&] { fs::create_directories(tmp); }, "set.save.err.create", tmp,
       "no se pudo crear " + tmp.string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config("host_name=antes\n");
    c.arrange();
    auto json = nlohmann::json::parse(server_.call("/config/set?key=host_name&value=otro").body);
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["error"], c.detail);
    EXPECT_EQ(json["key"], c.key);
    EXPECT_EQ(json["values"]["file"], c.named.string());
    EXPECT_EQ(json["values"]["why"], "Is a directory");
    fs::remove_all(file);
    fs::remove_all(tmp);
  }
}

// A server no connection could use is refused with the page's reason key and the stored record;
// the file, the list and the bridge's server stay as they were. The list is cleaned one entry at a time.
TEST_F(UiServer, ConfigSetRefusesAServerWithTheReasonAndForgetsListedOnes) {
  write_config("server=127.0.0.1:1\nservers=127.0.0.1:1|phone:7575\n");
  server_.context().cells->set_current_server("127.0.0.1:1");
  const auto before = read_file(config_file());
  const std::pair<const char*, const char*> refused[] = {
      {"hello%20world", "set.conn.server.err.badHost"},
      {"127.0.0.1%3A99999", "set.conn.server.err.portRange"},
      {"127.0.0.1", "set.conn.server.err.noPort"},
      {"fe80%3A%3A1%3A7575", "set.conn.server.err.bareIpv6"},
      {"0.0.0.0%3A7575", "set.conn.server.err.noOneHost"},
      {"255.255.255.255%3A7575", "set.conn.server.err.noOneHost"},
      {"%5B%3A%3A%5D%3A7575", "set.conn.server.err.noOneHost"},
      {"224.0.0.251%3A7575", "set.conn.server.err.notUnicast"},
      {"%5Bff02%3A%3A1%5D%3A7575", "set.conn.server.err.notUnicast"},
  };
  for (const auto& [value, reason] : refused) {
    SCOPED_TRACE(value);
    auto reply = server_.call(fmt::format("/config/set?key=server&value={}", value));
    EXPECT_EQ(reply.status, 200);
    auto json = nlohmann::json::parse(reply.body);
    EXPECT_EQ(json["ok"], false);
    EXPECT_EQ(json["reason"], reason);
    EXPECT_TRUE(json["error"].get<std::string>().starts_with("servidor «")) << reply.body;
    EXPECT_EQ(json["config"]["servers"], nlohmann::json::array({"127.0.0.1:1", "phone:7575"}));
  }
  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(server_.context().cells->current_server(), "127.0.0.1:1");

  auto reply = server_.call("/config/set?key=server&value=%5B%3A%3A1%5D%3A7575");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["config"]["servers"],
            nlohmann::json::array({"[::1]:7575", "127.0.0.1:1", "phone:7575"}));
  reply = server_.call("/config/set?key=forgetServer&value=phone%3A7575");
  EXPECT_EQ(nlohmann::json::parse(reply.body)["config"]["servers"],
            nlohmann::json::array({"[::1]:7575", "127.0.0.1:1"}));
}

// What the load did to the file reaches the window once, in the settings record: a file that is not
// text set aside, a hand-edited number out of range shown as its default.
TEST_F(UiServer, TheSettingsRecordCarriesTheLoadsNotesOnce) {
  (void)server_.context().settings->take_notes();
  write_config("host_pad_kind=9\n");
  auto json = nlohmann::json::parse(server_.call("/config").body);
  EXPECT_EQ(json["hostPadKind"], 0);
  EXPECT_EQ(json["notes"],
            nlohmann::json::parse(R"([{"kind":"outOfRange","setting":"host_pad_kind","value":"9","detail":"0"}])"));
  EXPECT_FALSE(nlohmann::json::parse(server_.call("/config").body).contains("notes"));

  write_config("host_name=caf\xe9\n");
  json = nlohmann::json::parse(server_.call("/config").body);
  ASSERT_EQ(json["notes"].size(), 1u) << json.dump();
  EXPECT_EQ(json["notes"][0]["kind"], "setAside");
  EXPECT_TRUE(json["notes"][0]["value"].get<std::string>().starts_with("config.ini.damaged-"));
  EXPECT_TRUE(fs::exists(env_.data() / json["notes"][0]["value"].get<std::string>()));
  EXPECT_EQ(json["notes"][0]["detail"], "no es texto UTF-8");
  EXPECT_EQ(json["notes"][0]["key"], "set.note.why.notText");
  EXPECT_FALSE(nlohmann::json::parse(server_.call("/config").body).contains("notes"));

  // Larger than any settings file of the program's (sparse: nothing is written).
  {
    std::ofstream(config_file()).put('x');
    fs::resize_file(config_file(), core::store_size_limit + 1);
  }
  json = nlohmann::json::parse(server_.call("/config").body);
  ASSERT_EQ(json["notes"].size(), 1u) << json.dump();
  EXPECT_EQ(json["notes"][0]["detail"],
            fmt::format("ocupa más de {} bytes; no puede ser suyo", core::store_size_limit));
  EXPECT_EQ(json["notes"][0]["key"], "set.note.why.tooLarge");
  EXPECT_EQ(json["notes"][0]["values"]["limit"], std::to_string(core::store_size_limit));
}

// A data root that cannot hold the data folder: the change is refused, and nothing is written
// anywhere else (the working folder least of all).
TEST_F(UiServer, ConfigSetWithoutADataFolderIsRefusedAndWritesNothing) {
  fs::create_directories(env_.root() / "work");
  std::ofstream(env_.root() / "file") << "not a folder";
  auto places = test_file_places(env_);
  places.data.local_app_data = (env_.root() / "file" / "root").string();
  ServerHarness server(test_bridge_context(true, places, core::program_log()));
  auto was = fs::current_path();
  fs::current_path(env_.root() / "work");
  auto reply = server.call("/config/set?key=host_name&value=otro");
  fs::current_path(was);
  EXPECT_TRUE(reply.body.starts_with("{\"ok\":false,\"config\":{")) << reply.body;
  EXPECT_NE(reply.body.find("\"hostName\":\"\""), std::string::npos) << reply.body;
  EXPECT_NE(reply.body.find("no hay carpeta de datos"), std::string::npos) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["key"], "set.save.err.noDataFolder");
  EXPECT_TRUE(fs::is_empty(env_.root() / "work"));
}

// How many of this process's descriptors are open on `path`.
int descriptors_on(const fs::path& file) {
  const fs::path path = fs::weakly_canonical(file);
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    if (fs::read_symlink(entry.path(), link_error) == path) ++count;
  }
  return count;
}

// A save stuck on the disk (here: a FIFO at the save's temporary name, full and not read) holds
// its request and the next save waiting behind it, never the workers: the page's other requests
// are answered meanwhile, and both saves end once the disk moves again.
TEST_F(UiServer, ASaveStuckOnTheDiskLeavesTheOtherRequestsAnswered) {
  write_config("server=127.0.0.1:1\nservers=127.0.0.1:1\nhost_name=antes\n");
  const fs::path stuck = env_.data() / "config.ini.tmp";
  ASSERT_EQ(::mkfifo(stuck.c_str(), 0644), 0);
  int reader = ::open(stuck.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  int filler = ::open(stuck.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);

  auto first = std::async(std::launch::async, [&] { return server_.call("/config/set?key=host_name&value=uno").body; });
  // The save has its temporary file open and waits to write into it.
  ASSERT_TRUE(testkit::eventually([&] { return descriptors_on(stuck) == 2; }));
  auto second = std::async(std::launch::async,
                           [&] { return server_.call("/config/set?key=host_name&value=dos").body; });
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(server_.call("/config").body.find("\"hostName\":\"antes\""), std::string::npos);
    EXPECT_EQ(server_.call("/__host/pending").body, "{\"waiting\":false}");
  }

  // The disk moves again: the stuck save fails on a file that cannot be flushed, the next one lands.
  char sink[65536];
  ASSERT_TRUE(testkit::eventually([&] {
    while (::read(reader, sink, sizeof sink) > 0) {
    }
    return first.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_TRUE(first.get().starts_with("{\"ok\":false,")) << "a FIFO cannot be flushed";
  EXPECT_TRUE(second.get().starts_with("{\"ok\":true,"));
  ::close(reader);
  EXPECT_NE(read_file(config_file()).find("host_name=dos"), std::string::npos);
  EXPECT_NE(server_.call("/config").body.find("\"hostName\":\"dos\""), std::string::npos);
}

// A second start asks the running one to come forward: with this start's key the window's Show the
// program gave is called once per activation; without the key, never.
TEST(UiActivation, OnlyAKeyedActivationShowsTheWindow) {
  core::test_support::TempPlaces env;
  std::atomic<int> shown{0};
  UiServerOptions options;
  options.neighbours.show_window = [&] { ++shown; };
  ServerHarness server(test_bridge_context(true, env, core::program_log()), options);
  const std::string fields = "HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(server.exchange("GET /__activate " + fields).status, 403);
  EXPECT_EQ(shown.load(), 0);
  for (int i = 1; i <= 2; ++i) {
    EXPECT_EQ(server.exchange("GET " + server.with_token("/__activate") + " " + fields).status, 200);
    EXPECT_EQ(shown.load(), i);
  }
}

// The PC's own speaker test plays one at a time and at most 4 s: a request while one plays takes
// its place (the playing one is told to stop and has ended before the next starts), and a burst of
// requests holds one test at a time and ends with the last one playing.
TEST(UiSpeakerTest, OneAtATimeTheLatestPlaysNoneLongerThanTheBound) {
  core::test_support::TempPlaces env;
  std::mutex mutex;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> started;  // channel, milliseconds
  int playing = 0;
  int most_at_once = 0;
  UiServerOptions options;
  options.neighbours.speaker_test = [&](std::string, std::uint32_t channel, std::uint32_t ms,
                                        const std::atomic<bool>& stop) {
    {
      std::lock_guard lock(mutex);
      started.emplace_back(channel, ms);
      most_at_once = std::max(most_at_once, ++playing);
    }
    // Plays until a newer test (or the end of the server) stops it.
    testkit::eventually([&] { return stop.load(); }, std::chrono::minutes(5));
    std::lock_guard lock(mutex);
    --playing;
  };
  auto last_started = [&] {
    std::lock_guard lock(mutex);
    return started.empty() ? std::pair<std::uint32_t, std::uint32_t>{99, 0} : started.back();
  };
  ServerHarness server(test_bridge_context(true, env, core::program_log()), options);

  EXPECT_EQ(server.call("/__host/tone?ch=3&ms=4294967295").body, "{\"ok\":true,\"wire\":false}");
  ASSERT_TRUE(testkit::eventually([&] { return last_started() == std::pair<std::uint32_t, std::uint32_t>{3, 4000}; }));
  for (std::uint32_t ch = 10; ch <= 30; ++ch)
    EXPECT_EQ(server.call(fmt::format("/__host/tone?ch={}&ms=900", ch)).body, "{\"ok\":true,\"wire\":false}");
  ASSERT_TRUE(testkit::eventually([&] { return last_started() == std::pair<std::uint32_t, std::uint32_t>{30, 900}; }));

  std::lock_guard lock(mutex);
  EXPECT_EQ(most_at_once, 1);
  EXPECT_EQ(playing, 1);
  for (std::size_t i = 1; i < started.size(); ++i)
    EXPECT_LT(started[i - 1].first, started[i].first) << "in order, none twice";
}

TEST_F(UiServer, PairingCodeReachesAnOpenStream) {
  server_.context().info->set(std::string("{}"));
  RawConnection stream(server_.port());
  ASSERT_TRUE(stream.send(server_.page_request("/stream")));
  ASSERT_TRUE(stream.read_until("event: info\ndata: {}\n\n"));  // replayed: subscribed
  EXPECT_EQ(server_.call("/__pair?code=12a456").body, "{\"ok\":false,\"error\":\"6 dígitos\"}");
  EXPECT_EQ(server_.call("/__pair?code=1234567").body, "{\"ok\":false,\"error\":\"6 dígitos\"}");
  EXPECT_EQ(server_.call("/__pair?code=123456").body, "{\"ok\":true}");
  EXPECT_TRUE(stream.read_until("event: pairing\ndata: {\"needed\":false}\n\n"));
  EXPECT_EQ(take_pairing_code(*server_.context().pairing_code), "123456");
}

TEST_F(UiServer, ForgettingAPeerRewritesTheLinkStore) {
  auto slot = load_link_store(server_.context().link_store, server_.context().places, log_.log());
  core::Key32 key{};
  key[0] = 7;
  slot->with([&](std::shared_ptr<LinkStore>& store) {
    ASSERT_TRUE(pin_link_peer(*store, "srv1", key, "salón", log_.log()).has_value());
  });
  EXPECT_EQ(server_.call("/__peers").body, "{\"peers\":[{\"id\":\"srv1\",\"label\":\"salón\"}]}");
  auto path = *link_store_path(env_.places());
  fs::remove(path);
  EXPECT_EQ(server_.call("/__peers/forget?id=srv-1").body, "{\"ok\":true}");
  ASSERT_TRUE(fs::exists(path));
  auto fresh = load_link_store(std::make_shared<LinkStoreSlot>(), server_.context().places, log_.log());
  EXPECT_EQ(fresh->get().value()->peers.size(), 0u);
  EXPECT_EQ(server_.call("/__peers/forget?id=nadie").body, "{\"ok\":true}");  // still written
}

TEST_F(UiServer, BeaconsNotesAndTheUpdater) {
  auto reply = server_.call("/__update?op=apply");
  EXPECT_TRUE(reply.body.ends_with(",\"warn\":\"nada que instalar\"}")) << reply.body;
  EXPECT_NE(reply.body.find("\"current\":"), std::string::npos);  // the program's updater answers
  EXPECT_EQ(server_.call("/__update?op=check").body.find("warn"), std::string::npos);

  EXPECT_EQ(server_.call("/note?t=hola%0Amundo").body, "{\"ok\":true}");
  EXPECT_TRUE(logged("nota: holamundo"));
  EXPECT_EQ(server_.call("/__jserr?msg=boom%20%40%20app.js%3A3").body, "{\"ok\":true}");
  EXPECT_TRUE(logged("interfaz: ERROR de JavaScript — boom @ app.js:3"));
  EXPECT_EQ(server_.call("/select?vid=045e").body, "{\"ok\":false,\"error\":\"vid/pid no válidos\"}");
  EXPECT_EQ(server_.call("/select?vid=045E&pid=02ea").body, "{\"ok\":true}");
  EXPECT_EQ(server_.context().cells->selected_device_value(),
            (std::pair<std::uint16_t, std::uint16_t>{0x045E, 0x02EA}));
  EXPECT_EQ(server_.call("/uistate?s=a%3D1").body, "{\"ok\":false}");  // no bridge session
  // The rumble routes' reasons come with the page's key for them, which the page says in its language.
  EXPECT_EQ(server_.call("/rumble?lt=150&rm=x").body,
            "{\"ok\":false,\"error\":\"sin mando adjunto\",\"key\":\"tools.vib.why.noPad\"}");
  EXPECT_EQ(server_.call("/vibrate?motor=lm&pattern=pulso").body,
            "{\"ok\":false,\"error\":\"sin salida háptica\",\"key\":\"tools.vib.noHaptic\"}");
  EXPECT_EQ(server_.call("/haptics").body,
            "{\"available\":false,\"reason\":\"sin mando adjunto\",\"key\":\"tools.vib.why.noPad\"}");

  EXPECT_EQ(server_.call("/__err?csp=x").status, 204);
  EXPECT_EQ(
      server_.exchange(fmt::format("GET {} HTTP/1.1\r\nHost: localhost\r\n\r\n", server_.with_token("/__jsok?page")))
          .status,
      204);
  // What the program is and runs on first, its settings and devices, the reports and the log, the
  // page's counters last.
  auto diag = server_.call("/__diag").body;
  EXPECT_TRUE(std::regex_search(diag, std::regex("^Larkspool 1\\.0\\.1 \\(commit ([0-9a-f]{12}\\+?|unknown)\\)\n"
                                                 "--- sistema ---\nsistema operativo: .+\nnúcleo: Linux ")))
      << diag;
  for (const auto* part :
       {"\nsesión de escritorio: ", "\nservidor X: ", "\nsalidas X:", "\nsonido: ", "\nsalidas de sonido:",
        "\ncarpeta de datos: /", "\nregistro: /", "\n--- ajustes ---\n{\n \"server\": ",
        "\n--- aparatos ---\ndel móvil: ", "\n--- eventos ---\ncsp=x\n--- puente ---\n"})
    EXPECT_NE(diag.find(part), std::string::npos) << part << " in:\n" << diag;
  EXPECT_TRUE(diag.ends_with("\n--- contadores de la página ---\ninit=0 page=1 appjs_pedido=0 clientes_stream=0\n"))
      << diag;
  auto page = server_.exchange(fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server_.port()));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(server_.token()), std::string::npos);  // only the window's page carries it
  auto script = server_.exchange(fmt::format("GET /app.js HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", server_.port()));
  EXPECT_NE(script.body.find(fmt::format("http://127.0.0.1:{}", server_.port())), std::string::npos);
  EXPECT_EQ(script.body.find(server_.token()), std::string::npos);
}

// On an X display with RandR the page's display list is the server's outputs; Xvfb has no output
// free for a virtual display and X no HDR, and a uinput device that does not open leaves no
// gamepad: the page says each beside its switch.
// A stand-in for the uinput node that this user may write.
std::string writable_device(const std::filesystem::path& folder) {
  auto path = folder / "uinput";
  std::ofstream(path) << "";
  return path.string();
}

TEST_F(UiServer, TheDisplayListIsTheXDisplaysOutputs) {
  const auto no_device = (env_.root() / "no-uinput").string();
  auto xvfb = testkit::start_randr_desk();
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  // The display system chosen for this X display, as a start with DISPLAY and no other choice makes.
  auto on_x = platform::platform_options();
  on_x.x_display = (*xvfb)->display();
  on_x.handed_displays.reset();
  on_x.uinput = no_device;
  ServerHarness server(test_bridge_context(true, env_, core::program_log()),
                       with_updater(updater_, program_neighbours(on_x)));
  EXPECT_EQ(
      server.call("/__host/displays").body,
      "{\"displays\":[{\"device\":\"screen\",\"name\":\"screen\",\"primary\":true,\"width\":1920,"
      "\"height\":1080,\"refresh\":60,\"x\":0,\"y\":0}],\"off\":[],\"limits\":{\"noVirtualOutput\":true,\"noHdr\":true,"
      "\"remoteNeverResolves\":\"\",\"padUnwritable\":\"" +
          no_device + "\"}}");
  // A device the user may write leaves nothing to say.
  on_x.uinput = writable_device(env_.root());
  ServerHarness on_bus(test_bridge_context(true, env_, core::program_log()),
                       with_updater(updater_, program_neighbours(on_x)));
  EXPECT_NE(on_bus.call("/__host/displays").body.find(",\"padUnwritable\":\"\"}"), std::string::npos);
}

// The default neighbours with no sound server to reach: the sound ones answer as a failed listing
// does, and a scene starts and ends on its own when its output cannot be opened.
TEST_F(UiServer, TheDefaultNeighboursAnswerTheirFailurePaths) {
  auto on_bus = platform::platform_options();
  on_bus.uinput = writable_device(env_.root());
  ServerHarness server(test_bridge_context(true, env_, core::program_log()),
                       with_updater(updater_, program_neighbours(on_bus)));
  EXPECT_EQ(server.call("/__host/audio-devices").body, "{\"devices\":[]}");
  // The emulated displays have their driver's own monitor: nothing is out of reach.
  EXPECT_EQ(server.call("/__host/displays").body,
            "{\"displays\":[],\"off\":[],\"limits\":{\"noVirtualOutput\":false,\"noHdr\":false,"
            "\"remoteNeverResolves\":\"\",\"padUnwritable\":\"\"}}");
  EXPECT_EQ(server.call("/__host/speakers").body, "{\"channels\":0}");
  EXPECT_EQ(server.call("/__host/tags?path=%2Fx.mp3").body, "{\"ok\":false}");
  EXPECT_EQ(server.call("/__host/cover?path=%2Fx.mp3").body, "{\"ok\":false}");
  EXPECT_EQ(server.call("/__host/tone").body, "{\"ok\":true,\"wire\":false}");
  EXPECT_EQ(server.call("/__host/stage?op=start").body, "{\"ok\":true,\"paused\":false}");
  EXPECT_EQ(server.call("/__host/apps").body, "{\"apps\":[]}");
  EXPECT_EQ(server.call("/__host/apps/save?title=x").body, "{\"ok\":false,\"error\":\"host.error.bind\"}");
  EXPECT_EQ(server.call("/__host/pending").body, "{\"waiting\":false}");
  EXPECT_EQ(server.call("/__host/clients").body, "{\"clients\":[]}");
  EXPECT_EQ(server.call("/__host/pin?code=12345").body, "{\"ok\":false}");
}

}  // namespace
}  // namespace larkspool::client_vh
