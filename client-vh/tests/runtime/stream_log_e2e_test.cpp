// What the log says of a stream to a GameStream client, read as a Linux user reads it: the encoder
// in its own words, the video threads' priority under their own name, no count of a capture this
// program never makes, and the device that streams called the client.
#include "client-vh/tests/runtime/stream_session_fixture.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

constexpr std::uint16_t request_key_frame = 0x0302;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (auto end = text.find('\n'); end != std::string::npos; at = end + 1, end = text.find('\n', at))
    lines.push_back(text.substr(at, end - at));
  return lines;
}

TEST_F(StreamSessionE2e, TheLogNamesWhatTheStreamDoesOnLinux) {
  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto playing = launch_and_play(*client);
  ASSERT_TRUE(playing.peer.has_value());
  send_ping(playing.negotiated.video_port, playing.negotiated.video_ping);
  ASSERT_TRUE(first_frame_sent()) << log_text();

  // The client asks for a key frame, and the case serves its peer until the log has said both the
  // key frame and a video stats line (the first comes 3 s into the stream).
  auto peer = playing.peer->release();
  ASSERT_TRUE(peer.send_message(tk::control_message(request_key_frame, {})).has_value());
  EXPECT_TRUE(testkit::eventually([&] {
    peer.serve_for(10ms);
    auto log = log_text();
    return log.find("fotograma clave enviado ") != std::string::npos && log.find(" fps reales ") != std::string::npos;
  })) << log_text();

  auto log = log_text();
  // x264 by its own preset name, with the threads it codes on.
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex(
          R"(host de streaming: codificador: x264 preset ultrafast \(zerolatency\) · \d+ hilos? · \d+ franjas? · una pasada · )")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(prioridad de los hilos de vídeo \(captura, composición y codificación\): [^\n]*nice -?\d+)")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(R"(fotograma clave enviado \d+ ms después de que lo pidiera el cliente \(\d+ bytes, nº \d+\))")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(el vídeo irá a 127\.0\.0\.1:\d+ \(el cliente saludó desde ahí\))")))
      << log;
  // Nothing names a facility the program does not use here, and the session's lines call the
  // device that streams the client (remote access alone is the phone app's).
  for (const auto& line : lines_of(log)) {
    SCOPED_TRACE(line);
    for (std::string_view word : {"GDI", "GPU", "preset P", "dos pasadas Off"})
      EXPECT_EQ(line.find(word), std::string::npos) << word;
    if (line.find("host de streaming: ") != std::string::npos) {
      EXPECT_EQ(line.find("móvil"), std::string::npos);
    }
  }

  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  ASSERT_TRUE(session_ended());
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
