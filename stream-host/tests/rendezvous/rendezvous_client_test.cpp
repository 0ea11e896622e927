// The rendezvous client's registration: names that never resolve, the file's identity, beats, errors
// and replacements, retries with doubling delays, challenges, mute and refusing servers.
#include "stream-host/tests/rendezvous/rendezvous_client_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace rendezvous_rig;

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
  endpoint_ = RendezvousEndpoint{"encuentro.larkspool.invalid", 7590};
  start_client();
  auto joined = asio::co_spawn(io_, task_->join(), asio::use_future);
  ASSERT_EQ(joined.wait_for(60s), std::future_status::ready);
  task_.reset();
  EXPECT_EQ(count_status(RemoteStatus::Kind::NoServer, "encuentro.larkspool.invalid:7590"), 1u);
  EXPECT_EQ(count_status(RemoteStatus::Kind::Connecting), 0u);
  auto lines = log();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("fuera de casa: no hay punto de encuentro: encuentro.larkspool.invalid:7590 es un "
                           "nombre bajo .invalid, que nunca se resuelve; no se intenta."))
      << lines[0];
}

TEST_F(RendezvousClientTest, RegistersWithTheFilesIdentityThenBeatsEveryThirtySeconds) {
  start_fake();
  start_client();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  std::string id = trimmed(testing::read_all(folder_.path() / "host-id.txt"));
  std::string digest = run_command(
      fmt::format("openssl x509 -in '{}' -outform der | sha256sum", (folder_.path() / "host-cert.pem").string()));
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
  EXPECT_EQ(public_address(*host_->public_address), "203.0.113.9");

  // The beat is the only sleeper of a serving session.
  for (int beat = 1; beat <= 3; ++beat) {
    ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(30s); }));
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
  ASSERT_TRUE(fake_->send_knock("k1", "", {}));
  ASSERT_TRUE(fake_->wait_for_lines(2));
  auto lines = texts();
  ASSERT_EQ(lines.size(), 2u);  // register, then the answer to k1 only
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
  EXPECT_EQ(count_log("fuera de casa: llama «sin nombre» con 0 candidatura(s): "), 1u);
  EXPECT_EQ(
      count_log("fuera de casa: no puedo perforar porque el host no está en marcha (los sockets de flujo los abre él)"),
      1u);
  EXPECT_EQ(
      count_log("fuera de casa: contesto a la llamada (acepto) con 2 candidatura(s): local 127.0.0.1:17004,17005,17006 "
                "\xC2\xB7 public 203.0.113.9:17004,17005,17006"),
      1u);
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
  EXPECT_EQ(public_address(*host_->public_address), "");
  ASSERT_TRUE(fake_->send_registered("203.0.113.7:80"));
  ASSERT_TRUE(fake_->send_knock("k1", "Ana", {}));
  ASSERT_TRUE(fake_->wait_for_lines(2));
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
  const std::chrono::seconds delays[] = {10s, 20s, 40s, 80s, 160s, 300s, 300s};
  std::size_t round = 0;
  for (auto delay : delays) {
    ++round;
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_status(RemoteStatus::Kind::Offline, offline, round));
    ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(delay); }));
    EXPECT_EQ(fake_->connections(), round);
    clock_->advance(delay);
  }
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
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Ready, "203.0.113.9"));
  EXPECT_EQ(fake_->proofs_verified(), 1u);
  EXPECT_EQ(fake_->proofs_refused(), 0u);
  auto lines = texts();
  ASSERT_GE(lines.size(), 2u);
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
  for (std::size_t round = 1; round <= 4; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(wait_status(RemoteStatus::Kind::Ready, ready, round));
    fake_->close_newest();
    ASSERT_TRUE(wait_status(RemoteStatus::Kind::Offline, offline, round));
    ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(10s); }));
    clock_->advance(10s);
  }
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Ready, ready, 5));
}

TEST_F(RendezvousClientTest, AMuteServerIsGivenTenSeconds) {
  start_fake({.mode = RendezvousMode::Mute});
  start_client();
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Connecting));
  ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(10s); }));
  clock_->advance(10s);
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Offline, "el punto de encuentro no contesta"));
  ASSERT_TRUE(eventually([&] { return clock_->next_wake() == std::optional<ManualClock::duration>(10s); }));
  EXPECT_EQ(fake_->connections(), 0u);
}

TEST_F(RendezvousClientTest, ARefusedOrUnknownServerGivesItsReason) {
  endpoint_ = {"127.0.0.1", 1};
  start_client();
  ASSERT_TRUE(wait_status(RemoteStatus::Kind::Offline, "Connection refused"));
}

TEST_F(RendezvousClientTest, WithRemoteAccessOffItLogsOnceAndDialsNothing) {
  start_fake();
  config_.remote_enabled = false;
  start_client();
  asio::co_spawn(io_, task_->join(), asio::use_future).get();
  EXPECT_EQ(log(), std::vector<std::string>{"fuera de casa: apagado"});
  EXPECT_EQ(fake_->connections(), 0u);
}

}  // namespace
}  // namespace larkspool::stream_host
