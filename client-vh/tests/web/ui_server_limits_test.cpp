// The interface server's limits: mute and idle connections, slow stream readers, unread covers,
// the reply budget, each address's quota, accept failures.
#include "client-vh/tests/web/ui_server_fixture.h"

namespace larkspool::client_vh {
namespace {

using namespace ui_server_fixture;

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

}  // namespace
}  // namespace larkspool::client_vh
