// Two devices running the same client send the same uniqueid with certificates of their own: the
// host as the program runs it pairs both by PIN, lists both, streams to each in turn, and
// forgetting one leaves the other working; a stranger that asks to pair over and over never gets
// the PIN typed for a real client.
#include "client-vh/tests/runtime/stream_session_fixture.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "client-vh/web/routes/host_actions.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

class SharedUniqueidE2e : public StreamSessionE2e {
 protected:
  // Launch, negotiate, connect the control peer and cancel: the host names the device that streams.
  void stream_once(const tk::GameStreamClient& client, const std::string& device_name, std::uint32_t first_cseq) {
    SCOPED_TRACE(device_name);
    auto rtsp_port = *options_.start.rtsp_port;
    auto launched = https(client, launch_target());
    ASSERT_EQ(tk::xml_element(launched.body, "gamesession"), "1") << launched.body;
    wait_status(has(fmt::format("\"session\":{{\"client\":\"{}\",\"phase\":\"launched\"", device_name)));
    auto url = fmt::format("rtsp://127.0.0.1:{}", rtsp_port);
    auto negotiated = setup_streams(rtsp_port, first_cseq);
    auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", url, first_cseq + 3, {}, tk::announce_body({}));
    ASSERT_TRUE(announce.has_value());
    EXPECT_EQ(announce->status, 200);
    auto play = tk::rtsp_request(rtsp_port, "PLAY", url, first_cseq + 4);
    ASSERT_TRUE(play.has_value());
    EXPECT_EQ(play->status, 200);
    auto peer = tk::ControlPeer::connect(negotiated.control_port, negotiated.connect_data);
    ASSERT_TRUE(peer.has_value()) << peer.error().detail;
    wait_status(has("\"control\":true"));
    auto cancelled = https(client, fmt::format("/cancel?uniqueid={}", client_id));
    EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
    EXPECT_TRUE(peer->wait_disconnect(testkit::wait_guard));
    wait_status(has("\"session\":null"));
  }

  // Whether the host served the request at all (a refused certificate gets no reply).
  bool answered(const tk::GameStreamClient& client, const std::string& target) {
    auto reply = client.https_get(*options_.start.https_port, target);
    return reply.has_value() && reply->http_status == 200;
  }

  std::vector<ClientRow> listed() {
    auto host = running_host_controls(*context_.host_slot);
    return host_clients_list(host.get()).value_or(std::vector<ClientRow>{});
  }
};

TEST_F(SharedUniqueidE2e, BothDevicesPairListAndStreamAndForgettingOneLeavesTheOther) {
  run_task();
  wait_status(has(fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port)));
  auto http = *options_.start.http_port;
  auto salon = paired_client("Salón");
  ASSERT_TRUE(salon.has_value());

  // The second device asks over plain HTTP first, as it has no host certificate yet: the host
  // cannot see whose uniqueid it is, so it does not say "paired" and the device pairs.
  auto cocina_new = tk::GameStreamClient::create(std::string(client_id), "Cocina");
  ASSERT_TRUE(cocina_new.has_value());
  auto plain = cocina_new->http_get(http, serverinfo_target());
  ASSERT_TRUE(plain.has_value()) << plain.error().detail;
  EXPECT_EQ(tk::xml_element(plain->body, "PairStatus"), "0") << plain->body;
  EXPECT_EQ(tk::xml_element(plain->body, "mac"), "00:00:00:00:00:00");
  // Before it pairs, its certificate opens nothing.
  EXPECT_FALSE(answered(*cocina_new, "/applist"));

  auto cocina = paired_client("Cocina");
  ASSERT_TRUE(cocina.has_value());
  // Pair status over HTTPS follows the certificate each presents; both list the applications.
  for (const auto* client : {&*salon, &*cocina}) {
    auto info = https(*client, serverinfo_target());
    EXPECT_EQ(tk::xml_element(info.body, "PairStatus"), "1") << info.body;
    auto apps = https(*client, "/applist");
    EXPECT_EQ(tk::xml_root_status(apps.body).value_or(tk::XmlStatus{}).code, 200) << apps.body;
    EXPECT_NE(apps.body.find("<AppTitle>Dormir</AppTitle>"), std::string::npos) << apps.body;
  }

  // The page lists both devices.
  auto rows = listed();
  ASSERT_EQ(rows.size(), 2u);
  std::vector<std::string> names{rows[0].name, rows[1].name};
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Cocina", "Salón"}));
  EXPECT_NE(rows[0].id, rows[1].id);

  // Each streams in turn, and the host says which one.
  stream_once(*salon, "Salón", 1);
  stream_once(*cocina, "Cocina", 10);

  // Forgetting the second leaves the first as it was.
  auto host = running_host_controls(*context_.host_slot);
  ASSERT_NE(host, nullptr);
  const auto& cocina_row = rows[0].name == "Cocina" ? rows[0] : rows[1];
  ASSERT_TRUE(host_forget_client(host.get(), cocina_row.id));
  host = nullptr;
  rows = listed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].name, "Salón");
  EXPECT_FALSE(answered(*cocina, "/applist"));
  auto still = https(*salon, "/applist");
  EXPECT_EQ(tk::xml_root_status(still.body).value_or(tk::XmlStatus{}).code, 200) << still.body;
  stream_once(*salon, "Salón", 20);
}

