// The rendezvous client against the fake server on loopback, with a clock the test steps.
#include "stream-host/rendezvous/rendezvous_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "stream-host/rendezvous/message_handling.h"
#include "stream-host/rendezvous/rendezvous_host.h"
#include "stream-host/rendezvous/rendezvous_limits.h"
#include "stream-host/state/task_handle.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"
#include "testkit/net/packet_capture.h"
#include "testkit/process/run_command.h"
#include "testkit/rendezvous/fake_rendezvous.h"

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
using testkit::eventually;
using testkit::FakeRendezvous;
using testkit::FakeRendezvousOptions;
using testkit::ManualClock;
using testkit::RendezvousMode;

using testkit::run_command;

// Used on the identity file's text, whose line end must not get into the expected JSON. Only the
// tail is cut, and text of nothing but blanks and line ends becomes empty.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

class RendezvousClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two threads serve io_, so the test thread can block on a future while the client's
    // coroutines go on. Without guard_ both run() calls could return at once, as nothing is queued
    // yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto identity = load_or_create_host_identity(folder_.path(), core::program_log());
    ASSERT_TRUE(identity.has_value());
    identity_ = std::move(*identity);
    config_.local_ip = asio::ip::make_address("127.0.0.1");
    // These numbers appear again in the register and answer lines the cases expect. The fixture
    // opens none of them; the relay cases put the port of a real listener here before
    // start_client().
    config_.http_port = 17001;
    config_.https_port = 17002;
    config_.rtsp_port = 17003;
    config_.video_port = 17004;
    config_.control_port = 17005;
    config_.audio_port = 17006;
    config_.remote_enabled = true;
  }

  // The task is joined while io_ still has its threads, as the join itself runs there. Stopping
  // io_ first would leave get() waiting for a coroutine that nobody resumes. The threads are
  // joined last, before the members they use are destroyed.
  void TearDown() override {
    if (task_) {
      task_->abort();
      asio::co_spawn(io_, task_->join(), asio::use_future).get();
    }
    host_.reset();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  void start_fake(FakeRendezvousOptions options = {}) {
    auto fake = FakeRendezvous::start(std::move(options));
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    // The client learns the fake's address from endpoint_, so start_fake() has to come before
    // start_client().
    endpoint_ = rendezvous_endpoint_from(fake_->endpoint().c_str());
  }

  // Takes copies of config_, identity_ and endpoint_, so a case sets those first. It also creates
  // host_, which is null until then; the cases that reach into relays or media_sockets do so
  // afterwards.
  void start_client() {
    host_ = std::make_shared<RendezvousHost>(RendezvousHost{
        .identity = std::make_shared<const HostIdentity>(identity_),
        .config = std::make_shared<const HostConfig>(config_),
        .relays = std::make_shared<RelayMap>(),
        .media_sockets = std::make_shared<MediaSocketsSlot>(),
        .public_address = std::make_shared<PublicAddress>(std::make_shared<ServerNotices>()),
        .local_addresses = std::make_shared<LocalAddresses>(LocalAddressFacts{config_.local_ip, config_.mac, "", {}},
                                                            std::make_shared<ServerNotices>()),
    });
    RendezvousOptions options{.clock = clock_};
    // Reports are appended from the threads running io_ while count_status() reads them from the
    // test thread, so both take mutex_.
    options.observer = [this](const RemoteStatus& status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    };
    options.endpoint = endpoint_;
    task_ = TaskHandle::spawn(io_.get_executor(), rendezvous_client(host_, log_.log(), std::move(options)), log_.log());
  }

  std::vector<std::string> log() const { return log_.lines(); }
  std::size_t count_log(std::string_view line) {
    // A captured line must equal the text in full, so a log message with anything appended does
    // not count.
    auto lines = log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool wait_log(std::string_view line, std::size_t times = 1) {
    return eventually([&] { return count_log(line) >= times; });
  }
  // Reports of a kind carrying `text` (the address, the reason).
  std::size_t count_status(RemoteStatus::Kind kind, std::string_view text = {}) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(statuses_.begin(), statuses_.end(), [&](const RemoteStatus& status) {
      // The text is compared even when the caller leaves it out, in which case it matches reports
      // with an empty text.
      return status.kind == kind && status.text == text;
    }));
  }
  bool wait_status(RemoteStatus::Kind kind, std::string_view text = {}, std::size_t times = 1) {
    // Waits for at least `times` reports since the start of the test. The retry cases pass their
    // round number here, so that an earlier round's report does not satisfy a later wait.
    return eventually([&] { return count_status(kind, text) >= times; });
  }
  // Lines of the newest connection, parsed by the test.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& line : fake_->lines()) out.push_back(line.text);
    return out;
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  testing::TempFolder folder_;
  HostIdentity identity_;
  HostConfig config_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<FakeRendezvous> fake_;
  RendezvousEndpoint endpoint_;  // the fake's, once it runs
  std::shared_ptr<RendezvousHost> host_;
  std::shared_ptr<TaskHandle> task_;
  testkit::CapturedLog log_;
  // Guards statuses_ alone; the captured log and the fake are read without it.
  std::mutex mutex_;
  std::vector<RemoteStatus> statuses_;
};

constexpr std::string_view connecting_line = "fuera de casa: conectando con el punto de encuentro\u2026";

// The rule is about the last label, in any letter case and with or without a closing dot.
// "x.INVALID." counts, "notinvalid" does not as the label is longer, and "a.invalid.com" does not
// as the label is not last.
TEST(NameNeverResolves, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"encuentro.larkspool.invalid", true},
      {"x.INVALID.", true},
      {"invalid", true},
      {"notinvalid", false},
      {"invalid.example", false},
      {"127.0.0.1", false},
      {"", false},
      {"a.invalid.com", false},
  };
  for (const auto& [host, never] : cases) EXPECT_EQ(name_never_resolves(host), never) << host;
}

