// The streaming host as the program runs it, on loopback: the host task starts the host and the real
// session runtime; a GameStream test client pairs by PIN, launches an application over HTTPS,
// negotiates the stream over RTSP, connects its ENet control peer, sends sealed input, and the
// session ends by /cancel or by switching the host off.
#include "client-vh/tests/runtime/stream_session_fixture.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

TEST_F(StreamSessionE2e, LaunchNegotiateInputAndCancel) {
  run_task();
  wait_status(has(fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port)));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto rtsp_port = *options_.start.rtsp_port;

  // Launch over HTTPS: the client is sent to the RTSP address the runtime listens on.
  auto launched = https(*client, launch_target());
  ASSERT_EQ(launched.http_status, 200) << launched.body;
  EXPECT_EQ(tk::xml_root_status(launched.body).value_or(tk::XmlStatus{}).code, 200) << launched.body;
  auto url = tk::xml_element(launched.body, "sessionUrl0");
  ASSERT_TRUE(url.has_value()) << launched.body;
  EXPECT_EQ(*url, fmt::format("rtsp://127.0.0.1:{}", rtsp_port));
  EXPECT_EQ(tk::xml_element(launched.body, "gamesession"), "1");

  auto pid = launched_pid();
  ASSERT_TRUE(pid.has_value()) << log_text();
  EXPECT_TRUE(process_exists(*pid));
  // Started may still mean between fork and exec: the program is in place once its command line is.
  EXPECT_TRUE(testkit::eventually([&] { return process_command_line(*pid).find("sleep 600") != std::string::npos; }))
      << process_command_line(*pid);
  // The application holds none of the host's listeners or connections.
  EXPECT_EQ(open_sockets(*pid), 0u);
  wait_status(has("\"session\":{\"client\":\"Salón\",\"phase\":\"launched\""));

  auto busy = https(*client, serverinfo_target());
  EXPECT_EQ(sh::testing::reply_lines(busy.body),
            serverinfo_lines({fmt::format("<currentgame>{}", app_id_), "<state>LARKSPOOL_SERVER_BUSY"}));
  auto second = https(*client, launch_target());
  auto refused = tk::xml_root_status(second.body).value_or(tk::XmlStatus{});
  EXPECT_EQ(refused.code, 400) << second.body;
  EXPECT_EQ(refused.message, "An app is already running on this host");
  EXPECT_EQ(tk::xml_element(second.body, "resume"), "0");

  // RTSP on the address of sessionUrl0.
  auto options = tk::rtsp_request(rtsp_port, "OPTIONS", *url, 1);
  ASSERT_TRUE(options.has_value()) << options.error().detail;
  EXPECT_EQ(options->status, 200);
  auto describe = tk::rtsp_request(rtsp_port, "DESCRIBE", *url, 2);
  ASSERT_TRUE(describe.has_value());
  EXPECT_EQ(describe->status, 200);
  EXPECT_FALSE(describe->body.empty());
  auto negotiated = setup_streams(rtsp_port, 3);
  for (auto port : {negotiated.video_port, negotiated.audio_port, negotiated.control_port}) {
    EXPECT_NE(port, 0);
    EXPECT_NE(port, rtsp_port);
  }
  EXPECT_EQ(negotiated.video_ping.size(), 16u);
  EXPECT_EQ(negotiated.connect_data & 1, 1u);
  // The control peer presents the connect data at once, and is heard from then on.
  auto served = heard_peer(negotiated);
  ASSERT_TRUE(served.has_value());
  auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", *url, 6, {}, tk::announce_body({}));
  ASSERT_TRUE(announce.has_value());
  EXPECT_EQ(announce->status, 200);
  auto play = tk::rtsp_request(rtsp_port, "PLAY", *url, 7);
  ASSERT_TRUE(play.has_value());
  EXPECT_EQ(play->status, 200);
  wait_status(has("\"phase\":\"announced\",\"width\":1280,\"height\":720,\"fps\":60,\"codec\":\"H.264\""));

  // The client's pings tell the host where video and audio would go.
  send_ping(negotiated.video_port, negotiated.video_ping);
  send_ping(negotiated.audio_port, negotiated.audio_ping);
  EXPECT_TRUE(wait_log("host de streaming: el vídeo irá a 127.0.0.1:"));
  EXPECT_TRUE(wait_log("host de streaming: el audio irá a 127.0.0.1:"));
  EXPECT_TRUE(first_frame_sent());

  // The control peer's input is sealed with the launch's key.
  wait_status(has("\"control\":true"));
  auto peer = served->release();
  peer.use_key(rikey);
  ASSERT_TRUE(peer.send_message(tk::key_message(0x41, true)).has_value());
  auto handed = handed_host();
  ASSERT_NE(handed, nullptr);
  bool heard = testkit::eventually([&] {
    peer.serve_for(10ms);  // the client's side of ENet runs while it waits
    return sh::session_record_snapshot(*handed->figures).last_input.has_value();
  });
  EXPECT_TRUE(heard) << "the sealed keyboard message was not opened";
  handed = nullptr;

  // /cancel: the sealed termination, the ENet disconnect, the application gone, the host free.
  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  auto termination = peer.wait_message_of(termination_type, testkit::wait_guard);
  ASSERT_TRUE(termination.has_value());
  EXPECT_TRUE(termination->sequence.has_value());
  EXPECT_EQ(termination->payload, (Bytes{0x80, 0x03, 0x00, 0x23}));
  EXPECT_TRUE(peer.wait_disconnect(testkit::wait_guard));
  EXPECT_EQ(peer.unopened_frames(), 0u);
  EXPECT_FALSE(process_exists(*pid));
  auto free = https(*client, serverinfo_target());
  EXPECT_EQ(sh::testing::reply_lines(free.body), serverinfo_lines());
  wait_status(has("\"session\":null"));
  auto setup_after = tk::rtsp_request(rtsp_port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 8);
  ASSERT_TRUE(setup_after.has_value());
  EXPECT_EQ(setup_after->status, 503);

  // The log says what happened: the desktop went out as video, no sound did.
  auto log = log_text();
  for (std::string_view line : {
           "host de streaming: sesión lanzada",
           "host de streaming: vídeo acordado: H.264 1280×720@60",
           // No sound server is reachable from the test: the audio thread cannot open its capture.
           "host de streaming: el sistema de sonido dio un error (0x",
           "host de streaming: sesión terminada (Cancelled)",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("el runtime de sesión terminó"), std::string::npos);

  // The runtime is idle again: the same launch is served.
  auto again = https(*client, launch_target());
  EXPECT_EQ(tk::xml_element(again.body, "gamesession"), "1") << again.body;
}

