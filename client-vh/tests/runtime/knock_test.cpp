// The streaming host's knock and the bridge's trust: a device that knocks is followed only when its
// identity is already pinned. The host task and the bridge runtime run together on one runtime,
// the fake phone listens on 127.0.0.2 at the phone's fixed port, and the knock is a real HTTP
// request to the host from that address. The test process keeps to a network namespace of its own,
// where that fixed port is nobody else's.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/connect.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <regex>

#include "client-vh/context/cells.h"
#include "client-vh/link/link_store.h"
#include "client-vh/runtime/bridge_parts.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/bridge_session.h"
#include "client-vh/runtime/session_state.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/runtime/loopback_host_options.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/async/notify.h"
#include "core/settings/settings.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"
#include "testkit/net/own_network.h"
#include "testkit/phone/fake_knocker.h"
#include "testkit/phone/fake_phone.h"
#include "testkit/rendezvous/fake_rendezvous.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;

constexpr const char* knocker_host = "127.0.0.2";
constexpr std::uint16_t phone_port = 7575;

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// What any GameStream client sends first; the host answers it whoever asks.
void knock_from(const char* host, std::uint16_t http_port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io,
                               asio::ip::tcp::endpoint(asio::ip::make_address(host), 0));  // the knock comes from there
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address(host), http_port));
  const std::string request = fmt::format(
      "GET /serverinfo?uniqueid=0123456789ABCDEF HTTP/1.1\r\nHost: {}:{}\r\nConnection: close\r\n\r\n", host,
      http_port);
  asio::write(socket, asio::buffer(request));
  std::string reply;
  asio::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);  // until the host closes
  ASSERT_NE(reply.find(" 200 "), std::string::npos) << reply;
}