// A server under .invalid is said to be missing once, with what would make it work, and never
// looked up: the client ends instead of retrying for ever.
TEST_F(RendezvousClientTest, AServerNameThatNeverResolvesIsSaidOnceAndNotTried) {
  // Set by hand in place of start_fake(): no server is needed for a name that is not looked up.
  endpoint_ = RendezvousEndpoint{"encuentro.larkspool.invalid", 7590};
  start_client();
  // Joined without an abort, so it completes only if the client ends by itself. The 60 s are real
  // time and bound the failure; the manual clock is not stepped, so a client waiting to retry
  // would stay there and fail the check.
  auto joined = asio::co_spawn(io_, task_->join(), asio::use_future);
  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready);
  // The task has already been joined, so TearDown is left nothing to abort.
  task_.reset();
  EXPECT_EQ(count_status(RemoteStatus::Kind::NoServer, "encuentro.larkspool.invalid:7590"), 1u);
  EXPECT_EQ(count_status(RemoteStatus::Kind::Connecting), 0u);
  auto lines = log();
  // One line in the whole log also shows that the usual connecting line was not written.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("fuera de casa: no hay punto de encuentro: encuentro.larkspool.invalid:7590 es un "
                           "nombre bajo .invalid, que nunca se resuelve; no se intenta."))
      << lines[0];
}

// The expected register line is built from the files on disk and an outside digest instead of the
// client's own helpers, so an error shared by client and helper would still show.
TEST_F(RendezvousClientTest, RegistersWithTheFilesIdentityThenBeatsEveryThirtySeconds) {
  start_fake();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  std::string id = trimmed(testing::read_all(folder_.path() / "host-id.txt"));
  // openssl writes the certificate as DER and sha256sum hashes it. The first 16 hex digits of that
  // are the ident the host must send.
  std::string digest = run_command(
      fmt::format("openssl x509 -in '{}' -outform der | sha256sum", (folder_.path() / "host-cert.pem").string()));
  // If either tool is missing the output is too short, and the test stops here with a clear
  // failure.
  ASSERT_GE(digest.size(), 16u);
  EXPECT_EQ(
      fake_->lines()[0].text,
      fmt::format("{{\"t\":\"register\",\"host\":\"{}\",\"ident\":\"{}\",\"local\":\"127.0.0.1\",\"ports\":{{"
                  "\"http\":17001,\"https\":17002,\"rtsp\":17003,\"video\":17004,\"control\":17005,\"audio\":17006}},"
                  "\"version\":\"1.0.1\"}}",
                  id, digest.substr(0, 16)));
  EXPECT_EQ(log().front(), connecting_line);
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Ready, "203.0.113.9"));
  EXPECT_EQ(count_log("fuera de casa: listo; desde la calle este PC se ve como 203.0.113.9"), 1u);
  // The address from the server's reply must also land in the shared object the rest of the host
  // reads, not just in the report.
  EXPECT_EQ(public_address(*host_->public_address), "203.0.113.9");

  // The beat is the only sleeper of a serving session.
  for (int beat = 1; beat <= 3; ++beat) {
    // Wait until the client is asleep before stepping the clock. An advance made earlier would
    // pass before the sleep was set, and the beat would then come 30 s later than the test
    // expects. The wake is counted from the present, so it is 30 s again in each round.
    ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(30s); }));
    // Before beat n there are n lines: the register line and n - 1 beats. A beat sent early would
    // show here.
    EXPECT_EQ(fake_->lines().size(), static_cast<std::size_t>(beat));
    clock_->advance(30s);
    ASSERT_TRUE(fake_->wait_for_lines(static_cast<std::size_t>(beat) + 1));
    EXPECT_EQ(fake_->lines().back().text, "{\"t\":\"beat\"}");
  }
  EXPECT_EQ(fake_->connections(), 1u);
}

TEST_F(RendezvousClientTest, ErrorAndReplacedAreLoggedAndGarbageWritesNothing) {
  start_fake();
  start_client();
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Ready, "203.0.113.9"));
  ASSERT_TRUE(fake_->send_error("PC desconocido"));
  ASSERT_TRUE(fake_->send_replaced());
  // Each entry is wrong in its own way: not JSON, blank, an unknown type, a message that is the
  // host's to send, an array, missing fields, a port given as a string, or a channel that was not
  // opened. None may bring an answer or end the session.
  const std::string garbage[] = {
      "garbage",
      "",
      "   ",
      "{\"t\":\"wave\",\"token\":\"x\"}",
      "{\"t\":\"beat\"}\r",
      "[\"knock\",\"k\"]",
      "{\"t\":\"knock\"}",
      "{\"t\":\"open\",\"token\":\"k\",\"ch\":1,\"port\":\"17001\"}",
      "{\"t\":\"data\",\"token\":\"none\",\"ch\":9,\"b64\":\"aGk=\"}",
      "{\"t\":\"close\",\"token\":\"none\",\"ch\":9}",
      // Longer than any line the host keeps; a knock hides inside it so a cut-off would answer.
      "{\"t\":\"knock\",\"token\":\"long\",\"name\":\"" + std::string(1 << 20, 'x') + "\"}",
  };
  for (const auto& line : garbage) ASSERT_TRUE(fake_->send_raw(line));
  // A valid knock closes the series. The messages go down one connection in order, so once k1 is
  // answered the lines before it have been dealt with, and a count of two lines shows they
  // produced no output.
  ASSERT_TRUE(fake_->send_knock("k1", "", {}));
  ASSERT_TRUE(fake_->wait_for_lines(2));
  auto lines = texts();
  ASSERT_EQ(lines.size(), 2u);  // register, then the answer to k1 only
  // The answer accepts and offers the local address first and then the public one, both with the
  // same three ports.
  EXPECT_EQ(
      lines[1],
      fmt::format("{{\"t\":\"answer\",\"token\":\"k1\",\"accept\":true,\"ident\":\"{}\",\"candidates\":["
                  "{{\"kind\":\"local\",\"ip\":\"127.0.0.1\",\"video\":17004,\"control\":17005,\"audio\":17006}},"
                  "{{\"kind\":\"public\",\"ip\":\"203.0.113.9\",\"video\":17004,\"control\":17005,\"audio\":17006}}]}}",
                  host_ident(identity_.cert_der)));
  EXPECT_EQ(
      count_log("fuera de casa: sin enlace (el punto de encuentro rechaza el registro: PC desconocido); se reintenta"),
      1u);
  EXPECT_EQ(count_log("fuera de casa: sin enlace (otra conexión de este mismo PC ocupó el sitio); se reintenta"), 1u);
  // A knock with an empty name is logged under the words for "no name", and the empty candidate
  // list leaves nothing after the colon.
  EXPECT_EQ(count_log("fuera de casa: llama «sin nombre» con 0 candidatura(s): "), 1u);
  // No media sockets were put in the slot, and that is what gets reported, though the knock has no
  // candidates either. The call is still accepted.
  EXPECT_EQ(
      count_log("fuera de casa: no puedo perforar porque el host no está en marcha (los sockets de flujo los abre él)"),
      1u);
  EXPECT_EQ(
      count_log("fuera de casa: contesto a la llamada (acepto) con 2 candidatura(s): local 127.0.0.1:17004,17005,17006 "
                "\xC2\xB7 public 203.0.113.9:17004,17005,17006"),
      1u);
  // Neither the error nor the replaced message made the client drop its link: the same connection
  // carried everything.
  EXPECT_EQ(fake_->connections(), 1u);
  EXPECT_EQ(fake_->closed_connections(), 0u);
}

