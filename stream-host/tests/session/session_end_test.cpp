// How a running session ends on loopback: a cancel, a control timeout after silence, the client's
// own disconnect (and nobody else's), stray datagrams, pings from others, a port that stays taken.
#include "stream-host/tests/session/session_runtime_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace session_rig;

TEST(SessionRuntime, StreamingSessionEndsWithCancel) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.second_tick = 200ms;
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));

  host.launch(sleep_entry());
  auto launched = host.wait_event<stream_contract::HostEvent::Launched>();
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->client, "Móvil de prueba");
  auto started = host.wait_event<stream_contract::HostEvent::AppStarted>();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->app_id, 5u);
  pid_t sleep_pid = static_cast<pid_t>(started->pid);
  EXPECT_EQ(::kill(sleep_pid, 0), 0);

  // SETUP for each stream, then a refused and an accepted ANNOUNCE, then PLAY.
  auto port = host.ports().rtsp;
  auto video_setup = tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 3);
  ASSERT_TRUE(video_setup.has_value());
  EXPECT_EQ(video_setup->status, 200);
  EXPECT_EQ(video_setup->header("Transport"), "server_port=" + std::to_string(host.ports().video));
  EXPECT_EQ(video_setup->header("Session"), "DEADBEEFCAFE;timeout = 90");
  auto video_ping = video_setup->header("X-SS-Ping-Payload").value_or("");
  EXPECT_EQ(video_ping.size(), 16u);
  auto audio_setup = tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=audio/0/0", 4);
  EXPECT_EQ(audio_setup->header("Transport"), "server_port=" + std::to_string(host.ports().audio));
  auto audio_ping = audio_setup->header("X-SS-Ping-Payload").value_or("");
  EXPECT_NE(audio_ping, video_ping);
  auto control_setup = tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=control/13/0", 5);
  EXPECT_EQ(control_setup->header("Transport"), "server_port=" + std::to_string(host.ports().control));
  auto connect_data = static_cast<std::uint32_t>(std::stoul(control_setup->header("X-SS-Connect-Data").value()));
  EXPECT_EQ(connect_data & 1, 1u);

  tk::AnnounceParams params;
  params.telemetry = true;
  auto refused = tk::rtsp_request(port, "ANNOUNCE", "rtsp://127.0.0.1", 6, {},
                                  tk::announce_body(params, {"x-nv-video[0].maxFPS"}));
  EXPECT_EQ(refused->status, 400);
  auto announce = tk::rtsp_request(port, "ANNOUNCE", "rtsp://127.0.0.1", 7, {}, tk::announce_body(params));
  EXPECT_EQ(announce->status, 200);
  EXPECT_EQ(tk::rtsp_request(port, "PLAY", "rtsp://127.0.0.1", 8)->status, 200);
  auto announced = host.wait_event<stream_contract::HostEvent::Announced>();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->width, 1280u);
  EXPECT_EQ(announced->audio_channels, 2u);
  auto shared = video.wait(1);
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::VideoReady>());
  EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::FirstFrame>());

  // Pings: the video payload with extra bytes counts; the audio payload on the video port does not;
  // another device's ping is ignored.
  send_udp(host.ports().video, audio_ping);
  send_udp(host.ports().video, video_ping, "127.0.0.2");
  auto video_port = send_udp(host.ports().video, video_ping + "xyz");
  auto target = host.wait_event<stream_contract::HostEvent::VideoTarget>();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->address.port(), video_port);
  EXPECT_EQ(shared->requests.client_video_addr.get()->port(), video_port);

  // The control peer: a wrong connect data is refused, the right one connects.
  auto wrong = tk::ControlPeer::connect(host.ports().control, connect_data ^ 0x10, testkit::wait_guard);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, core::Errc::refused);
  auto peer = tk::ControlPeer::connect(host.ports().control, connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);

  // Answered: the sealed HDR notice (once per stream) and the telemetry report each second.
  auto hdr = peer->wait_message_of(0x010E, testkit::wait_guard);
  ASSERT_TRUE(hdr.has_value());
  EXPECT_TRUE(hdr->sequence.has_value());
  EXPECT_EQ(hdr->payload.size(), 27u);
  EXPECT_EQ(hdr->payload[0], 0);
  EXPECT_TRUE(host.wait_log("HDR: avisado al aparato por el control (0x010e, apagado)"));
  auto telemetry = peer->wait_message_of(0x0CD1, testkit::wait_guard);
  ASSERT_TRUE(telemetry.has_value());
  EXPECT_EQ(telemetry->payload.size(), 48u);
  EXPECT_GT(*telemetry->sequence, *hdr->sequence);
  EXPECT_EQ(peer->unopened_frames(), 0u);

  // Input: one sealed keyboard and one mouse message, each one record.
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto key = host.wait_input();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, stream_contract::key_event(0x41, true));
  auto mouse_packet = peer->send_message(tk::relative_mouse_message(-3, 7));
  ASSERT_TRUE(mouse_packet.has_value());
  auto mouse = host.wait_input();
  ASSERT_TRUE(mouse.has_value());
  EXPECT_EQ(*mouse, stream_contract::relative_move_event(-3, 7));
  // The same sealed frame again is a replay: dropped.
  ASSERT_TRUE(peer->send_packet(*mouse_packet).has_value());
  ASSERT_TRUE(peer->send_message(tk::mouse_button_message(1, true)).has_value());
  auto next = host.wait_input();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, stream_contract::mouse_button_event(0, true));
  // Plain text while the client announced encryption is refused too.
  ASSERT_TRUE(peer->send_packet(tk::key_message(0x42, true)).has_value());
  ASSERT_TRUE(peer->send_message(tk::absolute_mouse_message(640, 360, 1280, 720)).has_value());
  auto absolute = host.wait_input();
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(*absolute, stream_contract::absolute_pixels_event(960, 540));

  // Key-frame and invalidation requests reach the stream.
  shared->requests.key_frame_wanted.exchange(0);
  ASSERT_TRUE(peer->send_message(tk::key_frame_request()).has_value());
  ASSERT_TRUE(peer->send_message(tk::invalidation_request(10, 12)).has_value());
  EXPECT_TRUE(testkit::eventually([&] {
    peer->serve_for(5ms);  // the client's side of ENet runs while it waits
    return shared->requests.invalidation.get().pending != 0;
  }));
  EXPECT_EQ(shared->requests.key_frame_wanted.load(), 1);
  EXPECT_TRUE(shared->requests.key_frame_asked_at.get().has_value());
  EXPECT_EQ(shared->requests.invalidation.get(), (stream_contract::Invalidation{1, 10, 12}));
  auto stats = host.wait_event<stream_contract::HostEvent::Stats>(
      [](const stream_contract::HostEvent::Stats& s) { return s.rfi == 1; });
  ASSERT_TRUE(stats.has_value());
  // Each report carries when the host read its counters, so rates never depend on its arrival.
  EXPECT_GT(stats->at_ms, 0u);
  auto later = host.wait_event<stream_contract::HostEvent::Stats>(
      [&](const stream_contract::HostEvent::Stats& s) { return s.at_ms > stats->at_ms; });
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(later->frames, stats->frames);
  EXPECT_TRUE(host.host().figures->record.get()->active);
  EXPECT_TRUE(host.host().figures->record.get()->last_input.has_value());

  // Cancel: the sealed termination message, then an ENet disconnect; the program is gone.
  host.cancel();
  auto termination = peer->wait_message_of(0x0109, testkit::wait_guard);
  ASSERT_TRUE(termination.has_value());
  EXPECT_TRUE(termination->sequence.has_value());
  EXPECT_EQ(termination->payload, (Bytes{0x80, 0x03, 0x00, 0x23}));
  EXPECT_TRUE(peer->wait_disconnect(testkit::wait_guard));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::Cancelled);
  EXPECT_NE(::kill(sleep_pid, 0), 0);
  EXPECT_FALSE(host.host().launch->running.get().value().has_value());
  EXPECT_FALSE(host.host().figures->record.get()->active);
  EXPECT_EQ(shared->lifecycle.stop.load(), 1);
  // The session is over for the RTSP server too.
  EXPECT_EQ(tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 9)->status, 503);
}

