#include "stream-host/state/host_status.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "stream-contract/end_reason.h"
#include "stream-contract/mode_change.h"
#include "stream-host/state/private_address.h"

namespace larkspool::stream_host {
namespace {

using asio::ip::make_address;
using asio::ip::tcp;

SessionStatus streaming_session() {
  SessionStatus s;
  s.client = "Pixel 8";
  s.phase = "streaming";
  s.codec = "HEVC";
  s.host_audio = "muted";
  s.since = 1767225600;
  s.stats = stream_contract::SessionStats{100, 2000000, 3, 4, 5, 6000, 7, 8, 1700};
  s.width = 1920;
  s.height = 1080;
  s.fps = 60;
  s.bitrate_kbps = 20000;
  s.audio_channels = 2;
  s.control = true;
  s.first_frame_ms = 412;
  return s;
}

TEST(HostStatusJson, SwitchedOff) {
  EXPECT_EQ(host_status_json(HostStatus{}),
            R"({"on":false,"address":"","hostname":"","clients":0,"pairing":null,"session":null,"error":null,)"
            R"("pairing_end":null,"public":""})");
}

// Where clients point and what waits for the stream's end come last, each only when there is any.
TEST(HostStatusJson, ClientAddressesAndSettingsThatWaitComeLast) {
  HostStatus status;
  status.on = true;
  status.address = "192.168.1.20:7577";
  status.addresses = {"192.168.1.20:7577", "10.0.0.7:7577"};
  EXPECT_TRUE(host_status_json(status).ends_with(R"("public":"","addresses":["192.168.1.20:7577","10.0.0.7:7577"]})"));
  status.later = {"host_enc_preset", "host_audio_sink"};
  EXPECT_TRUE(host_status_json(status).ends_with(
      R"("addresses":["192.168.1.20:7577","10.0.0.7:7577"],"later":["host_enc_preset","host_audio_sink"]})"));
  status.addresses.clear();
  EXPECT_TRUE(host_status_json(status).ends_with(R"("public":"","later":["host_enc_preset","host_audio_sink"]})"));
}

TEST(HostStatusJson, EveryPartInTemplateOrder) {
  HostStatus status;
  status.on = true;
  status.address = "192.168.1.20:7577";
  status.hostname = "salon";
  status.clients = 3;
  status.pairing = {PairingPrompt{"ABC", "Pixel", 17, "192.168.1.31", 1767225500},
                    PairingPrompt{"ABC", "Salón", 18, "192.168.1.66", 1767225510, "Phone"}};
  status.session = streaming_session();
  status.error = HostError{"host.error.sharedStreamSocket", "video and audio pinged from 1.2.3.4:5"};
  status.pairing_end = PairingEnd{16, "TV", "192.168.1.40", false, 1767225400};
  status.public_address = "203.0.113.9";
  EXPECT_EQ(
      host_status_json(status),
      R"({"on":true,"address":"192.168.1.20:7577","hostname":"salon","clients":3,)"
      R"("pairing":[{"id":"ABC","device":"Pixel","attempt":17,"from":"192.168.1.31","since":1767225500,"claims":""},)"
      R"({"id":"ABC","device":"Salón","attempt":18,"from":"192.168.1.66","since":1767225510,"claims":"Phone"}],)"
      R"("session":{"client":"Pixel 8","phase":"streaming","width":1920,"height":1080,"fps":60,"codec":"HEVC",)"
      R"("bitrate_kbps":20000,"control":true,"since":1767225600,"host_audio":"muted","audio_channels":2,)"
      R"("first_frame_ms":412,"display_note":null,"stats":{"frames":100,"bytes":2000000,"idr":3,"repeats":4,"rfi":5,)"
      R"("audio_frames":6000,"audio_silence":7,"behind":8,"at_ms":1700}},)"
      R"("error":{"key":"host.error.sharedStreamSocket","detail":"video and audio pinged from 1.2.3.4:5"},)"
      R"("pairing_end":{"attempt":16,"device":"TV","from":"192.168.1.40","paired":false,"at":1767225400},)"
      R"("public":"203.0.113.9"})");
}

// A reason follows an error's detail only when there is one, its parts by name; the last
// application's end comes last, its lines only when it wrote any.
TEST(HostStatusJson, AnErrorsReasonAndTheLastApplicationsEnd) {
  HostStatus status;
  status.on = true;
  status.error = HostError{"host.apps.error.spawn", "launch 'Juego': «/x» no existe",
                           core::PageReason{"host.launch.why.missing", {{"title", "Juego"}, {"path", "/x"}}}};
  status.app_end = AppEnd{"Juego", 3, {"uno", "dos \"2\""}, 1767225400};
  EXPECT_TRUE(host_status_json(status).ends_with(
      R"("error":{"key":"host.apps.error.spawn","detail":"launch 'Juego': «/x» no existe",)"
      R"("why":{"key":"host.launch.why.missing","values":{"title":"Juego","path":"/x"}}},"pairing_end":null,)"
      R"("public":"","app_end":{"title":"Juego","exit_status":3,"at":1767225400,"lines":["uno","dos \"2\""]}})"));
  status.error->why = {};
  status.app_end->last_lines.clear();
  EXPECT_TRUE(host_status_json(status).ends_with(
      R"("error":{"key":"host.apps.error.spawn","detail":"launch 'Juego': «/x» no existe"},"pairing_end":null,)"
      R"("public":"","app_end":{"title":"Juego","exit_status":3,"at":1767225400}})"));
}