// What the server says is the host's public address becomes a candidate only when it is an IP
// address; anything else is never echoed to a phone.
TEST_F(RendezvousClientTest, APublicAddressThatIsNoIpIsNotOffered) {
  start_fake({.public_address = "not an ip"});
  start_client();
  ASSERT_TRUE(
      wait_log("fuera de casa: listo, pero el punto de encuentro no dijo una dirección IP como dirección "
               "pública; se ofrece solo la local"));
  // The text the server sent is not kept, so no later answer can repeat it.
  EXPECT_EQ(public_address(*host_->public_address), "");
  // An address with a port is no bare IP either. The knock follows on the same connection, so its
  // answer is written after this reply was handled.
  ASSERT_TRUE(fake_->send_registered("203.0.113.7:80"));
  ASSERT_TRUE(fake_->send_knock("k1", "Ana", {}));
  ASSERT_TRUE(fake_->wait_for_lines(2));
  // With no public address the candidate list holds the local entry alone; no empty public entry
  // takes its place.
  EXPECT_EQ(texts()[1],
            fmt::format("{{\"t\":\"answer\",\"token\":\"k1\",\"accept\":true,\"ident\":\"{}\",\"candidates\":["
                        "{{\"kind\":\"local\",\"ip\":\"127.0.0.1\",\"video\":17004,\"control\":17005,"
                        "\"audio\":17006}}]}}",
                        host_ident(identity_.cert_der)));
  EXPECT_EQ(public_address(*host_->public_address), "");
  // A valid one later is taken as before.
  ASSERT_TRUE(fake_->send_registered("203.0.113.8"));
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Ready, "203.0.113.8"));
  EXPECT_EQ(public_address(*host_->public_address), "203.0.113.8");
  EXPECT_EQ(count_log("fuera de casa: listo, pero el punto de encuentro no dijo una dirección IP como dirección "
                      "pública; se ofrece solo la local"),
            2u);
}

TEST_F(RendezvousClientTest, AClosingServerIsRetriedWithDoublingDelays) {
  start_fake({.mode = RendezvousMode::CloseAfterFirst});
  start_client();
  const std::string offline = "el punto de encuentro cerró la conexión";
  // The wait doubles from 10 s up to 160 s. The next would be 320 s but is held at 300 s, and the
  // second 300 s shows that it stays there.
  const std::chrono::seconds delays[] = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
  std::size_t round = 0;
  for (auto delay : delays) {
    ++round;
    SCOPED_TRACE(round);
    // The order of the three checks counts: the drop is reported, the client is asleep for exactly
    // this delay, and no new connection has been made meanwhile. Only then does the clock move.
    ASSERT_TRUE(wait_status(RemoteStatus::Kind::Offline, offline, round));
    ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(delay); }));
    EXPECT_EQ(fake_->connections(), round);
    clock_->advance(delay);
  }
  // The last advance leads to one more attempt: seven delays give eight connections, eight drops
  // and, below, eight connecting lines.
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Offline, offline, round + 1));
  // Every connection began with register.
  for (const auto& line : fake_->lines()) EXPECT_TRUE(line.text.starts_with("{\"t\":\"register\"")) << line.text;
  EXPECT_EQ(count_log(connecting_line), round + 1);
}

// A server that sets a challenge registers the host only once the host shows its certificate
// and signs the challenge with its key; the fake checks both with its own code.
TEST_F(RendezvousClientTest, AChallengeIsAnsweredWithTheCertificateAndASignatureOfTheHostKey) {
  start_fake({.challenge = true});
  start_client();
  // Ready comes after the proof, so the fake's counters are already settled when they are read.
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Ready, "203.0.113.9"));
  EXPECT_EQ(fake_->proofs_verified(), 1u);
  EXPECT_EQ(fake_->proofs_refused(), 0u);
  auto lines = texts();
  ASSERT_GE(lines.size(), 2u);
  // The proof is the line straight after register, on the same connection, as the connection count
  // confirms.
  EXPECT_TRUE(lines[1].starts_with("{\"t\":\"prove\",\"cert\":\"")) << lines[1];
  EXPECT_EQ(fake_->connections(), 1u);
}

// Drops between registrations do not add up: after a session the server registered, the wait
// starts again at its first length.
TEST_F(RendezvousClientTest, EachRegisteredSessionStartsTheWaitsOverAgain) {
  start_fake();
  start_client();
  const std::string ready = "203.0.113.9";
  const std::string offline = "el punto de encuentro cerró la conexión";
  // If the waits added up across sessions, round 2 would sleep 20 s and the check for 10 s would
  // fail.
  for (std::size_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_status(RemoteStatus::Kind::Ready, ready, round));
    // The close comes after Ready for this round, so it ends a session that was registered. One
    // closed before that would be a failed attempt, whose delays grow as in the case above.
    fake_->close_newest();
    ASSERT_TRUE(wait_status(RemoteStatus::Kind::Offline, offline, round));
    ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(10s); }));
    clock_->advance(10s);
  }
  // The fifth report shows that the fourth wait also ended in a new session.
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Ready, ready, 5));
}