// With the real sound routing and audio thread on a private PulseAudio: the stream moves the PC's
// sound to the virtual sink, and the session's end puts it back.

TEST(SessionRuntime, WithoutAPipelineTheSessionSaysSo) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  host.negotiate();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  EXPECT_TRUE(host.wait_log("vídeo: esta sesión va sin tubería de vídeo"));
  auto notice = host.wait_event<stream_contract::HostEvent::Notice>(
      [](const stream_contract::HostEvent::Notice& n) { return n.key == "encode.error.unavailable"; });
  EXPECT_TRUE(notice.has_value());
  for (const auto& event : host.all_events()) {
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::VideoReady>(event.value));
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::FirstFrame>(event.value));
  }
}

TEST(SessionRuntime, SilencePausesAndTheControlTimeoutEndsTheSession) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.pause_after = 1s;
  options.timings.enet.peer_timeout = 2s;
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  auto negotiated = host.negotiate();
  auto shared = video.wait(1);
  ASSERT_NE(shared, nullptr);
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  // Then nothing more from the client: the video is paused, and the user reads why.
  ASSERT_TRUE(testkit::eventually([&] { return shared->lifecycle.paused.load() == 1; }));
  EXPECT_TRUE(host.wait_log("sesión en pausa: 1 s sin señal del cliente; se deja de capturar y enviar"));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::ClientTimedOut);
}