// A stranger on the network that asks to pair every 0.5 s, each time with a new certificate, the
// same uniqueid and the same device name as the real client, from an address of its own; after
// each getservercert it also asks for the first step of the real client's attempt. Every reply it
// gets is kept.
class Stranger {
 public:
  Stranger(std::uint16_t http, std::string address) : http_(http), address_(std::move(address)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Stranger() {
    if (thread_.joinable()) stop();
  }

  // Stops asking and waits for every request still under way, calling `meanwhile` while one
  // waits (a late one may hold the slot, waiting for a PIN); then the replies it got.
  std::vector<std::string> stop(const std::function<void()>& meanwhile = [] {}) {
    stopping_.store(true);
    if (thread_.joinable()) thread_.join();
    for (auto& waiting : waiting_) {
      while (waiting.wait_for(50ms) != std::future_status::ready) meanwhile();
      auto reply = waiting.get();
      if (!reply.empty()) record(std::move(reply));
    }
    waiting_.clear();
    std::lock_guard lock(mutex_);
    return replies_;
  }
  // How many of its getservercert requests were answered so far.
  std::size_t answered() const { return answered_.load(); }

 private:
  // Each request makes its certificate on its own thread, so the pace holds on a busy machine.
  void run() {
    while (!stopping_.load()) {
      waiting_.push_back(std::async(std::launch::async, [this] {
        auto client = tk::GameStreamClient::create(std::string(client_id), "Salón");
        if (!client) return client.error().detail;
        if (stopping_.load()) return std::string();  // made after the last ask: never sent
        client->set_source_address(asio::ip::make_address(address_));
        auto attempt = client->start_pairing(http_, tk::PairMode::Pin, "0000");
        ++answered_;
        std::string seen = attempt ? "paired=1 plaincert" : attempt.error().detail;
        auto step = client->http_get(
            http_, fmt::format("/pair?uniqueid={}&clientchallenge={}", client_id, std::string(32, '0')));
        if (step) {
          auto status = tk::xml_root_status(step->body);
          seen += fmt::format(" | clientchallenge: {} {}", status ? status->code : 0,
                              status && status->message ? *status->message : "");
        }
        return seen;
      }));
      for (int i = 0; i < 5 && !stopping_.load(); ++i) std::this_thread::sleep_for(100ms);  // the pace being tested
    }
  }
  void record(std::string reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(reply));
  }

  std::uint16_t http_;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> answered_{0};
  std::vector<std::future<std::string>> waiting_;
  std::mutex mutex_;
  std::vector<std::string> replies_;
  std::thread thread_;
};

