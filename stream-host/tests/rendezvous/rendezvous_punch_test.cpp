// The rendezvous client's hole punching toward loopback receivers: probes per candidate and port,
// unparsable candidates, knocks aimed at one address, rate limits and the task cap.
#include "stream-host/tests/rendezvous/rendezvous_client_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace rendezvous_rig;

struct Receivers {
  asio::io_context io;
  std::vector<asio::ip::udp::socket> sockets;
  // One socket on each address given; by default six on 127.0.0.1.
  explicit Receivers(std::vector<std::string> ips = std::vector<std::string>(6, "127.0.0.1")) {
    for (const auto& ip : ips) {
      sockets.emplace_back(io, asio::ip::udp::endpoint(asio::ip::make_address(ip), 0));
      sockets.back().non_blocking(true);
      // Room for every probe of several knocks before the test drains them.
      sockets.back().set_option(asio::socket_base::receive_buffer_size(1 << 20));
    }
  }
  std::uint16_t port(int i) const { return sockets[static_cast<std::size_t>(i)].local_endpoint().port(); }
  // Datagrams waiting at socket i, each checked to be the probe.
  int drain(int i) {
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

class PunchTest : public RendezvousClientTest {
 protected:
  void open_media_sockets() {
    MediaSockets sockets;
    for (auto& socket : sockets) {
      socket = std::make_shared<asio::ip::udp::socket>(io_,
                                                       asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    }
    host_->media_sockets->set(sockets);
  }
  // Steps the clock through every punching round until `ends` end lines were logged.
  bool run_rounds(std::size_t ends) {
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
  Receivers to({"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2"});
  std::vector<testkit::FakeCandidate> candidates{
      {"local", "127.0.0.1", to.port(0), to.port(1), to.port(2)},
      {"public", "127.0.0.2", to.port(3), to.port(4), to.port(5)},
  };
  // What crosses lo is counted too, apart from what the receivers take in.
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < 6; ++i) ports.push_back(to.port(i));
  auto wire = testkit::LoopbackUdpCapture::start(ports);
  bool wire_unavailable = !wire && wire.error().code == core::Errc::unavailable;
  ASSERT_TRUE(wire || wire_unavailable) << wire.error().detail;
  ASSERT_TRUE(fake_->send_knock("k", "Ana", candidates));
  ASSERT_TRUE(run_rounds(1));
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

  if (wire_unavailable) GTEST_SKIP() << "no count on the wire: " << wire.error().detail;
  auto caught = (*wire)->settle();
  ASSERT_TRUE(caught) << caught.error().detail;
  ASSERT_EQ(caught->size(), 156u);
  for (const auto& datagram : *caught) EXPECT_EQ(datagram.payload, "LSPUNCH1");
  // tshark reads what lo carried and counts the probes per port on its own.
  auto pcap = folder_.path() / "punch.pcap";
  ASSERT_TRUE(testkit::LoopbackUdpCapture::write_pcap(pcap, *caught));
  std::string counted = run_command(fmt::format(
      "tshark -n -r '{}' -Y 'udp.payload == 4c:53:50:55:4e:43:48:31' -T fields -e udp.dstport 2>/dev/null | sort | uniq -c",
      pcap.string()));
  std::string want;
  std::vector<std::uint16_t> sorted = ports;
  std::sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return std::to_string(a) < std::to_string(b); });
  for (auto port : sorted) want += fmt::format("{:>7} {}\n", 26, port);
  EXPECT_EQ(counted, want);
}

TEST_F(PunchTest, UnparsableCandidatesAreSkippedEveryRound) {
  start_fake();
  start_client();
  open_media_sockets();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  Receivers to;
  std::vector<testkit::FakeCandidate> candidates{
      {"public", "phone.example", to.port(0), to.port(1), to.port(2)},
      {"public", "127.0.0.1:9", to.port(0), to.port(1), to.port(2)},
      {"local", "127.0.0.1", to.port(3), to.port(4), to.port(5)},
  };
  ASSERT_TRUE(fake_->send_knock("k", "", candidates));
  ASSERT_TRUE(run_rounds(1));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(to.drain(i), 0) << "port " << i;
  for (int i = 3; i < 6; ++i) EXPECT_EQ(to.drain(i), 26) << "port " << i;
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

testkit::FakeCandidate aimed_at(const Receivers& to, int i) {
  auto endpoint = to.sockets[static_cast<std::size_t>(i)].local_endpoint();
  return {"local", endpoint.address().to_string(), endpoint.port(), endpoint.port(), endpoint.port()};
}

TEST_F(PunchTest, OnlyTheFirstAddressesOfAKnockArePunchedToward) {
  start_fake();
  start_client();
  open_media_sockets();
  ASSERT_TRUE(fake_->wait_for_lines(1));
  const int bound = static_cast<int>(punch_max_candidates);
  Receivers to(loopback_ips(bound + 3));
  // Past the bound, three more addresses: none of them gets a probe.
  std::vector<testkit::FakeCandidate> candidates;
  for (int i = 0; i < bound + 3; ++i) candidates.push_back(aimed_at(to, i));
  ASSERT_TRUE(fake_->send_knock("k", "Ana", candidates));
  ASSERT_TRUE(run_rounds(1));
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
  Receivers to({"127.0.0.77", "127.0.0.77"});
  auto first = aimed_at(to, 0);
  auto others = aimed_at(to, 1);
  std::vector<testkit::FakeCandidate> candidates{{"public", "not an ip", first.video, first.control, first.audio}};
  candidates.push_back(first);
  for (int i = 0; i < 30; ++i) candidates.push_back(others);
  ASSERT_TRUE(fake_->send_knock("k0", "", candidates));
  ASSERT_TRUE(fake_->wait_for_lines(2));
  // More calls while that run goes on: answered, nothing more sent.
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(fake_->send_knock(fmt::format("k{}", i), "", {others}));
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
  clock_->advance(punch_start_window);
  ASSERT_TRUE(fake_->send_knock("later", "Ana", {aimed_at(to, starts + 1)}));
  ASSERT_TRUE(run_rounds(static_cast<std::size_t>(starts) + 1));
  for (int i = 0; i < starts; ++i) EXPECT_EQ(to.drain(i), 78) << "address " << i;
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
  ASSERT_TRUE(fake_->wait_for_lines(punch_max_tasks + 2));  // every knock answered
  EXPECT_EQ(count_log("fuera de casa: ya hay 4 perforaciones en marcha; esta llamada se contesta sin perforar"), 1u);
  ASSERT_TRUE(run_rounds(punch_max_tasks));
  for (int i = 0; i < punch_max_tasks; ++i) EXPECT_EQ(to.drain(i), 78) << "address " << i;
  EXPECT_EQ(to.drain(punch_max_tasks), 0);
  // Once those ended, a new knock punches again.
  ASSERT_TRUE(fake_->send_knock("again", "Ana", {aimed_at(to, punch_max_tasks)}));
  ASSERT_TRUE(run_rounds(punch_max_tasks + 1));
  EXPECT_EQ(to.drain(punch_max_tasks), 78);
}

}  // namespace
}  // namespace larkspool::stream_host