TEST_F(RendezvousClientTest, AMuteServerIsGivenTenSeconds) {
  start_fake({.mode = RendezvousMode::Mute});
  start_client();
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Connecting));
  // This 10 s wake is the limit on waiting for the server's reply. It is a different sleep from
  // the one checked further down, which has the same length.
  ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(10s); }));
  clock_->advance(10s);
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Offline, "el punto de encuentro no contesta"));
  // Checked after the Offline report, so this is the first retry delay and no longer the reply
  // limit.
  ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(10s); }));
  EXPECT_EQ(fake_->connections(), 0u);
}

TEST_F(RendezvousClientTest, ARefusedOrUnknownServerGivesItsReason) {
  // Nothing is expected to listen on port 1 of loopback, so the connect fails at once. The reason
  // reported is the system's own text for that error.
  endpoint_ = {"127.0.0.1", 1};
  start_client();
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Offline, "Connection refused"));
}

TEST_F(RendezvousClientTest, WithRemoteAccessOffItLogsOnceAndDialsNothing) {
  start_fake();
  // Changed before start_client(), which copies the config. The fake is running, so zero
  // connections means that the client did not dial, not that it had nowhere to go.
  config_.remote_enabled = false;
  start_client();
  // No abort is sent: get() returns because the client ends by itself when remote access is off.
  asio::co_spawn(io_, task_->join(), asio::use_future).get();
  // The whole log is compared, so any further line fails the case too.
  EXPECT_EQ(log(), std::vector<std::string>{"fuera de casa: apagado"});
  EXPECT_EQ(fake_->connections(), 0u);
}

// ---- relay channels ----

// A loopback service for relay tests: each connection gets `reply` and is closed, and what the
// phone sent before the channel ended is kept.
class LoopbackService {
 public:
  // Binding to port 0 lets the system pick a free port, which port() reads back. The socket
  // listens before the thread starts, so a connection made right after construction waits in the
  // backlog until the accept. The thread accepts one connection and then ends, so a service serves
  // one channel.
  explicit LoopbackService(std::string reply) : reply_(std::move(reply)) {
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    thread_ = std::thread([this] {
      asio::ip::tcp::socket socket(io_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::write(socket, asio::buffer(reply_), ec);
      // Ends the sending direction and keeps reading. The relay sees the end of the reply while
      // the phone's bytes can still arrive.
      socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      std::string got;
      std::array<char, 4096> chunk;
      for (;;) {
        std::size_t n = socket.read_some(asio::buffer(chunk), ec);
        // Appending before the error check is correct, because read_some() returns 0 along with an
        // error. The end of the stream arrives as an error too, and is the normal way out of the
        // loop.
        got.append(chunk.data(), n);
        if (ec) break;
      }
      // The lock is taken after the reading is done, so received() does not block while the
      // connection is open. The bytes and done_ are published together.
      std::lock_guard lock(mutex_);
      received_ = std::move(got);
      done_ = true;
    });
  }
  ~LoopbackService() {
    // A shutdown wakes an accept that nothing came to; a close would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // With a connection accepted, this waits until the relay closes its side, since the thread
    // reads to the end of the stream.
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  // What the phone sent, once the service saw the end of the stream.
  std::optional<std::string> received() {
    std::lock_guard lock(mutex_);
    // No value means the stream has not ended, or that nothing connected. An empty string means
    // that it ended without any bytes.
    if (!done_) return std::nullopt;
    return received_;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  std::string reply_;
  // Started in the constructor's body, when the members declared below it are already built, so
  // the thread can use the mutex and the flag.
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
  bool done_ = false;
};

// Makes bytes whose order can be checked. The first term alone would repeat every 256 bytes; i / 7
// shifts it, so byte 0 is 0 while byte 256 is 36. Both terms together repeat after 1792 bytes,
// which does not divide 16384, so two full blocks in the wrong order would not compare equal.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return bytes;
}

TEST_F(RendezvousClientTest, ServiceBytesComeBackInBlocksInOrderThenOneClose) {
  start_fake();
  // One service per size, on the two ports a relay may reach besides RTSP.
  LoopbackService small(pattern(1));
  // At 16384 bytes a block at most, 40000 bytes need three blocks or more, so joining them in
  // order is really tested.
  LoopbackService large(pattern(40000));
  config_.http_port = small.port();
  config_.https_port = large.port();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  for (auto* service : {&small, &large}) {
    std::size_t size = service == &small ? 1 : 40000;
    SCOPED_TRACE(size);
    std::string token = fmt::format("call-{}", size);
    ASSERT_TRUE(fake_->send_open(token, 7, service->port(), "198.51.100.20"));
    // The service half-closes after its reply, and the client passes that on as one close. Once it
    // has come, all the bytes before it have come as well, and they can be compared.
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes(token, 7) == 1; }));
    EXPECT_EQ(fake_->relay_bytes(token, 7), pattern(size));
    for (auto block : fake_->relay_block_sizes(token, 7)) EXPECT_LE(block, 16384u);
    if (size == 1) {
      bool found = false;
      for (const auto& line : fake_->lines()) {
        if (line.text.find(token) == std::string::npos || line.text.find("\"t\":\"data\"") == std::string::npos)
          continue;
        found = true;
        // The key with its quotes and colon is seven characters long. One byte encodes to two
        // base64 characters and two padding signs, so what follows the key is four characters plus
        // the closing quote and brace.
        auto b64 = line.text.substr(line.text.find("\"b64\":\"") + 7);
        EXPECT_EQ(b64.size(), 6u);  // four characters, the quote and the brace
        EXPECT_EQ(b64.substr(2), "==\"}");
      }
      EXPECT_TRUE(found);
    }
    // The phone's side is still open: its bytes reach the half-closed service until the server closes.
    ASSERT_TRUE(fake_->send_data(token, 7, "late "));
    // An empty block adds no bytes and does not end the stream: the bytes after it still have to
    // arrive.
    ASSERT_TRUE(fake_->send_data(token, 7, ""));
    ASSERT_TRUE(fake_->send_data(token, 7, "bytes"));
    ASSERT_TRUE(fake_->send_close(token, 7));
    ASSERT_TRUE(eventually([&] { return service->received().has_value(); }));
    EXPECT_EQ(*service->received(), "late bytes");
    // The server's own close is not answered with another one, so the count stays at the one sent
    // when the reply ended.
    EXPECT_EQ(fake_->relay_closes(token, 7), 1u);
    // The channel has to give up its port entry before the next service is tried.
    ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->empty(); }));
  }
}