// With a stranger asking every 0.5 s, the real client pairs with the PIN the person types, and
// the stranger never receives it. Each address holds one place: the stranger's first request waits
// in its own, the rest from its address are refused busy, and the real client's attempt waits
// beside it whoever came first. The person sees each attempt's address, types the PIN for the real
// one and refuses the stranger, whose certificate is then refused.
TEST_F(SharedUniqueidE2e, AStrangerAskingEveryHalfSecondNeverReceivesThePin) {
  // Each of the stranger's requests makes an RSA key first: slow on a loaded machine.
  constexpr std::chrono::milliseconds stranger_guard = 3 * testkit::wait_guard;
  run_task();
  wait_status(has(fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port)));
  auto http = *options_.start.http_port;
  // A request sent just before the stranger stops may wait for a PIN: the person refuses it.
  auto refuse_stranger = [&](const char* address) {
    return [this, address] {
      auto json = cached_host_json(*context_.host_slot).value_or("");
      std::regex prompt(R"re("attempt":(\d+),"from":"([^"]*)")re");
      for (std::sregex_iterator it(json.begin(), json.end(), prompt), end; it != end; ++it) {
        if ((*it)[2] == address) host_pin_refuse(*context_.host_slot, std::stoull((*it)[1]), log_.log());
      }
    };
  };

  // The real client asks first: the stranger keeps asking while it waits.
  auto salon = tk::GameStreamClient::create(std::string(client_id), "Salón");
  ASSERT_TRUE(salon.has_value());
  auto waiting = std::async(std::launch::async, [&] { return salon->start_pairing(http, tk::PairMode::Pin, "4821"); });
  auto shown = wait_pin_prompt("Salón", "127.0.0.1");
  ASSERT_NE(shown, 0u);
  std::optional<Stranger> stranger(std::in_place, http, "127.0.0.2");
  ASSERT_TRUE(testkit::eventually([&] { return stranger->answered() >= 4; }, stranger_guard));
  EXPECT_EQ(wait_pin_prompt("Salón", "127.0.0.1"), shown);  // never displaced
  ASSERT_TRUE(host_pin_submit(*context_.host_slot, shown, "4821"));
  auto attempt = waiting.get();
  ASSERT_TRUE(attempt.has_value()) << attempt.error().detail;
  auto outcome = salon->finish_pairing(http, *attempt);
  EXPECT_TRUE(outcome.paired) << outcome.stage << " " << outcome.status.code;
  auto first_round = stranger->stop(refuse_stranger("127.0.0.2"));
  stranger.reset();

  // The stranger asks first this time: the real client's attempt waits beside the stranger's, the
  // page shows both addresses, and the person refuses the stranger; it comes back with another
  // certificate, and the real client's attempt is still there.
  stranger.emplace(http, "127.0.0.3");
  auto stranger_shown = wait_pin_prompt("Salón", "127.0.0.3");
  ASSERT_NE(stranger_shown, 0u);
  auto cocina = tk::GameStreamClient::create(std::string(client_id), "Salón");
  ASSERT_TRUE(cocina.has_value());
  auto again = std::async(std::launch::async, [&] { return cocina->start_pairing(http, tk::PairMode::Pin, "1357"); });
  auto cocina_shown = wait_pin_prompt("Salón", "127.0.0.1");
  ASSERT_NE(cocina_shown, 0u);
  ASSERT_TRUE(host_pin_refuse(*context_.host_slot, stranger_shown, log_.log()));
  EXPECT_TRUE(wait_log("el emparejado que esperaba un PIN se ha rechazado desde la interfaz")) << log_text();
  EXPECT_FALSE(host_pin_refuse(*context_.host_slot, stranger_shown, log_.log()));  // it waits no more
  auto before = stranger->answered();
  ASSERT_TRUE(testkit::eventually([&] { return stranger->answered() >= before + 4; }, stranger_guard));
  EXPECT_EQ(wait_pin_prompt("Salón", "127.0.0.1"), cocina_shown);
  ASSERT_TRUE(host_pin_submit(*context_.host_slot, cocina_shown, "1357"));
  auto second = again.get();
  ASSERT_TRUE(second.has_value()) << second.error().detail;
  auto second_outcome = cocina->finish_pairing(http, *second);
  EXPECT_TRUE(second_outcome.paired) << second_outcome.stage << " " << second_outcome.status.code;
  auto second_round = stranger->stop(refuse_stranger("127.0.0.3"));
  stranger.reset();

  // Not one of the stranger's requests got a PIN or a step of the real client's attempt: each was
  // refused busy while another of its address waited, or refused by the person.
  std::size_t refused = 0;
  for (const auto* round : {&first_round, &second_round}) {
    ASSERT_GE(round->size(), 4u);
    for (const auto& reply : *round) {
      SCOPED_TRACE(reply);
      EXPECT_TRUE(reply.starts_with("getservercert: 409 ") || reply.starts_with("getservercert: 403 "));
      EXPECT_TRUE(reply.ends_with("| clientchallenge: 400 No pairing session for this uniqueid"));
      if (reply.starts_with("getservercert: 403 The person at the PC refused this pairing")) ++refused;
    }
  }
  EXPECT_GE(refused, 2u);
  auto rows = listed();
  EXPECT_EQ(rows.size(), 2u);
  EXPECT_NE(cached_host_json(*context_.host_slot).value_or("").find("\"pairing\":null"), std::string::npos);
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
