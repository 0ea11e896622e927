// The client's absolute pointer, as the program runs the host: a 1280×720 stream of a 1920×1080
// desktop, positions sent the way clients write them, and the pointer X shows afterwards.
#include "client-vh/tests/runtime/stream_session_fixture.h"

#include "testkit/desktop/x_input_recorder.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

TEST_F(StreamSessionE2e, AbsolutePositionsLandOnTheExactDesktopPixel) {
  auto xvfb = tk::PrivateXvfb::start({tk::XvfbScreen{1920, 1080}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  sessions_.x_display = (*xvfb)->display();
  auto recorder = tk::XInputRecorder::start((*xvfb)->display());
  ASSERT_TRUE(recorder) << recorder.error().detail;

  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto playing = launch_and_play(*client);
  ASSERT_TRUE(playing.peer.has_value());
  const auto& negotiated = playing.negotiated;
  // Positions map through the stream's picture, which exists once the first frame went out.
  send_ping(negotiated.video_port, negotiated.video_ping);
  ASSERT_TRUE(first_frame_sent()) << log_text();
  auto peer = playing.peer->release();

  struct Case {
    std::int16_t x, y;
    std::pair<std::int32_t, std::int32_t> want;
  };
  const Case cases[] = {
      {640, 360, {960, 540}},                             // the centre
      {67, 667, {101, 1001}},                             // 100.5 and 1000.5: both halves round the same way
      {0, 0, {0, 0}},         {1279, 719, {1919, 1079}},  // the last pixel of the picture is the desktop's last
      {320, 180, {480, 270}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{},{}", c.x, c.y));
    ASSERT_TRUE(peer.send_message(tk::absolute_mouse_message(c.x, c.y, 1280, 720)).has_value());
    EXPECT_TRUE(testkit::eventually([&] {
      peer.serve_for(10ms);
      return (*recorder)->pointer() == c.want;
    })) << (*recorder)->pointer().first
        << "," << (*recorder)->pointer().second;
  }

  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  EXPECT_TRUE(session_ended());
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