TEST_F(RendezvousClientTest, WhileAChannelStandsItsLocalPortResolvesToThePhone) {
  start_fake();
  // With an empty reply the service ends its sending side at once. The channel still stands,
  // because the phone's side is open, and its port entry has to stay with it.
  LoopbackService service("");
  config_.http_port = service.port();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  ASSERT_TRUE(fake_->send_open("t", 1, service.port(), "fd00::5"));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == 1; }));
  // A copy of the map, so the entry read from it outlives the channel. The port is needed again
  // after the close.
  auto map = *host_->relays->ports.get();
  auto [local_port, phone] = *map.begin();
  EXPECT_EQ(phone, asio::ip::make_address("fd00::5"));
  auto resolved = resolve_relayed_peer(*host_->relays,
                                       asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), local_port));
  ASSERT_TRUE(resolved.has_value());
  EXPECT_EQ(resolved->address(), asio::ip::make_address("fd00::5"));
  ASSERT_TRUE(fake_->send_close("t", 1));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->empty(); }));
  // With the entry gone, the same port resolves to the address it came from, so a later local user
  // of that port is not taken for the phone.
  resolved = resolve_relayed_peer(*host_->relays,
                                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), local_port));
  EXPECT_EQ(resolved->address(), asio::ip::make_address("127.0.0.1"));
}

TEST_F(RendezvousClientTest, OpensThatCannotBeServedGetOneCloseAndConnectNowhere) {
  start_fake();
  LoopbackService service("never sent");
  config_.http_port = service.port();
  asio::io_context spare;
  asio::ip::tcp::acceptor dead(spare, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  // Bound to get a port number from the system and closed below, so the open meant for it passes
  // the port check and then fails to connect.
  config_.rtsp_port = dead.local_endpoint().port();
  dead.close();  // nothing listens there any more
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  struct OpenCase {
    std::uint16_t port;
    std::string from;
  };
  // The first three ask for ports that are not relayed. The next seven name a port that is, but
  // give a sender that is not a plain IP address: empty, with a port, in brackets, after a space,
  // with a leading zero, with a zone, or a host name. The last has a good port and address, and
  // fails at the connect.
  const OpenCase cases[] = {
      {config_.video_port, "198.51.100.20"},
      {config_.audio_port, "198.51.100.20"},
      {1, "198.51.100.20"},
      {service.port(), ""},
      {service.port(), "198.51.100.20:80"},
      {service.port(), "[2001:db8::1]"},
      {service.port(), " 198.51.100.20"},
      {service.port(), "198.51.100.020"},
      {service.port(), "fe80::1%lo"},
      {service.port(), "phone.example"},
      {config_.rtsp_port, "198.51.100.20"},
  };
  // A channel number for each case, so that the closes are counted separately under the one token.
  std::uint32_t ch = 0;
  for (const auto& c : cases) {
    ++ch;
    SCOPED_TRACE(fmt::format("port {} from '{}'", c.port, c.from));
    ASSERT_TRUE(fake_->send_open("bad", ch, c.port, c.from));
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes("bad", ch) == 1; }));
  }
  // A later exchange shows no second close came for any of them.
  ASSERT_TRUE(fake_->send_knock("after", "Ana", {}));
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->lines().back().text.find("\"after\"") != std::string::npos; }));
  for (std::uint32_t i = 1; i <= ch; ++i) EXPECT_EQ(fake_->relay_closes("bad", i), 1u) << i;
  // The thread sets its result at the end of a connection, so no value here fits a service that
  // was not reached.
  EXPECT_FALSE(service.received().has_value());
  EXPECT_TRUE(host_->relays->ports.get()->empty());
}

TEST_F(RendezvousClientTest, ChannelsBeyondTheCapAreRefused) {
  start_fake();
  // Connections complete in the kernel's backlog without an accept: every channel stays open.
  asio::io_context spare;
  // Nothing accepts from this socket or reads from it, and nothing is sent back, so no channel
  // ends by itself.
  asio::ip::tcp::acceptor quiet(spare, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  config_.http_port = quiet.local_endpoint().port();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  for (std::uint32_t ch = 1; ch <= rendezvous_max_channels; ++ch) {
    ASSERT_TRUE(fake_->send_open("many", ch, config_.http_port, "198.51.100.20"));
  }
  // All the channels must stand before the extra one is sent, so that the refusal can come from
  // the cap alone.
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == rendezvous_max_channels; }));
  std::uint32_t extra = rendezvous_max_channels + 1;
  ASSERT_TRUE(fake_->send_open("many", extra, config_.http_port, "198.51.100.20"));
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes("many", extra) == 1; }));
  for (std::uint32_t ch = 1; ch <= rendezvous_max_channels; ++ch) EXPECT_EQ(fake_->relay_closes("many", ch), 0u);
  // Once the server closes one, a new one fits.
  ASSERT_TRUE(fake_->send_close("many", 1));
  // Wait for the entry to go before opening again; until then the place may still be taken.
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == rendezvous_max_channels - 1; }));
  // A new number, since `extra` already has a close against it and the check for zero closes would
  // fail.
  ASSERT_TRUE(fake_->send_open("many", extra + 1, config_.http_port, "198.51.100.20"));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == rendezvous_max_channels; }));
  EXPECT_EQ(fake_->relay_closes("many", extra + 1), 0u);
}