TEST(SessionRuntime, ControlDatagramsEndThePause) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.pause_after = 1s;
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  auto negotiated = host.negotiate();
  auto shared = video.wait(1);
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(testkit::eventually([&] { return shared->lifecycle.paused.load() == 1; }));
  shared->requests.key_frame_wanted.exchange(0);
  peer->serve_for(200ms);  // its acknowledgements and pings are heard
  // Resumed with a key frame asked for, so the picture comes back whole.
  EXPECT_TRUE(testkit::eventually(
      [&] { return shared->lifecycle.paused.load() == 0 && shared->requests.key_frame_wanted.load() == 1; }));
  EXPECT_TRUE(host.wait_log("sesión reanudada: vuelve la señal del cliente"));
}

TEST(SessionRuntime, ClientDisconnectEndsTheSession) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  auto negotiated = host.negotiate();
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  peer->disconnect();
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::ClientLeft);
}

// An ENet DISCONNECT as anyone can send it: the peer word (with a sent time), then the command.
Bytes disconnect_datagram(std::uint16_t peer_word) {
  auto word = static_cast<std::uint16_t>(peer_word | 0x8000);
  return Bytes{
      static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word), 0, 0, 0x84, 0xFF, 0, 2, 0, 0, 0, 0};
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// 20,000 random datagrams on each of the session's UDP ports, from the client's own address and
// from another, in rounds the runtime reads wholly: the session stays up and takes its client's
// input afterwards.
TEST(SessionRuntime, TwentyThousandRandomDatagramsOnEachPortLeaveTheSessionUp) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  auto negotiated = host.negotiate();
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  std::mt19937 random(25);
  for (std::uint16_t port : {host.ports().video, host.ports().audio, host.ports().control}) {
    SCOPED_TRACE(port);
    int own = -1;
    int other = -1;
    std::string datagram;
    for (int i = 0; i < 20000; ++i) {
      datagram.resize(random() % 1500);
      for (auto& c : datagram) c = static_cast<char>(random());
      send_udp(port, datagram, (i % 4) == 0 ? "127.0.0.2" : "127.0.0.1", (i % 4) == 0 ? &other : &own);
      if (i % 500 == 499) {
        settle_datagrams(port);
        peer->serve_for(5ms);  // the client's acknowledgements and pings keep its link alive
      }
    }
    ::close(own);
    ::close(other);
  }
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto key = host.wait_input();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, stream_contract::key_event(0x41, true));
  for (const auto& event : host.drain())
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::Ended>(event.value));
}