TEST(HostStatusJson, NoFirstFrameYetIsNull) {
  HostStatus status;
  status.on = true;
  status.session = SessionStatus{};
  status.session->phase = "launched";
  auto json = nlohmann::json::parse(host_status_json(status));
  EXPECT_TRUE(json["session"]["first_frame_ms"].is_null());
  EXPECT_EQ(json["session"]["codec"], "");
  status.session->first_frame_ms = 0;
  EXPECT_EQ(nlohmann::json::parse(host_status_json(status))["session"]["first_frame_ms"], 0);
}

TEST(HostStatusJson, EveryPayloadParsesAndKeepsItsTexts) {
  const std::string awkward[] = {"quote \" and \\ backslash", "tab\tline\nreturn\r", std::string("nul\0bell\x07", 9),
                                 "del \x7F and ñ 😀", "stray \xFF byte"};
  for (const auto& text : awkward) {
    SCOPED_TRACE(text);
    HostStatus status;
    status.on = true;
    status.address = text;
    status.hostname = text;
    status.pairing = {PairingPrompt{text, text, 1, text, 0, text}};
    status.pairing_end = PairingEnd{1, text, text, true, 0};
    status.session = streaming_session();
    status.session->client = text;
    status.session->host_audio = text;
    status.error = HostError{"host.error.bind", text};
    status.public_address = text;
    auto json = nlohmann::json::parse(host_status_json(status));  // throws on invalid JSON
    std::string want = text == "stray \xFF byte" ? "stray \xEF\xBF\xBD byte" : text;
    EXPECT_EQ(json["session"]["client"], want);
    EXPECT_EQ(json["pairing"][0]["device"], want);
    EXPECT_EQ(json["pairing"][0]["from"], want);
    EXPECT_EQ(json["pairing"][0]["claims"], want);
    EXPECT_EQ(json["pairing_end"]["device"], want);
    EXPECT_EQ(json["error"]["detail"], want);
    EXPECT_EQ(json["public"], want);
    std::vector<std::string> keys;
    auto ordered = nlohmann::ordered_json::parse(host_status_json(status));
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"on", "address", "hostname", "clients", "pairing", "session", "error",
                                              "pairing_end", "public"}));
  }
}

