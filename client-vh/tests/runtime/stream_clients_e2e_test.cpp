// Two devices running the same client send the same uniqueid with certificates of their own: the
// host as the program runs it pairs both by PIN, lists both, streams to each in turn, and
// forgetting one leaves the other working.
#include "client-vh/tests/runtime/stream_session_fixture.h"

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
    auto host = running_host(*context_.host_slot);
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
  auto host = running_host(*context_.host_slot);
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

// One pairing slot: a stranger whose well-formed getservercert waits for a PIN nobody types (and
// comes back with it again and again) neither keeps a newer client out nor, once the person at
// the PC refuses it from the page, comes back to the page or the slot.
TEST_F(SharedUniqueidE2e, AStrangerAtItsFirstStepKeepsNobodyOutAndOnceRefusedStaysOut) {
  run_task();
  wait_status(has(fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port)));
  auto http = *options_.start.http_port;
  auto stranger = tk::GameStreamClient::create("STRANGER", "Desconocido");
  ASSERT_TRUE(stranger.has_value());
  auto waiting = stranger->send_getservercert(http);
  ASSERT_TRUE(waiting.has_value()) << waiting.error().detail;
  wait_status(has("\"pairing\":{\"id\":\"STRANGER\",\"device\":\"Desconocido\"}"));

  // A real client comes while the stranger still waits: it takes the slot, and pairs.
  auto salon = paired_client("Salón");
  ASSERT_TRUE(salon.has_value());

  // The stranger asks again; the page shows it waiting, and the person refuses it.
  auto again = stranger->send_getservercert(http);
  ASSERT_TRUE(again.has_value()) << again.error().detail;
  wait_status(has("\"pairing\":{\"id\":\"STRANGER\",\"device\":\"Desconocido\"}"));
  EXPECT_TRUE(host_pin_refuse(*context_.host_slot));
  wait_status(has("\"pairing\":null"));
  EXPECT_TRUE(wait_log("el emparejado que esperaba un PIN se ha rechazado desde la interfaz")) << log_text();
  EXPECT_FALSE(host_pin_refuse(*context_.host_slot));  // nothing waits any more

  // From then on its certificate is refused at once: no prompt, no slot taken.
  auto refused = stranger->start_pairing(http, tk::PairMode::Pin, "0000");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail, "getservercert: 403 The person at the PC refused this pairing");
  EXPECT_NE(cached_host_json(*context_.host_slot).value_or("").find("\"pairing\":null"), std::string::npos);
  auto cocina = paired_client("Cocina");
  ASSERT_TRUE(cocina.has_value());
  EXPECT_EQ(listed().size(), 2u);
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