class Knock : public ::testing::Test {
 protected:
  // Before any fixture starts its threads: they, and every socket they open, live in it.
  static void SetUpTestSuite() { own_network_ = testkit::own_network(); }
  void SetUp() override {
    if (!own_network_) GTEST_SKIP() << "a private network namespace needs root";
    // The host's rendezvous link goes to a fake the test can make speak.
    auto fake = testkit::FakeRendezvous::start();
    ASSERT_TRUE(fake.has_value());
    rendezvous_ = std::move(*fake);
    core::UserSettings settings;
    settings.server = previous_;
    settings.servers = {previous_};
    ASSERT_TRUE(context_.settings->save(settings));
    context_.cells->set_current_server(previous_);

    test_support::use_loopback_ports(host_options_, sessions_, context_.places);
    host_options_.shutdown_wait = 300ms;
    host_options_.start.rendezvous.endpoint = stream_host::rendezvous_endpoint_from(rendezvous_->endpoint().c_str());
    host_options_.clock = clock_;  // the knocks keep time by the runtime's clock
    host_ = io_.spawn_cancellable(streaming_host_task_with(host_task_parts(context_), host_options_));
    ASSERT_TRUE(
        eventually([&] { return cached_host_json(*context_.host_slot).value_or("").starts_with("{\"on\":true,"); }));

    // Pauses between passes wait until the test moves the clock, which it never does: a knock is
    // what ends them.
    clock_->on_sleep = [](core::AwaitingClock::duration, std::size_t) { return false; };
    RuntimeOptions options;
    options.clock = clock_;
    options.start_watcher = false;
    runtime_ = io_.spawn_cancellable(run_bridge_runtime(RuntimeTaskParts(context_), testkit::free_port(), options));
    // The server it had does not answer: the bridge waits in its pause, no session active.
    ASSERT_TRUE(eventually([&] { return context_.signals->retry_pause.load(); }));
  }
  void TearDown() override {
    if (!own_network_) return;
    context_.host_slot->enabled.store(false);
    context_.host_slot->restart.notify_one();
    EXPECT_TRUE(eventually([&] { return running_host_controls(*context_.host_slot) == nullptr; }));
    io_.cancel_all();
    EXPECT_EQ(runtime_.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(host_.wait_for(30s), std::future_status::ready);
  }

  static testkit::FakePhoneConfig knocker_config() {
    testkit::FakePhoneConfig config;
    config.host = knocker_host;
    config.port = phone_port;
    config.server_id = "móvil-que-llama";
    return config;
  }
  void knock() { knock_from(knocker_host, *host_options_.start.http_port); }
  std::uint64_t pauses() const { return context_.signals->retry_pauses.load(); }
  // Back in a pause on the server it had, one pause after `before`.
  bool paused_again_on_previous(std::uint64_t before) const { return paused_again_on(previous_, before + 1); }
  // In its pause number `count`, on `server`.
  bool paused_again_on(const std::string& server, std::uint64_t count) const {
    return eventually([&] {
      return pauses() == count && context_.signals->retry_pause.load() && context_.cells->current_server() == server;
    });
  }

  inline static bool own_network_ = false;

  std::unique_ptr<testkit::FakeRendezvous> rendezvous_;
  core::test_support::TempPlaces env_;
  // Nothing listens one port up from it: refused at once.
  const std::string previous_ = "127.0.0.1:1";
  const std::string knocker_ = fmt::format("{}:{}", knocker_host, phone_port);
  test_support::DesktopSessionOwned sessions_;  // outlives the runtime
  IoThread io_;
  testkit::CapturedLog log_;  // the bridge's lines and the host task's
  BridgeContext context_ = test_bridge_context(true, env_, log_.log());
  HostTaskOptions host_options_;
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  std::future<void> host_;
  std::future<core::Result<void>> runtime_;
};

TEST_F(Knock, AStrangerIsNotFollowedAndAPinnedPhoneIs) {
  testkit::FakePhone phone(knocker_config());
  ASSERT_TRUE(context_.settings->load().encryption);
  load_link_store(context_.link_store, context_.places, context_.log);
  auto store_path = link_store_path(env_.places());
  ASSERT_TRUE(store_path && std::filesystem::exists(*store_path));
  const std::string store_before = file_bytes(*store_path);

  const auto pauses_before = pauses();

  // Not pinned: the handshake meets an unknown server id and ends before any mode byte; the
  // bridge goes back to the server it had.
  knock();
  ASSERT_TRUE(phone.wait_until([](const auto& sessions) { return !sessions.empty() && sessions.back().ended; }));
  for (const auto& session : phone.sessions()) {
    EXPECT_TRUE(session.encrypted);
    EXPECT_TRUE(session.closed_before_mode);
    EXPECT_FALSE(session.login.has_value());
  }
  // Straight back to the old server, which still does not answer: the bridge pauses again.
  ASSERT_TRUE(paused_again_on_previous(pauses_before));
  // The log says why, in the words a person reads.
  EXPECT_TRUE(has_log_line(
      log_, literal(fmt::format(
                "puente: se ignora la llamada a la puerta de {}: no es un servidor reconocido (solo se sigue a los ya "
                "emparejados); se vuelve a {}",
                knocker_, previous_))));
  EXPECT_EQ(file_bytes(*store_path), store_before);

  // Pinned: the same knock is followed, in pinned mode, up to the login.
  auto pinned = context_.link_store->with([&](std::shared_ptr<LinkStore>& store) {
    return pin_link_peer(*store, phone.server_id(), phone.static_public(), knocker_host, log_.log());
  });
  ASSERT_TRUE(pinned && *pinned);
  const std::size_t seen = phone.sessions().size();
  knock();
  ASSERT_TRUE(phone.wait_until(
      [&](const auto& sessions) { return sessions.size() > seen && sessions.back().login.has_value(); }));
  EXPECT_EQ(phone.sessions().back().mode, std::optional<std::uint8_t>(2));
  EXPECT_TRUE(eventually([&] { return context_.signals->session_active.load(); }));
  EXPECT_EQ(context_.cells->current_server(), knocker_);
}

// Any address on the home network may knock with nothing behind it: each knock finds no phone and
// the bridge is back on its chosen server at once, however many addresses knock in turn.
TEST_F(Knock, KnocksWhereNothingAnswersLeaveTheChosenServer) {
  for (int last = 3; last <= 7; ++last) {
    const std::string host = fmt::format("127.0.0.{}", last);
    const std::string knocker = fmt::format("{}:{}", host, phone_port);
    SCOPED_TRACE(knocker);
    const auto before = pauses();
    knock_from(host.c_str(), *host_options_.start.http_port);
    // The knocker tried and given up, then the chosen server once more: back in its pause there.
    ASSERT_TRUE(paused_again_on_previous(before));
  }
  EXPECT_EQ(context_.settings->load().server, previous_);
}

// A stranger on the home network knocks with every request: its first knock is tried and leads
// nowhere, and the knocks after it are passed over for a while, costing neither a connection nor a
// log line; another address's knock is still followed.
TEST_F(Knock, AKnockerThatLedNowhereIsPassedOverForAWhile) {
  testkit::FakePhone phone(knocker_config());  // its identity is not pinned
  const auto before = pauses();
  knock();
  ASSERT_TRUE(paused_again_on_previous(before));
  ASSERT_TRUE(phone.wait_until([](const auto& sessions) { return sessions.size() == 1 && sessions.back().ended; }));
  for (int i = 0; i < 20; ++i) knock();
  // The host's events come in order: once this later knock is followed, the stranger's were met.
  knock_from("127.0.0.3", *host_options_.start.http_port);
  ASSERT_TRUE(paused_again_on_previous(before + 1));
  EXPECT_EQ(phone.sessions().size(), 1u);
  log_.flush_folded();
  EXPECT_EQ(log_.count(fmt::format("puente: {} está llamando a la puerta", knocker_)), 1u);
  EXPECT_EQ(log_.count(fmt::format("se ignora la llamada a la puerta de {}:", knocker_)), 1u);
}

// A knocker pushed aside by another knock before its try ended led nowhere all the same: its knocks
// are passed over for the quiet time on the runtime's clock, and followed again after it.
TEST_F(Knock, AKnockerPushedAsideIsPassedOverForAWhile) {
  testkit::FakeKnocker a("127.0.0.3", phone_port, testkit::KnockerListener::silent);
  testkit::FakeKnocker b("127.0.0.4", phone_port, testkit::KnockerListener::silent);
  testkit::FakeKnocker c("127.0.0.5", phone_port, testkit::KnockerListener::silent);
  const std::uint16_t http = *host_options_.start.http_port;
  auto server_of = [](const testkit::FakeKnocker& knocker) { return fmt::format("{}:{}", knocker.host(), phone_port); };
  // How often the bridge went for `knocker`: one line each time, written or counted in a fold.
  auto followed = [&](const testkit::FakeKnocker& knocker) {
    log_.flush_folded();
    const std::string line_of = fmt::format("puente: {} está llamando a la puerta", server_of(knocker));
    const std::regex folded(R"re(\(y (\d+) más como esta en 60 s\)$)re");
    std::size_t count = 0;
    for (const auto& line : log_.lines()) {
      std::smatch more;
      if (line.find(line_of) != std::string::npos)
        count += std::regex_search(line, more, folded) ? std::stoul(more[1]) : 1;
    }
    return count;
  };

  const auto before = pauses();
  ASSERT_TRUE(a.knock(http));
  ASSERT_TRUE(eventually([&] { return a.connections() == 1; }));  // a's try holds on in silence
  ASSERT_TRUE(b.knock(http));
  // a is given up for b, after the pause of a failed try.
  ASSERT_TRUE(paused_again_on(server_of(b), before + 1));

  ASSERT_TRUE(a.knock(http));
  // The host takes requests in order: once the next knocker is current, a's knock was met.
  ASSERT_TRUE(c.knock(http));
  ASSERT_TRUE(eventually([&] { return context_.cells->current_server() == server_of(c); }));
  EXPECT_EQ(followed(a), 1u);
  EXPECT_EQ(a.connections(), 1u);

  // Past the quiet time a is followed again: tried once whatever pause it meets has run out.
  clock_->advance(knock_quiet_time);
  ASSERT_TRUE(a.knock(http));
  EXPECT_TRUE(eventually([&] {
    if (a.connections() == 2) return true;
    if (context_.signals->retry_pause.load() && clock_->next_wake().value_or(0s) > 0s)
      clock_->advance(first_retry_delay);
    return false;
  }));
  EXPECT_EQ(followed(a), 2u);
}

TEST_F(Knock, ARelayedRequestIsNeverTheBridgesServer) {
  ASSERT_TRUE(rendezvous_->wait_for_lines(1));
  // The rendezvous server names an address a direct knock would be followed from (loopback counts as
  // the home network); the link is plain TCP, so that is no proof.
  for (std::uint32_t ch : {1u, 2u}) {
    ASSERT_TRUE(rendezvous_->send_open("call", ch, *host_options_.start.http_port, ch == 1 ? "127.0.0.9" : "::1"));
    ASSERT_TRUE(rendezvous_->send_data("call", ch, "GET /serverinfo?uniqueid=0123456789ABCDEF HTTP/1.1\r\n\r\n"));
    ASSERT_TRUE(rendezvous_->wait_until([&] { return rendezvous_->relay_closes("call", ch) == 1; }));
    EXPECT_NE(rendezvous_->relay_bytes("call", ch).find(" 200 "), std::string::npos);
  }
  // A direct knock after it: once that one is followed, the relayed request was handled before.
  testkit::FakePhone phone(knocker_config());
  knock();
  ASSERT_TRUE(phone.wait_until([](const auto& sessions) { return !sessions.empty(); }));
  // Only the log could show a move to the relayed address that went back at once.
  for (const char* moved : {R"(puente: 127\.0\.0\.9:)", "puente: .*::1"}) {
    EXPECT_FALSE(has_log_line(log_, moved));
  }
}

// The pinned phone goes away and comes back while strangers at other home addresses knock every
// half second, each with a listener of its own on the phone's ports. The bridge holds to its phone:
// no knock breaks a try of it, knockers are tried only in its pauses and never past them, so the
// phone is back at the same time on the runtime's clock as with nobody knocking. Time moves only
// when the test moves it, half a second per round of knocks.
class KnockFlood : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { own_network_ = testkit::own_network(); }
  void SetUp() override {
    if (!own_network_) GTEST_SKIP() << "a private network namespace needs root";
  }
  inline static bool own_network_ = false;
};