TEST_F(RendezvousClientTest, AServiceThatDoesNotReadEndsItsChannelOnceTheQueueIsFull) {
  start_fake();
  asio::io_context spare;
  asio::ip::tcp::acceptor quiet(spare, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  config_.http_port = quiet.local_endpoint().port();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  ASSERT_TRUE(fake_->send_open("flood", 1, config_.http_port, "198.51.100.20"));
  ASSERT_TRUE(eventually([&] { return host_->relays->ports.get()->size() == 1; }));
  // More than the kernel's buffers and the queue's bound together.
  const std::string block(64 * 1024, 'z');
  std::size_t sent = 0;
  // Each block is 64 KiB, and the limit of 64 MiB ends the loop after 1024 blocks if the channel
  // is not closed. The wait below then fails, so the test does not send for ever.
  while (fake_->relay_closes("flood", 1) == 0 && sent < 64u * 1024 * 1024) {
    ASSERT_TRUE(fake_->send_data("flood", 1, block));
    sent += block.size();
  }
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->relay_closes("flood", 1) == 1; }));
  // The channel must not end before a full queue's worth was sent; this catches one that gives up
  // at the first write that has to wait.
  EXPECT_GT(sent, relay_max_queued_bytes);
  // More data for it is dropped quietly.
  ASSERT_TRUE(fake_->send_data("flood", 1, block));
  // The answer to a later knock shows that the extra block was handled and that the session
  // survived it.
  ASSERT_TRUE(fake_->send_knock("after", "", {}));
  ASSERT_TRUE(fake_->wait_until([&] { return fake_->lines().back().text.find("\"after\"") != std::string::npos; }));
  EXPECT_EQ(fake_->relay_closes("flood", 1), 1u);
}

// ---- hole punching ----

struct Receivers {
  asio::io_context io;
  // Declared after io, so the sockets are destroyed before the context they belong to.
  std::vector<asio::ip::udp::socket> sockets;
  // One socket on each address given; by default six on 127.0.0.1.
  explicit Receivers(std::vector<std::string> ips = std::vector<std::string>(6, "127.0.0.1")) {
    for (const auto& ip : ips) {
      // Port 0 gives each receiver a port of its own, even when several share an address.
      sockets.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
      // Without this, drain() would block on an empty socket. Now the receive fails with an error,
      // which ends the count.
      sockets.back().non_blocking(true);
      // Room for every probe of several knocks before the test drains them.
      sockets.back().set_option(asio::socket_base::receive_buffer_size(1 << 20));
    }
  }
  std::uint16_t port(int i) const { return sockets[static_cast<std::size_t>(i)].local_endpoint().port(); }
  // Datagrams waiting at socket i, each checked to be the probe.
  int drain(int i) {
    // Draining removes what it counts, so a second call gives just what came since. The buffer is
    // larger than the eight-byte probe, so a longer datagram shows up as a mismatch and is not cut
    // to fit.
    int count = 0;
    std::array<char, 64> buffer;
    asio::error_code ec;
    for (;;) {
      std::size_t n = sockets[static_cast<std::size_t>(i)].receive(asio::buffer(buffer), 0, ec);
      if (ec) return count;
      EXPECT_EQ(std::string(buffer.data(), n), "LSPUNCH1");
      ++count;
    }
  }
};

// Adds the host's sockets for video, control and audio, and steps the clock through punching runs.
// A case starts the client, opens the sockets, waits for the register line and then sends knocks.
class PunchTest : public RendezvousClientTest {
 protected:
  void open_media_sockets() {
    MediaSockets sockets;
    for (auto& socket : sockets) {
      socket = std::make_shared<asio::ip::udp::socket>(io_,
                                                       asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
    // Needs the host_ made by start_client(). A knock that comes before this finds an empty slot
    // and is answered without punching.
    host_->media_sockets->set(sockets);
  }
  // Steps the clock through every punching round until `ends` end lines were logged.
  bool run_rounds(std::size_t ends) {
    // One step is made per poll, and only when the next wake is at most 200 ms away, so a beat
    // that is still far off is not jumped to. The end lines are counted over the whole test: a
    // case waiting for its second run passes 2.
    return eventually([&] {
      if (count_ends() >= ends) return true;
      auto next = clock_->next_wake();
      if (next && *next <= std::chrono::milliseconds(200)) clock_->advance(*next);
      return false;
    });
  }
  std::size_t count_ends() {
    auto lines = log();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("fuera de casa: perforación terminada");
    }));
  }
};

TEST_F(PunchTest, TwoCandidatesGetTwentySixProbesOnEachPort) {
  start_fake();
  start_client();
  open_media_sockets();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  // Three ports for each of two addresses, since runs are told apart by address.
  Receivers to({"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2"});
  std::vector<testkit::FakeCandidate> candidates{
      {"local", "127.0.0.1", to.port(0), to.port(1), to.port(2)},
      {"public", "127.0.0.2", to.port(3), to.port(4), to.port(5)},
  };
  // What crosses lo is counted too, apart from what the receivers take in.
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 6; ++i) ports.push_back(to.port(i));
  // Listening starts before the knock, so the first round is caught too. Where capturing is
  // unavailable the case goes on with the sockets alone; any other error fails it.
  auto wire = testkit::LoopbackUdpCapture::start(ports);
  bool wire_unavailable = !wire && wire.error().code == core::Errc::unavailable;
  ASSERT_TRUE(wire || wire_unavailable) << wire.error().detail;
  ASSERT_TRUE(fake_->send_knock("k", "Ana", candidates));
  ASSERT_TRUE(run_rounds(1));
  // One round at the start and one every 200 ms up to 5 s make 5000 / 200 + 1 = 26. Six ports then
  // give the 156 packets of the log line below.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(to.drain(i), 26) << "port " << i;
  auto summary = fmt::format("local 127.0.0.1:{},{},{} \xC2\xB7 public 127.0.0.2:{},{},{}", to.port(0), to.port(1),
                             to.port(2), to.port(3), to.port(4), to.port(5));
  EXPECT_EQ(count_log(fmt::format("fuera de casa: perforando hacia {} (cada 200 ms durante 5 s, desde los sockets de "
                                  "vídeo, control y audio)",
                                  summary)),
            1u);
  EXPECT_EQ(count_log("fuera de casa: perforación terminada (26 rondas, 156 paquetes). Si el móvil no aparece a partir "
                      "de aquí, el camino no se abrió"),
            1u);
  EXPECT_EQ(count_log(fmt::format("fuera de casa: llama «Ana» con 2 candidatura(s): {}", summary)), 1u);
  ASSERT_TRUE(fake_->wait_for_lines(2));
  EXPECT_NE(fake_->lines()[1].text.find("\"accept\":true"), std::string::npos);

  // Placed here so that the checks that need no capture have already run; a skip does not hide a
  // failure recorded above.
  if (wire_unavailable) GTEST_SKIP() << "no count on the wire: " << wire.error().detail;
  auto caught = (*wire)->settle();
  ASSERT_TRUE(caught) << caught.error().detail;
  ASSERT_EQ(caught->size(), 156u);
  for (const auto& datagram : *caught) EXPECT_EQ(datagram.payload, "LSPUNCH1");
  // tshark reads what lo carried and counts the probes per port on its own.
  auto pcap = folder_.path() / "punch.pcap";
  ASSERT_TRUE(testkit::LoopbackUdpCapture::write_pcap(pcap, *caught));
  // The filter holds the probe's eight bytes in hex. The pipe prints one line per destination port
  // with its count.
  std::string counted = run_command(fmt::format(
      "tshark -n -r '{}' -Y 'udp.payload == 4c:53:50:55:4e:43:48:31' -T fields -e udp.dstport 2>/dev/null | sort | uniq -c",
      pcap.string()));
  std::string want;
  std::vector<std::uint16_t> sorted = ports;
  // The shell's sort orders the ports as text, where "10000" comes before "9000", so the expected
  // list is sorted the same way.
  std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return std::to_string(a) < std::to_string(b); });
  // uniq -c sets the count right-aligned in seven columns, followed by a space.
  for (auto port : sorted) want += fmt::format("{:>7} {}\n", 26, port);
  EXPECT_EQ(counted, want);
}

