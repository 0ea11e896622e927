// Settings changed while a client streams: the input switches reach the running session at once and
// the stream goes on; a setting only a new host start applies (the encoder preset) waits for the
// session's end, the status names it meanwhile, and the next stream has it.
#include "client-vh/tests/runtime/stream_session_fixture.h"

#include "core/settings/settings.h"
#include "stream-host/state/host_settings.h"
#include "testkit/gamestream/video_receiver.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

// X keycodes of the keys the client sends, on Xvfb's default map.
constexpr std::uint8_t vk_a = 0x41, vk_b = 0x42;

class LiveSettingsE2e : public StreamSessionE2e {
 protected:
  // Saves the setting as the page's save does: through the store, then the host hears of it.
  void save(std::string_view key, std::string_view value) {
    auto edit = context_.settings->edit([&](core::UserSettings& s) { return core::set_setting(s, key, value); });
    ASSERT_TRUE(edit.changed) << key;
    ASSERT_TRUE(edit.saved.has_value()) << key;
    stream_host::host_setting_saved(*context_.host_slot, key, edit.settings);
  }
};

TEST_F(LiveSettingsE2e, InputSwitchesApplyAtOnceAndThePresetWaitsForTheStreamsEnd) {
  auto recorder = tk::XInputRecorder::start(xvfb_->display());
  ASSERT_TRUE(recorder) << recorder.error().detail;
  auto& input = **recorder;

  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto playing = launch_and_play(*client);
  ASSERT_TRUE(playing.peer.has_value());
  auto receiver = tk::VideoReceiver::open();
  ASSERT_TRUE(receiver) << receiver.error().detail;
  auto& video = **receiver;
  video.ping(playing.negotiated.video_port, playing.negotiated.video_ping);
  ASSERT_TRUE(video.wait_frames(3, std::chrono::seconds(60))) << log_text();
  auto peer = playing.peer->release();
  const auto host_before = running_host(*context_.host_slot);
  const auto handed_before = handed_host();
  ASSERT_NE(handed_before, nullptr);

  // Frames go on arriving, and the session is the same one.
  auto still_streaming = [&](const char* after) {
    SCOPED_TRACE(after);
    auto seen = video.arrivals().size();
    bool more = testkit::eventually([&] {
      peer.serve_for(std::chrono::milliseconds(10));
      return video.arrivals().size() >= seen + 5;
    });
    EXPECT_TRUE(more) << log_text();
    EXPECT_FALSE(peer.host_disconnected());
    EXPECT_EQ(running_host(*context_.host_slot), host_before);
    EXPECT_EQ(log_text().find("host de streaming: sesión terminada"), std::string::npos) << log_text();
  };
  // Sends `probe` and then `marker`; the marker's arrival says the probe was read, and whether an
  // event of `kind` came before it says whether the probe passed.
  auto probe_passes = [&](const Bytes& probe, const Bytes& marker, tk::RecordedInput::Type marker_kind,
                          tk::RecordedInput::Type kind) {
    auto from = input.count();
    EXPECT_TRUE(peer.send_message(probe).has_value());
    EXPECT_TRUE(peer.send_message(marker).has_value());
    std::size_t marker_at = 0;
    bool heard = testkit::eventually([&] {
      peer.serve_for(std::chrono::milliseconds(10));
      auto events = input.events();
      for (std::size_t i = from; i < events.size(); ++i)
        if (events[i].type == marker_kind) return (marker_at = i), true;
      return false;
    });
    EXPECT_TRUE(heard) << "the marker never arrived";
    auto events = input.events();
    bool passed = false;
    for (std::size_t i = from; i < marker_at; ++i) passed = passed || events[i].type == kind;
    // Lets go of what the marker pressed.
    return passed;
  };
  auto move = tk::relative_mouse_message(7, 5);
  auto key_marker = [&] { EXPECT_TRUE(peer.send_message(tk::key_message(vk_a, false)).has_value()); };

  // The pointer: off, the very next move is dropped; on again, the next one passes.
  EXPECT_TRUE(probe_passes(move, tk::key_message(vk_a, true), tk::RecordedInput::KeyDown, tk::RecordedInput::Motion));
  key_marker();
  save("host_input_mouse", "0");
  EXPECT_FALSE(probe_passes(move, tk::key_message(vk_a, true), tk::RecordedInput::KeyDown, tk::RecordedInput::Motion));
  key_marker();
  still_streaming("mouse off");
  save("host_input_mouse", "1");
  EXPECT_TRUE(probe_passes(move, tk::key_message(vk_a, true), tk::RecordedInput::KeyDown, tk::RecordedInput::Motion));
  key_marker();
  still_streaming("mouse on");

  // The keyboard, with a click as the marker.
  auto click_up = [&] { EXPECT_TRUE(peer.send_message(tk::mouse_button_message(1, false)).has_value()); };
  save("host_input_keyboard", "0");
  EXPECT_FALSE(probe_passes(tk::key_message(vk_b, true), tk::mouse_button_message(1, true),
                            tk::RecordedInput::ButtonDown, tk::RecordedInput::KeyDown));
  click_up();
  still_streaming("keyboard off");
  save("host_input_keyboard", "1");
  EXPECT_TRUE(probe_passes(tk::key_message(vk_b, true), tk::mouse_button_message(1, true),
                           tk::RecordedInput::ButtonDown, tk::RecordedInput::KeyDown));
  click_up();
  EXPECT_TRUE(peer.send_message(tk::key_message(vk_b, false)).has_value());
  still_streaming("keyboard on");

  // The gamepad switch is read the same way; the session says each change once.
  save("host_input_gamepad", "0");
  EXPECT_TRUE(probe_passes(move, tk::key_message(vk_a, true), tk::RecordedInput::KeyDown, tk::RecordedInput::Motion));
  key_marker();
  EXPECT_TRUE(wait_log("entrada del cliente: cambian los ajustes en plena sesión; ratón sí, teclado sí, mando no"));
  save("host_input_gamepad", "1");
  still_streaming("gamepad off and on");
  EXPECT_EQ(cached_host_json(*context_.host_slot).value_or("").find("\"later\""), std::string::npos);

  // The encoder preset only a new start applies: the stream goes on, and the status names it.
  save("host_enc_preset", "7");
  wait_status(has("\"later\":[\"host_enc_preset\"]"));
  still_streaming("preset saved");
  EXPECT_EQ(handed_before->config->encoder.preset, 0u);
  EXPECT_TRUE(wait_log("host de streaming: un ajuste cambiado se aplicará cuando termine la sesión en curso"));

  // The stream ends: the host starts again with it, and the next stream has it.
  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  EXPECT_TRUE(wait_log("host de streaming: la sesión terminó: el host arranca de nuevo con los ajustes cambiados"));
  std::shared_ptr<sh::HostHandle> host_after;
  ASSERT_TRUE(testkit::eventually([&] {
    host_after = running_host(*context_.host_slot);
    return host_after && host_after != host_before;
  }));
  std::shared_ptr<const sh::SessionHost> handed_after;
  ASSERT_TRUE(testkit::eventually([&] {
    handed_after = sessions_.handed();
    return handed_after && handed_after != handed_before;
  }));
  EXPECT_EQ(handed_after->config->encoder.preset, 7u);
  auto status = wait_status(has("\"on\":true"));
  EXPECT_EQ(status.find("\"later\""), std::string::npos) << status;

  auto again = launch_and_play(*client);
  ASSERT_TRUE(again.peer.has_value());
  auto next = tk::VideoReceiver::open();
  ASSERT_TRUE(next) << next.error().detail;
  (*next)->ping(again.negotiated.video_port, again.negotiated.video_ping);
  EXPECT_TRUE((*next)->wait_frames(3, std::chrono::seconds(60))) << log_text();
}