struct FloodCase {
  const char* name;
  int silent;                  // knockers whose listener holds every connection in silence
  int strangers;               // knockers whose listener is a phone of its own, never pinned here
  std::chrono::seconds away;   // how long the phone is gone
  std::chrono::seconds again;  // when the bridge has it again: its own tries' times, knocks or not
  // Each knocker knocks once as the phone's first session ends, before the bridge takes that end up.
  bool at_first_end = false;
};

// Held where a session has ended and the bridge has not yet taken the end up, once, when armed.
struct SessionEndGate {
  std::atomic<bool> armed{false};
  std::atomic<bool> held{false};
  core::NotifyOne release;
};

asio::awaitable<core::Result<void>> gated_session(std::shared_ptr<SessionEndGate> gate, SessionOptions options,
                                                  std::string server, std::string pc_name, SessionParts parts,
                                                  std::uint16_t usbip_port) {
  auto result = co_await bridge_session_loop(std::move(server), std::move(pc_name), std::move(parts), usbip_port,
                                             std::move(options));
  if (gate->armed.exchange(false)) {
    gate->held.store(true);
    co_await gate->release.wait();
  }
  co_return result;
}

// One run: the program's host task and bridge runtime on one clock, the phone at its fixed address.
class FloodRun {
 public:
  explicit FloodRun(const FloodCase& c) : case_(c) {
    core::UserSettings settings;
    settings.server = phone_server_;
    settings.servers = {phone_server_};
    EXPECT_TRUE(context_.settings->save(settings));
    context_.cells->set_current_server(phone_server_);
    phone_key_.fill(0x42);
    phone_ = std::make_unique<testkit::FakePhone>(phone_config());

    auto fake = testkit::FakeRendezvous::start();
    EXPECT_TRUE(fake.has_value());
    if (fake) rendezvous_ = std::move(*fake);
    test_support::use_loopback_ports(host_options_, sessions_, context_.places);
    host_options_.shutdown_wait = 300ms;
    if (rendezvous_)
      host_options_.start.rendezvous.endpoint = stream_host::rendezvous_endpoint_from(rendezvous_->endpoint().c_str());
    host_options_.clock = clock_;
    host_ = io_.spawn_cancellable(streaming_host_task_with(host_task_parts(context_), host_options_));
    RuntimeOptions options;
    options.clock = clock_;
    options.start_watcher = false;
    SessionOptions session_options;
    session_options.clock = clock_;
    options.session = [gate = gate_, session_options](std::string server, std::string pc, SessionParts parts,
                                                      std::uint16_t port) {
      return gated_session(gate, session_options, std::move(server), std::move(pc), std::move(parts), port);
    };
    runtime_ = io_.spawn_cancellable(run_bridge_runtime(RuntimeTaskParts(context_), testkit::free_port(), options));
  }
  ~FloodRun() {
    context_.host_slot->enabled.store(false);
    context_.host_slot->restart.notify_one();
    EXPECT_TRUE(eventually([&] { return running_host_controls(*context_.host_slot) == nullptr; }));
    io_.cancel_all();
    EXPECT_EQ(runtime_.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(host_.wait_for(30s), std::future_status::ready);
  }

  void run() {
    ASSERT_TRUE(
        eventually([&] { return cached_host_json(*context_.host_slot).value_or("").starts_with("{\"on\":true,"); }));
    // First contact on the home network pins the phone.
    ASSERT_TRUE(logged_in(*phone_));
    for (int i = 0; i < case_.silent + case_.strangers; ++i) {
      knockers_.push_back(std::make_unique<testkit::FakeKnocker>(
          fmt::format("127.0.0.{}", 10 + i), phone_port,
          i < case_.silent ? testkit::KnockerListener::silent : testkit::KnockerListener::stranger));
    }
    // While the phone is there, knocks change nothing.
    for (int round = 0; round < 4; ++round) step();
    ASSERT_TRUE(phone_->wait_until([](const auto& sessions) { return sessions.size() == 1 && !sessions[0].ended; }));
    EXPECT_EQ(tries(), std::vector<std::size_t>(knockers_.size(), 0));

    const auto pauses = context_.signals->retry_pauses.load();
    gate_->armed.store(case_.at_first_end);
    phone_.reset();
    const auto gone_at = clock_->now();
    if (case_.at_first_end) {
      // The pass that logged in began before the phone was pinned: the knocks wait all the same.
      ASSERT_TRUE(eventually([&] { return gate_->held.load(); }));
      for (auto& knocker : knockers_) ASSERT_TRUE(knocker->knock(*host_options_.start.http_port)) << knocker->host();
      gate_->release.notify_one();
    }
    ASSERT_TRUE(eventually([&] { return context_.signals->retry_pauses.load() == pauses + 1; }));
    std::optional<core::AwaitingClock::duration> again;
    while (!again) {
      ASSERT_LT(clock_->now() - gone_at, 60s) << "the phone is not back";
      if (!phone_ && clock_->now() - gone_at >= case_.away)
        phone_ = std::make_unique<testkit::FakePhone>(phone_config());
      step();
      // Until the bridge has the phone, or waits on the clock again.
      ASSERT_TRUE(eventually([&] { return (phone_ && has_login(*phone_)) || clock_->next_wake().value_or(0s) > 0s; }))
          << "neither the phone nor a wait on the clock: at " << context_.cells->current_server()
          << (context_.signals->session_active.load() ? ", logged in" : "");
      if (phone_ && has_login(*phone_)) again = clock_->now() - gone_at;
    }
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(*again), case_.again);

    // With the phone there again, knocks go on for longer than a knocker's quiet time: nobody else
    // is tried.
    const auto tried = tries();
    for (int round = 0; round < 50; ++round) step();
    EXPECT_EQ(tries(), tried);
    EXPECT_TRUE(phone_->wait_until([](const auto& sessions) { return sessions.size() == 1 && !sessions[0].ended; }));

    // Knockers are tried only while the phone is away, each at most once per quiet time.
    const auto most = static_cast<std::size_t>(*again / knock_quiet_time) + 1;
    for (std::size_t i = 0; i < knockers_.size(); ++i) {
      SCOPED_TRACE(knockers_[i]->host());
      EXPECT_LE(tried[i], most);
      EXPECT_LE(knockers_[i]->connections(), most);
      // The bridge says so before it goes for a knocker.
      if (knockers_[i]->connections() > 0) {
        EXPECT_GE(tried[i], 1u);
      }
      // A knocker's lines are folded: one of each kind (its knock followed, where that led) within
      // the minute of the fold, the rest counted.
      if (std::chrono::steady_clock::now() - started_ < 50s) {
        EXPECT_LE(lines_naming(knockers_[i]->host()), 2u);
      }
    }
  }

