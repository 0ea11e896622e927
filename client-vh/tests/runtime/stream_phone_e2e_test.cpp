// The phone's requests during a client's stream, handed over as the program does it: the bridge
// runs against the fake phone, which offers no controller, so its session waits for one and hands
// the phone's events on meanwhile; a GameStream test client streams from the host at the same time.
#include "client-vh/tests/runtime/stream_session_fixture.h"

#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>

#include "client-vh/attachment/phone_devices.h"
#include "client-vh/context/cells.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "core/settings/settings.h"
#include "stream-host/state/running/host_handle.h"
#include "stream-host/state/running/session_record.h"
#include "testkit/net/ports.h"
#include "testkit/phone/fake_phone.h"
#include "testkit/phone/phone_wire.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

// A phone event message (0x50): the kind, seven bytes the PC does not read here, then the fields.
Bytes phone_event(std::uint8_t kind, std::initializer_list<std::uint8_t> fields) {
  Bytes payload(24, 0);
  payload[0] = kind;
  std::size_t at = 8;
  for (auto b : fields) payload[at++] = b;
  return tk::phone_message(0x50, payload);
}

class PhoneDuringStream : public StreamSessionE2e {
 protected:
  void TearDown() override {
    if (bridge_.valid()) {
      asio::post(bridge_strand_, [this] { bridge_stop_.emit(asio::cancellation_type::terminal); });
      EXPECT_EQ(bridge_.wait_for(tk::wait_guard), std::future_status::ready);
    }
    phone_.reset();
    heard_.reset();
    StreamSessionE2e::TearDown();
  }

  // The bridge as the program runs it, against the fake phone.
  void start_bridge() {
    phone_ = std::make_unique<tk::FakePhone>(tk::FakePhoneConfig{});
    core::UserSettings settings;
    settings.server = phone_->server_address();
    settings.servers = {settings.server};
    ASSERT_TRUE(context_.settings->save(settings));
    context_.cells->set_current_server(settings.server);
    auto options = bridge_runtime_options(DeviceParts(context_));
    options.start_watcher = false;
    bridge_ = tk::spawn_checked(bridge_strand_,
                                run_bridge_runtime(RuntimeTaskParts(context_), tk::free_port(), std::move(options)),
                                bridge_stop_.slot());
    ASSERT_TRUE(testkit::eventually([&] { return context_.signals->session_active.load(); }));
    // The phone takes messages to send once the PC's hello has come.
    ASSERT_TRUE(phone_->wait_until([](const std::vector<tk::PhoneSession>& sessions) {
      return !sessions.empty() && sessions.back().hello.has_value();
    }));
  }

  // The client's stream, running: launched, negotiated, pinged, its first frame sent. Its control
  // peer joins at once and is heard all along, as a client's is: a client silent for the host's
  // pause limit has its stream paused, and a paused stream applies no request until it is heard
  // again (a loaded machine reaches the limit within the case).
  std::optional<tk::GameStreamClient> stream() {
    run_task();
    wait_status(has(fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port)));
    auto client = paired_client();
    if (!client) return std::nullopt;
    auto rtsp_port = *options_.start.rtsp_port;
    auto launched = https(*client, launch_target());
    EXPECT_EQ(tk::xml_element(launched.body, "gamesession"), "1") << launched.body;
    auto negotiated = setup_streams(rtsp_port, 1);
    auto peer = heard_peer(negotiated);
    if (!peer) return std::nullopt;
    heard_.emplace(std::move(*peer));
    auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", "rtsp://127.0.0.1", 4, {}, tk::announce_body({}));
    EXPECT_TRUE(announce && announce->status == 200);
    send_ping(negotiated.video_port, negotiated.video_ping);
    EXPECT_TRUE(first_frame_sent());
    return client;
  }

  sh::SessionRecord session_record() {
    auto handed = handed_host();
    return handed ? sh::session_record_snapshot(*handed->figures) : sh::SessionRecord{};
  }

  std::unique_ptr<tk::FakePhone> phone_;
  std::optional<HeardPeer> heard_;
  asio::strand<asio::io_context::executor_type> bridge_strand_ = asio::make_strand(io_);
  asio::cancellation_signal bridge_stop_;
  std::future<core::Result<void>> bridge_;
};

// An encoder request from the phone changes the running encoder's tuning: the bridge's line, the
// encoder's own lines, and the status the server information shows. A quality request reaches
// the stream too, though no controller is attached.
TEST_F(PhoneDuringStream, EncoderAndQualityRequestsReachTheRunningStream) {
  auto client = stream();
  ASSERT_TRUE(client.has_value());
  ASSERT_NO_FATAL_FAILURE(start_bridge());
  // The record takes the encoder's settings at the session's once-a-second tick.
  EXPECT_TRUE(testkit::eventually([&] { return session_record().encoder.preset == 1u; }))
      << session_record().encoder.preset;

  // Preset 3, one pass, zones on, 150 % headroom, floor 20.
  phone_->send_message(phone_event(9, {3, 1, 2, 150, 0, 20}));
  EXPECT_TRUE(
      wait_log("codificador: el móvil pide preset P3 · pasadas 1 · reparto por zonas sí · holgura 150 % · "
               "suelo 20\n"))
      << log_text();
  // One pass is what the encoder does anyway, so the line does not claim it.
  EXPECT_TRUE(
      wait_log("host de streaming: codificador a medida: preset P3 · cuantización adaptativa siempre · "
               "holgura 150 % · suelo de cuantización 20\n"));
  // The new encoder is named by what x264 was opened with.
  EXPECT_TRUE(wait_log("host de streaming: codificador rehecho para el cambio: x264 preset veryfast (zerolatency) · "));
  ASSERT_TRUE(testkit::eventually([&] { return session_record().encoder.min_qp == 20; }));
  auto info = https(*client, serverinfo_target());
  for (auto element : {"<LsPreset>3</LsPreset>", "<LsTwoPass>1</LsTwoPass>", "<LsAq>2</LsAq>",
                       "<LsVbvPercent>150</LsVbvPercent>", "<LsMinQp>20</LsMinQp>"})
    EXPECT_NE(info.body.find(element), std::string::npos) << element << "\n" << info.body;

  // 6000 kb/s at 30 frames a second (reason 2).
  phone_->send_message(phone_event(8, {0x70, 0x17, 0, 0, 30, 0, 2, 0}));
  EXPECT_TRUE(wait_log("calidad adaptativa: el móvil pide 6000 kbps · 30 fps (motivo 2)\n"));
  // The record takes what the loop put in effect at the next tick; the loop says it too.
  ASSERT_TRUE(testkit::eventually([&] {
    auto record = session_record();
    return record.fps == 30 && record.bitrate_kbps == 6000;
  })) << log_text();
  EXPECT_TRUE(
      wait_log(fmt::format("host de streaming: calidad aplicada: {} kbps · 30 fps\n", session_record().encoder_kbps)))
      << log_text();
  EXPECT_EQ(log_text().find("sesión en pausa"), std::string::npos) << log_text();
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