// A key and a button the client holds as the page switches the keyboard, then the mouse, off are
// let go on the X server there and then: the client's own releases would come while the device is
// off, and be dropped. Each switch lets go only of what the client holds on its own device.
TEST_F(LiveSettingsE2e, SwitchingADeviceOffLetsGoOfWhatTheClientHoldsOnIt) {
  auto recorder = tk::XInputRecorder::start(xvfb_->display());
  ASSERT_TRUE(recorder) << recorder.error().detail;
  auto& input = **recorder;

  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto playing = launch_and_play(*client);
  ASSERT_TRUE(playing.peer.has_value());
  auto peer = playing.peer->release();
  // The first event of `type` from index `from` on, and its index; none when it never came.
  auto next = [&](tk::RecordedInput::Type type, std::size_t from) -> std::optional<std::size_t> {
    std::optional<std::size_t> at;
    testkit::eventually([&] {
      peer.serve_for(std::chrono::milliseconds(10));
      auto events = input.events();
      for (std::size_t i = from; i < events.size() && !at; ++i)
        if (events[i].type == type) at = i;
      return at.has_value();
    });
    return at;
  };

  ASSERT_TRUE(peer.send_message(tk::key_message(vk_a, true)).has_value());
  ASSERT_TRUE(peer.send_message(tk::mouse_button_message(1, true)).has_value());
  auto pressed = next(tk::RecordedInput::KeyDown, 0);
  ASSERT_TRUE(pressed) << log_text();
  ASSERT_TRUE(next(tk::RecordedInput::ButtonDown, 0)) << log_text();
  const auto key = input.events()[*pressed].detail;

  save("host_input_keyboard", "0");
  auto key_up = next(tk::RecordedInput::KeyUp, *pressed);
  ASSERT_TRUE(key_up) << "the held key stayed down";
  EXPECT_EQ(input.events()[*key_up].detail, key);
  // The mouse is still on, and its button still down: a move passes, no release before it.
  ASSERT_TRUE(peer.send_message(tk::relative_mouse_message(3, 2)).has_value());
  auto moved = next(tk::RecordedInput::Motion, *key_up);
  ASSERT_TRUE(moved);
  auto events = input.events();
  for (std::size_t i = *key_up; i < *moved; ++i) EXPECT_NE(events[i].type, tk::RecordedInput::ButtonUp);

  save("host_input_mouse", "0");
  auto button_up = next(tk::RecordedInput::ButtonUp, *moved);
  ASSERT_TRUE(button_up) << "the held button stayed down";
  EXPECT_EQ(input.events()[*button_up].detail, 1u);
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