 private:
  static bool has_login(const testkit::FakePhone& phone) {
    auto sessions = phone.sessions();
    return !sessions.empty() && sessions.back().login.has_value() && !sessions.back().ended;
  }
  static bool logged_in(const testkit::FakePhone& phone) {
    return phone.wait_until(
        [](const auto& sessions) { return !sessions.empty() && sessions.back().login.has_value(); });
  }
  testkit::FakePhoneConfig phone_config() const {
    testkit::FakePhoneConfig config;
    config.host = "127.0.0.1";
    config.port = phone_port;
    config.server_id = "móvil";
    config.static_private = phone_key_;
    return config;
  }
  // A round of knocks, then half a second on the clock.
  void step() {
    for (auto& knocker : knockers_) ASSERT_TRUE(knocker->knock(*host_options_.start.http_port)) << knocker->host();
    clock_->advance(500ms);
  }
  // Each knocker's tries so far, as the bridge logged them: one line when it goes for one, written
  // or counted in a fold (the folds are written out first).
  std::vector<std::size_t> tries() {
    log_.flush_folded();
    std::vector<std::size_t> counts;
    for (const auto& knocker : knockers_) {
      const std::string followed = fmt::format("puente: {}:{} está llamando a la puerta", knocker->host(), phone_port);
      std::size_t count = 0;
      for (const auto& line : log_.lines()) {
        if (line.find(followed) == std::string::npos) continue;
        std::smatch more;
        count += std::regex_search(line, more, folded_count) ? std::stoul(more[1]) : 1;
      }
      counts.push_back(count);
    }
    return counts;
  }
  // The knock lines naming a knocker, written as they came (not the counts of a fold).
  std::size_t lines_naming(const std::string& host) const {
    std::size_t count = 0;
    for (const auto& line : log_.lines())
      count += line.find("puerta") != std::string::npos && line.find(host + ":") != std::string::npos &&
               !std::regex_search(line, folded_count);
    return count;
  }
  inline static const std::regex folded_count{R"re(\(y (\d+) más como esta en 60 s\)$)re"};