TEST(SessionRuntime, OnlyTheClientsOwnDisconnectEndsTheSession) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  auto negotiated = host.negotiate();
  auto control = host.ports().control;
  // Before the connect, from the client's address: ignored, and the client still gets in.
  send_udp(control, as_text(disconnect_datagram(0x0FFF)));
  send_udp(control, as_text(disconnect_datagram(0x0000)));
  auto peer = tk::ControlPeer::connect(control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  // The ids the host handed this connection, as the real library took them.
  const std::uint16_t ids = peer->header_ids();
  ASSERT_NE(ids & 0x0FFF, 0x0FFF);
  const auto other_session = static_cast<std::uint16_t>(ids ^ 0x1000);
  const auto other_peer = static_cast<std::uint16_t>((((ids & 0x0FFF) + 1) % 0x0FFF) | (ids & 0x3000));
  // After it: from another port of the client's address even with the right ids, and from the
  // client's own socket with a session id or a peer id the host never gave.
  send_udp(control, as_text(disconnect_datagram(ids)));
  for (std::uint16_t word : {other_session, other_peer, std::uint16_t{0x1FFF}, std::uint16_t{0x0FFF}}) {
    ASSERT_TRUE(peer->send_datagram(disconnect_datagram(word)).has_value());
  }
  // The strays were handled before this message: the session is still there to take it.
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto key = host.wait_input();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, stream_contract::key_event(0x41, true));
  for (const auto& event : host.drain())
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::Ended>(event.value));
  // The client's own disconnect ends it.
  peer->disconnect();
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::ClientLeft);
}

// The page turned the pointer off while no session ran: the launch has it off already and says so,
// and the client's first message brings no news of a change.

TEST(SessionRuntime, PingsNeedTheLaunchingClient) {
  RuntimeOnLoopback host(program_logged());
  host.launch(std::nullopt, std::nullopt);  // a launch that carried no client address
  auto negotiated = host.negotiate();
  // Before the control peer has connected no address can be trusted.
  send_udp(host.ports().video, negotiated.video_ping);
  settle_datagrams(host.ports().video);  // handled while no peer was connected
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  send_udp(host.ports().video, negotiated.video_ping, "127.0.0.2");
  // Video and audio from one socket: one notice for the session.
  int fd = -1;
  auto own_port = send_udp(host.ports().video, negotiated.video_ping, "127.0.0.1", &fd);
  // The first target is this one: neither ping before it was taken.
  auto target = host.wait_event<stream_contract::HostEvent::VideoTarget>();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->address, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), own_port));
  send_udp(host.ports().audio, negotiated.audio_ping, "127.0.0.1", &fd);
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::AudioTarget>());
  send_udp(host.ports().audio, negotiated.audio_ping, "127.0.0.1", &fd);
  auto notice = host.wait_event<stream_contract::HostEvent::Notice>(
      [](const stream_contract::HostEvent::Notice& n) { return n.key == "host.error.sharedStreamSocket"; });
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(
      notice->detail.starts_with("el puerto de vídeo lo tiene otra sesión: video and audio pinged from 127.0.0.1:"))
      << notice->detail;
  settle_datagrams(host.ports().audio);  // the repeated audio ping has been handled too
  ::close(fd);
  int shared_notices = 0;
  for (const auto& event : host.all_events()) {
    if (auto* n = std::get_if<stream_contract::HostEvent::Notice>(&event.value);
        n && n->key == "host.error.sharedStreamSocket") {
      ++shared_notices;
    }
  }
  EXPECT_EQ(shared_notices, 1);
}

TEST(SessionRuntime, BindFailsWhenThePortStaysTaken) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto taken = holder.local_endpoint().port();
  auto [pin_tx, pin_rx] = core::mpsc_channel<PinRequest>();
  auto [command_tx, command_rx] = core::mpsc_channel<SessionCommand>();
  auto [event_tx, event_rx] = core::mpsc_channel<stream_contract::HostEvent>();
  auto shared = std::make_shared<SessionHost>(session_parts(make_host_parts(
      HostIdentity{}, HostConfig{}, pin_tx, command_tx, PairedClients{}, AppStore{}, core::program_log())));
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.bind_retry = 10ms;
  auto result = asio::co_spawn(
      io,
      run_stream_session(shared, std::move(command_rx), event_tx, std::nullopt, SessionPorts{taken, 0, 0, 0},
                         asio::ip::make_address("127.0.0.1"), std::move(options)),
      asio::use_future);
  io.run();
  auto outcome = result.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, core::Errc::exists);
}

}  // namespace
}  // namespace larkspool::stream_host