// The client's keys and mouse reach a private X display; /cancel in the middle of a press lets go
// of everything the client still held.
TEST_F(StreamSessionE2e, ClientInputActsAndCancelReleasesWhatIsHeld) {
  auto xvfb = tk::PrivateXvfb::start({tk::XvfbScreen{640, 480}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  sessions_.x_display = (*xvfb)->display();
  auto recorder = tk::XInputRecorder::start((*xvfb)->display());
  ASSERT_TRUE(recorder) << recorder.error().detail;
  auto seen = [&](tk::RecordedInput::Type type, std::uint32_t detail) {
    return (*recorder)->wait_for([&](const tk::RecordedInput& e) { return e.type == type && e.detail == detail; });
  };

  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto playing = launch_and_play(*client);
  ASSERT_TRUE(playing.peer.has_value());
  auto peer = playing.peer->release();

  auto start = (*recorder)->pointer();
  ASSERT_TRUE(peer.send_message(tk::relative_mouse_message(30, 20)).has_value());
  ASSERT_TRUE(peer.send_message(tk::mouse_button_message(1, true)).has_value());
  ASSERT_TRUE(peer.send_message(tk::key_message(0x41, true)).has_value());
  auto key_a = [&] {
    for (const auto& e : (*recorder)->events())
      if (e.type == tk::RecordedInput::KeyDown) return e.detail;
    return 0u;
  };
  EXPECT_TRUE(testkit::eventually([&] {
    peer.serve_for(10ms);
    return key_a() != 0;
  }));
  EXPECT_TRUE(seen(tk::RecordedInput::ButtonDown, 1));
  EXPECT_EQ((*recorder)->pointer(), (std::pair<std::int32_t, std::int32_t>{start.first + 30, start.second + 20}));

  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  EXPECT_TRUE(seen(tk::RecordedInput::KeyUp, key_a()));
  EXPECT_TRUE(seen(tk::RecordedInput::ButtonUp, 1));
}

// A launch sent the moment a cancel has gone out finds the runtime still ending the earlier
// session, whose application shrugs off the polite stop and so holds the end for the whole grace
// period. The client's SETUP, sent at once, waits for the new session instead of being turned
// away, and gets the new session's payloads: the new stream runs, and the host keeps the new
// launch as its running game.
TEST_F(StreamSessionE2e, ALaunchRightAfterACancelGetsAWorkingSession) {
  auto stubborn_script = home_ / "stubborn.sh";
  {
    std::ofstream script(stubborn_script);
    script << "#!/bin/sh\ntrap '' TERM\nexec sleep 30\n";
  }
  fs::permissions(stubborn_script, fs::perms::owner_all);
  auto store = sh::load_app_store("Desktop", sh::host_state_dir(temp_.places()) / "apps.json", core::program_log());
  sh::AppEntry stubborn{.title = "Terco", .target = stubborn_script.string()};
  stubborn.id = store.next_id++;
  stubborn.session_follows_app = true;
  stubborn.close_with_session = true;
  store.list.push_back(stubborn);
  ASSERT_TRUE(sh::save_apps_json(store).has_value());

  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto rtsp_port = *options_.start.rtsp_port;
  auto first_target = fmt::format("/launch?uniqueid={}&rikey={}&rikeyid=1&appid={}&mode=1280x720x60", client_id,
                                  rikey_hex, stubborn.id);
  EXPECT_EQ(tk::xml_element(https(*client, first_target).body, "gamesession"), "1");
  auto first = setup_streams(rtsp_port, 1);
  auto first_peer = heard_peer(first);
  ASSERT_TRUE(first_peer.has_value());
  ASSERT_TRUE(tk::rtsp_request(rtsp_port, "ANNOUNCE", "rtsp://127.0.0.1", 4, {}, tk::announce_body({})).has_value());
  send_ping(first.video_port, first.video_ping);
  ASSERT_TRUE(first_frame_sent());

  // Cancel, and at once the next launch and its SETUPs.
  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  auto launched = https(*client, launch_target());
  EXPECT_EQ(tk::xml_element(launched.body, "gamesession"), "1") << launched.body;
  auto second = setup_streams(rtsp_port, 10);
  EXPECT_NE(second.video_ping, first.video_ping);
  EXPECT_NE(second.connect_data, first.connect_data);
  auto second_peer = heard_peer(second);
  ASSERT_TRUE(second_peer.has_value());

  auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", "rtsp://127.0.0.1", 13, {}, tk::announce_body({}));
  ASSERT_TRUE(announce.has_value());
  EXPECT_EQ(announce->status, 200);
  send_ping(second.video_port, second.video_ping);
  auto log_count = [&](std::string_view text) {
    auto log = log_text();
    std::size_t n = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(testkit::eventually([&] { return log_count("host de streaming: primer fotograma a los ") == 2; }))
      << log_text();
  wait_status(has("\"control\":true"));
  EXPECT_EQ(log_count("host de streaming: sesión terminada (Cancelled)"), 1u);

  // The end of the cancelled session left the new launch's record alone.
  auto busy = https(*client, serverinfo_target());
  EXPECT_NE(busy.body.find(fmt::format("<currentgame>{}</currentgame>", app_id_)), std::string::npos) << busy.body;
  EXPECT_NE(busy.body.find("<state>LARKSPOOL_SERVER_BUSY</state>"), std::string::npos) << busy.body;
}

TEST_F(StreamSessionE2e, SwitchingTheHostOffEndsTheSessionAndFreesItsPorts) {
  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto rtsp_port = *options_.start.rtsp_port;

  auto launched = https(*client, launch_target());
  ASSERT_EQ(tk::xml_element(launched.body, "sessionUrl0"), fmt::format("rtsp://127.0.0.1:{}", rtsp_port))
      << launched.body;
  auto pid = launched_pid();
  ASSERT_TRUE(pid.has_value()) << log_text();
  auto negotiated = setup_streams(rtsp_port, 1);
  auto served = heard_peer(negotiated);
  ASSERT_TRUE(served.has_value());
  auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", "rtsp://127.0.0.1", 4, {}, tk::announce_body({}));
  ASSERT_TRUE(announce.has_value());
  EXPECT_EQ(announce->status, 200);
  wait_status(has("\"control\":true"));
  EXPECT_FALSE(loopback_port_is_free(rtsp_port));

  // The case reads the host's sealed goodbye itself.
  auto peer = served->release();
  peer.use_key(rikey);
  switch_off();
  auto termination = peer.wait_message_of(termination_type, testkit::wait_guard);
  ASSERT_TRUE(termination.has_value());
  EXPECT_EQ(termination->payload, (Bytes{0x80, 0x03, 0x00, 0x23}));
  EXPECT_TRUE(peer.wait_disconnect(testkit::wait_guard));
  wait_status(has("\"on\":false"));
  EXPECT_FALSE(process_exists(*pid));
  EXPECT_TRUE(wait_log("host de streaming: sesión terminada (Cancelled)"));
  EXPECT_EQ(log_text().find("la sesión anterior no terminó a tiempo"), std::string::npos);
  EXPECT_TRUE(loopback_port_is_free(rtsp_port));
  EXPECT_TRUE(loopback_port_is_free(*options_.start.https_port));
}

// The stream captures the 1280×720 display the sessions were handed: no part of the program finds
// its X display anywhere else.
TEST_F(StreamSessionE2e, TheStreamCapturesTheDisplayItWasHanded) {
  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto playing = launch_and_play(*client);
  ASSERT_TRUE(playing.peer.has_value());
  send_ping(playing.negotiated.video_port, playing.negotiated.video_ping);
  ASSERT_TRUE(first_frame_sent()) << log_text();
  EXPECT_TRUE(testkit::eventually([&] { return log_text().find("· captura 1280×720 en ") != std::string::npos; }))
      << log_text();
  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  ASSERT_TRUE(session_ended());
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