TEST(FormatPeerAddress, HomeOrOutside) {
  EXPECT_EQ(format_peer_address(std::optional<tcp::endpoint>{}), "?");
  EXPECT_EQ(format_peer_address(tcp::endpoint(make_address("10.0.0.5"), 51234)), "10.0.0.5:51234 · casa");
  EXPECT_EQ(format_peer_address(tcp::endpoint(make_address("8.8.8.8"), 443)), "8.8.8.8:443 · de fuera");
  EXPECT_EQ(format_peer_address(tcp::endpoint(make_address("fd12::1"), 7)), "[fd12::1]:7 · casa");
  EXPECT_EQ(format_peer_address(std::optional(asio::ip::udp::endpoint(make_address("2001:db8::1"), 9))),
            "[2001:db8::1]:9 · de fuera");
}

TEST(IsPrivateAddress, Boundaries) {
  const std::pair<const char*, bool> cases[] = {
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"169.254.9.9", true},
      {"100.64.0.1", false},
      {"10.255.0.1", true},
      {"127.0.0.1", true},
      {"192.168.0.1", true},
      {"192.169.0.1", false},
      {"0.0.0.0", false},
      {"::ffff:192.168.1.2", true},
      {"::ffff:8.8.8.8", false},
      {"fd12::1", true},
      {"fc00::1", true},
      {"febf::1", true},
      {"fe80::1", true},
      {"fec0::1", false},
      {"::1", true},
      {"::", false},
      {"::10.0.0.1", false},
      {"2001:4860::8888", false},
  };
  for (auto [text, want] : cases) EXPECT_EQ(is_private_address(make_address(text)), want) << text;
}

TEST(CodecStatusText, Names) {
  EXPECT_EQ(codec_status_text(stream_contract::VideoCodec::H264), "H.264");
  EXPECT_EQ(codec_status_text(stream_contract::VideoCodec::Hevc), "HEVC");
  EXPECT_EQ(codec_status_text(stream_contract::VideoCodec::Av1), "AV1");
}

// What a mode change did reads as the end of a sentence in the log, never as a type's dump.
TEST(ModeChangeText, ClausesForTheLog) {
  EXPECT_EQ(stream_contract::mode_change_text(stream_contract::ModeChange{stream_contract::ModeChange::AlreadyThere{}}),
            "ya estaba en ese modo");
  EXPECT_EQ(stream_contract::mode_change_text(stream_contract::ModeChange{stream_contract::ModeChange::Changed{
                1920, 1080, 60, stream_contract::ModeChange::Changed::Mode{2560, 1440, 144}}}),
            "pasó a 1920×1080@60 (antes 2560×1440@144)");
  EXPECT_EQ(stream_contract::mode_change_text(
                stream_contract::ModeChange{stream_contract::ModeChange::Changed{1920, 1080, 60, std::nullopt}}),
            "pasó a 1920×1080@60 (no se pudo leer el modo anterior)");
  EXPECT_EQ(stream_contract::mode_change_text(stream_contract::ModeChange{stream_contract::ModeChange::NoSuchMode{}}),
            "la pantalla no tiene ese modo");
  EXPECT_EQ(stream_contract::mode_change_text(stream_contract::ModeChange{stream_contract::ModeChange::Refused{""}}),
            "el sistema de pantallas rechazó el modo");
  EXPECT_EQ(stream_contract::mode_change_text(stream_contract::ModeChange{
                stream_contract::ModeChange::Refused{"el servidor X no aceptó 7680×4320 en la salida DUMMY1"}}),
            "el servidor X no aceptó 7680×4320 en la salida DUMMY1");
}

TEST(EndReasonName, Names) {
  EXPECT_EQ(stream_contract::end_reason_name(stream_contract::EndReason::ClientLeft), "ClientLeft");
  EXPECT_EQ(stream_contract::end_reason_name(stream_contract::EndReason::AppExited), "AppExited");
  EXPECT_EQ(stream_contract::end_reason_name(static_cast<stream_contract::EndReason>(3)), "Replaced");
}

}  // namespace
}  // namespace larkspool::stream_host