  const FloodCase& case_;
  const std::string phone_server_ = fmt::format("127.0.0.1:{}", phone_port);
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  core::test_support::TempPlaces env_;
  core::Key32 phone_key_{};
  std::unique_ptr<testkit::FakePhone> phone_;
  std::shared_ptr<SessionEndGate> gate_ = std::make_shared<SessionEndGate>();
  std::unique_ptr<testkit::FakeRendezvous> rendezvous_;
  test_support::DesktopSessionOwned sessions_;  // outlives the runtime
  IoThread io_;
  // The bridge's and the host task's lines.
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(true, env_, log_.log());
  HostTaskOptions host_options_;
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::wait);
  std::future<void> host_;
  std::future<core::Result<void>> runtime_;
  std::vector<std::unique_ptr<testkit::FakeKnocker>> knockers_;
};

TEST_F(KnockFlood, ThePhoneIsBackOnItsOwnTimeWhateverKnocks) {
  // The pauses after the phone goes: 3, 6, 8, 8 s; it is tried at 3, 9, 17 and 25 s.
  const FloodCase cases[] = {
      {"nobody knocks", 0, 0, 1s, 3s},
      {"ten strangers", 0, 10, 1s, 3s},
      {"thirty in silence", 30, 0, 1s, 3s},
      {"thirty in silence as the first session ends", 30, 0, 1s, 3s, true},
      {"ten strangers as the first session ends", 0, 10, 1s, 3s, true},
      {"nobody knocks, gone 22 s", 0, 0, 22s, 25s},
      {"one in silence, gone 22 s", 1, 0, 22s, 25s},
      {"thirty of both kinds, gone 22 s", 15, 15, 22s, 25s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloodRun(c).run();
  }
}

}  // namespace
}  // namespace larkspool::client_vh