TEST_F(PunchTest, UnparsableCandidatesAreSkippedEveryRound) {
  start_fake();
  start_client();
  open_media_sockets();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  Receivers to;
  // The two bad candidates point at the first three receivers, so a probe sent for either would
  // turn up there. One is a host name, the other an address with a port.
  std::vector<testkit::FakeCandidate> candidates{
      {"public", "phone.example", to.port(0), to.port(1), to.port(2)},
      {"public", "127.0.0.1:9", to.port(0), to.port(1), to.port(2)},
      {"local", "127.0.0.1", to.port(3), to.port(4), to.port(5)},
  };
  ASSERT_TRUE(fake_->send_knock("k", "", candidates));
  ASSERT_TRUE(run_rounds(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(to.drain(i), 0) << "port " << i;
  for (int i = 3; i < 6; ++i) EXPECT_EQ(to.drain(i), 26) << "port " << i;
  // The three ports of the one usable candidate over 26 rounds make 78; skipped candidates are not
  // in the total.
  EXPECT_EQ(count_log("fuera de casa: perforación terminada (26 rondas, 78 paquetes). Si el móvil no aparece a partir "
                      "de aquí, el camino no se abrió"),
            1u);
}

// One loopback address per receiver, 127.0.0.1 onwards; a candidate aims all three probes at it.
std::vector<std::string> loopback_ips(int count, int first = 1) {
  std::vector<std::string> ips;
  for (int i = 0; i < count; ++i) ips.push_back(fmt::format("127.0.0.{}", first + i));
  return ips;
}

// Gives one port for video, control and audio, so a socket takes in all three probes of a round:
// 26 rounds make 78 datagrams.
testkit::FakeCandidate aimed_at(const Receivers& to, int i) {
  auto endpoint = to.sockets[static_cast<std::size_t>(i)].local_endpoint();
  return {"local", endpoint.address().to_string(), endpoint.port(), endpoint.port(), endpoint.port()};
}

TEST_F(PunchTest, OnlyTheFirstAddressesOfAKnockArePunchedToward) {
  start_fake();
  start_client();
  open_media_sockets();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  // Taken from the client's limit, so the case follows when that number changes.
  const int bound = static_cast<int>(punch_max_candidates);
  Receivers to(loopback_ips(bound + 3));
  // Past the bound, three more addresses: none of them gets a probe.
  std::vector<testkit::FakeCandidate> candidates;
  for (int i = 0; i < bound + 3; ++i) candidates.push_back(aimed_at(to, i));
  ASSERT_TRUE(fake_->send_knock("k", "Ana", candidates));
  ASSERT_TRUE(run_rounds(1));
  // The first addresses in the list are the ones served, each with a full run; those past the
  // bound are left out and not put off to a later round.
  for (int i = 0; i < bound; ++i) EXPECT_EQ(to.drain(i), 78) << "address " << i;
  for (int i = bound; i < bound + 3; ++i) EXPECT_EQ(to.drain(i), 0) << "address " << i;
  EXPECT_EQ(
      count_log(fmt::format("fuera de casa: perforación terminada (26 rondas, {} paquetes). Si el móvil no aparece a "
                            "partir de aquí, el camino no se abrió",
                            78 * punch_max_candidates)),
      1u);
  ASSERT_TRUE(fake_->wait_for_lines(2));
  EXPECT_NE(fake_->lines()[1].text.find("\"accept\":true"), std::string::npos);
}

// Knocks naming one address, however many candidates and calls they spend on it, get it one run's
// probes: 26 rounds of three, to the first candidate that names it.
TEST_F(PunchTest, KnocksAimedAtOneAddressGetItOneRunOfProbes) {
  start_fake();
  start_client();
  open_media_sockets();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  // Two sockets on one address with different ports, to show that the limit goes by address and
  // not by port.
  Receivers to({"127.0.0.77", "127.0.0.77"});
  auto first = aimed_at(to, 0);
  auto others = aimed_at(to, 1);
  // The unusable candidate comes first on purpose: it must not stop the next one from being the
  // first to name the address.
  std::vector<testkit::FakeCandidate> candidates{{"public", "not an ip", first.video, first.control, first.audio}};
  candidates.push_back(first);
  for (int i = 0; i < 30; ++i) candidates.push_back(others);
  ASSERT_TRUE(fake_->send_knock("k0", "", candidates));
  // The first run must be under way before the other knocks go out, or they could start it in its
  // place. The clock stands still, so the run cannot end meanwhile.
  ASSERT_TRUE(fake_->wait_for_lines(2));
  // More calls while that run goes on: answered, nothing more sent.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(fake_->send_knock(fmt::format("k{}", i), "", {others}));
  // Seven lines: the register line, the answer to k0 and five more answers.
  ASSERT_TRUE(fake_->wait_for_lines(7));
  EXPECT_EQ(count_log("fuera de casa: ninguna candidatura del móvil es una dirección IP hacia la que no se esté "
                      "perforando ya; esta llamada se contesta sin perforar"),
            5u);
  EXPECT_EQ(
      count_log(fmt::format("fuera de casa: perforando hacia local 127.0.0.77:{0},{0},{0} (cada 200 ms durante 5 s, "
                            "desde los sockets de vídeo, control y audio)",
                            first.video)),
      1u);
  ASSERT_TRUE(run_rounds(1));
  EXPECT_EQ(to.drain(0), 78);
  // Thirty candidates and five knocks named this port, and none brought it a probe.
  EXPECT_EQ(to.drain(1), 0);
  EXPECT_EQ(count_ends(), 1u);
  for (const auto& line : fake_->lines()) {
    if (line.text.find("\"t\":\"answer\"") != std::string::npos) {
      EXPECT_NE(line.text.find("\"accept\":true"), std::string::npos);
    }
  }
}

// Runs started within a minute are bounded: past them a knock is answered without punching,
// and once the minute has passed punching comes back.
TEST_F(PunchTest, PunchingStartsAreRateLimited) {
  start_fake();
  start_client();
  open_media_sockets();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  const int starts = static_cast<int>(punch_max_starts);
  Receivers to(loopback_ips(starts + 2));
  for (int i = 0; i < starts; ++i) {
    ASSERT_TRUE(fake_->send_knock(fmt::format("k{}", i), "Ana", {aimed_at(to, i)}));
    // Each run ends before the next knock, so there is no more than one at a time and the cap on
    // running tasks plays no part. What is left to stop the extra knock is the count of starts.
    ASSERT_TRUE(run_rounds(static_cast<std::size_t>(i) + 1));
  }
  // (The runs took the clock past a beat: the server's lines are not counted here.)
  ASSERT_TRUE(fake_->send_knock("over", "Ana", {aimed_at(to, starts)}));
  // Answered, and told why without a punch.
  ASSERT_TRUE(fake_->wait_until([&] {
    auto lines = fake_->lines();
    return std::any_of(lines.begin(), lines.end(),
                       [](const auto& line) { return line.text.starts_with("{\"t\":\"answer\",\"token\":\"over\""); });
  }));
  EXPECT_EQ(
      count_log(fmt::format("fuera de casa: ya van {} perforaciones en el último minuto; esta llamada se contesta "
                            "sin perforar",
                            starts)),
      1u);
  // Moves past the whole window, so the earlier starts no longer count.
  clock_->advance(punch_start_window);
  ASSERT_TRUE(fake_->send_knock("later", "Ana", {aimed_at(to, starts + 1)}));
  // The refused knock wrote no end line, so the next one logged belongs to "later".
  ASSERT_TRUE(run_rounds(static_cast<std::size_t>(starts) + 1));
  for (int i = 0; i < starts; ++i) EXPECT_EQ(to.drain(i), 78) << "address " << i;
  // Nothing for the refused knock even now: it was dropped, not kept for when the window passed.
  EXPECT_EQ(to.drain(starts), 0);
  EXPECT_EQ(to.drain(starts + 1), 78);
}

TEST_F(PunchTest, NoCandidatesIsSaidAndStillAccepted) {
  start_fake();
  start_client();
  open_media_sockets();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  ASSERT_TRUE(fake_->send_knock("k", "Ana", {}));
  ASSERT_TRUE(fake_->wait_for_lines(2));
  EXPECT_NE(fake_->lines()[1].text.find("\"accept\":true"), std::string::npos);
  // The sockets are open here, so the message is about the missing candidates and not about the
  // host, as it was in the garbage case.
  EXPECT_EQ(count_log("fuera de casa: el móvil no mandó ninguna candidatura; no hay hacia dónde perforar"), 1u);
  EXPECT_EQ(count_log("fuera de casa: llama «Ana» con 0 candidatura(s): "), 1u);
}

TEST_F(PunchTest, KnocksBeyondTheTaskCapAreAnsweredWithoutPunching) {
  start_fake();
  start_client();
  open_media_sockets();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  Receivers to(loopback_ips(punch_max_tasks + 1));
  for (int i = 0; i <= punch_max_tasks; ++i)
    ASSERT_TRUE(fake_->send_knock(fmt::format("k{}", i), "Ana", {aimed_at(to, i)}));
  // The register line plus one answer for each of punch_max_tasks + 1 knocks. The clock has not
  // moved, so every run started is still going when the last knock arrives.
  ASSERT_TRUE(fake_->wait_for_lines(punch_max_tasks + 2));  // every knock answered
  // The 4 is written out in the text, so changing punch_max_tasks means changing this line too.
  EXPECT_EQ(count_log("fuera de casa: ya hay 4 perforaciones en marcha; esta llamada se contesta sin perforar"), 1u);
  ASSERT_TRUE(run_rounds(punch_max_tasks));
  for (int i = 0; i < punch_max_tasks; ++i) EXPECT_EQ(to.drain(i), 78) << "address " << i;
  // Read before the next knock, so these zero probes belong to the refused one. The same address
  // is used again below, where it gets a full run.
  EXPECT_EQ(to.drain(punch_max_tasks), 0);
  // Once those ended, a new knock punches again.
  ASSERT_TRUE(fake_->send_knock("again", "Ana", {aimed_at(to, punch_max_tasks)}));
  ASSERT_TRUE(run_rounds(punch_max_tasks + 1));
  EXPECT_EQ(to.drain(punch_max_tasks), 78);
}

}  // namespace
}  // namespace larkspool::stream_host
