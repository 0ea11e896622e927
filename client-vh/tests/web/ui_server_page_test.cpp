// The interface server's page and event stream over the wire: stored texts replayed then live events,
// the gate, the other account, the head read in pieces, the technical report, the pairing code.
#include "client-vh/tests/web/ui_server_fixture.h"

extern char** environ;

namespace larkspool::client_vh {
namespace {

using namespace ui_server_fixture;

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

}  // namespace
}  // namespace larkspool::client_vh
