/*
 * Checks how run_video_with_rebuilds reacts to the result of the pipeline callback it is given:
 * success ends it quietly, a rebuild error makes it pause and run the callback again up to a
 * limit, and other errors or exceptions end it with a notice. Fake pipelines and pauses run in
 * place of real capture, so the tests need no screen. Harness supplies the parameters and keeps
 * the receiving end of the event channel. Each test runs the loop to its end, drains the channel,
 * and then compares the collected events and the shared lifecycle flags with what it expects.
 */
#include "stream-host/session/video_thread.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;

struct Harness {
  // Starting from zero means that a 1 read later was stored during the run.
  Harness() { params.shared->requests.key_frame_wanted.store(0); }
  // Reads only what drain() has already moved into drained, so call that first; the same holds for
  // notices().
  std::vector<std::string> logs() {
    std::vector<std::string> lines;
    for (const auto& e : drained)
      if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&e.value)) lines.push_back(log->text);
    return lines;
  }
  std::vector<stream_contract::HostEvent::Notice> notices() {
    std::vector<stream_contract::HostEvent::Notice> found;
    for (const auto& e : drained)
      if (auto* n = std::get_if<stream_contract::HostEvent::Notice>(&e.value)) found.push_back(*n);
    return found;
  }
  // Takes events until try_recv yields none, keeping their order. The tests call it after the loop
  // has returned, when its events are already queued.
  void drain() {
    while (auto e = channel.second.try_recv()) drained.push_back(std::move(*e));
  }
  // Must stay declared before params: members are initialized in declaration order, and the
  // initializer of params reads channel.first.
  std::pair<stream_contract::HostEventSender, stream_contract::HostEventReceiver> channel =
      core::mpsc_channel<stream_contract::HostEvent>();
  VideoParams params{stream_contract::StreamParameters{}, nullptr,
                     std::make_shared<stream_contract::StreamShared>(20000, 60), channel.first};
  std::vector<stream_contract::HostEvent> drained;
};

TEST(VideoThread, AStoppedPipelineEndsWithoutANotice) {
  Harness h;
  int runs = 0;
  run_video_with_rebuilds(h.params, [&](const VideoParams&) -> core::Expected<void, stream_contract::VideoError> {
    ++runs;
    // An empty Expected is success, which ends the loop after this single run.
    return {};
  });
  h.drain();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(h.notices().empty());
  EXPECT_EQ(h.params.shared->lifecycle.failed.load(), 0);
}

TEST(VideoThread, SixRebuildsThenTheCaptureCountsAsLost) {
  Harness h;
  int runs = 0;
  // One entry per pause. The exchange below reads the flag and clears it, so a 1 in every entry
  // proves that the key frame is requested anew for each rebuild, not just once at the start.
  std::vector<std::uint8_t> wanted_at_pause;
  std::vector<std::chrono::milliseconds> pauses;
  run_video_with_rebuilds(
      h.params,
      [&](const VideoParams&) -> core::Expected<void, stream_contract::VideoError> {
        ++runs;
        return std::unexpected(stream_contract::video_rebuild("la pantalla se fue"));
      },
      [&](std::chrono::milliseconds pause) {
        // Records the requested pause and returns at once, so the test does not wait out the six
        // pauses.
        pauses.push_back(pause);
        wanted_at_pause.push_back(h.params.shared->requests.key_frame_wanted.exchange(0));
      });
  h.drain();
  // The first run plus six rebuilds. The seventh failure gets no pause and no log line; it
  // produces the notice and sets failed instead.
  EXPECT_EQ(runs, 7);
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(6, 300ms));
  EXPECT_EQ(wanted_at_pause, std::vector<std::uint8_t>(6, 1));
  auto lines = h.logs();
  // Stops the test here on a mismatch, since the loop below indexes six lines.
  ASSERT_EQ(lines.size(), 6u);
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(lines[i],
              "vídeo: la pantalla se fue; se rehacen captura, compositor y codificador sin cortar la sesión "
              "(vez " +
                  std::to_string(i + 1) + ")");
  auto notices = h.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].key, "capture.error.accessLost");
  EXPECT_EQ(notices[0].detail,
            "se perdió el acceso a la pantalla: la pantalla se fue; rehecha 6 veces seguidas sin conseguir imagen");
  EXPECT_EQ(h.params.shared->lifecycle.failed.load(), 1);
}

// The session's end takes its display away while the thread stops: the lost capture that follows
// is no reason to rebuild on whatever display is left, nor a failure to report.
TEST(VideoThread, ACaptureLostWhileTheStreamStopsIsNeverRebuilt) {
  // Stop can arrive at two points: before the failed run returns, or during the pause that
  // precedes the rebuild. Neither may lead to a second run.
  for (bool stop_in_pause : {false, true}) {
    SCOPED_TRACE(stop_in_pause ? "stop asked during the pause" : "stop asked during the run");
    Harness h;
    int runs = 0;
    run_video_with_rebuilds(
        h.params,
        [&](const VideoParams&) -> core::Expected<void, stream_contract::VideoError> {
          ++runs;
          if (!stop_in_pause) h.params.shared->lifecycle.stop.store(1);
          return std::unexpected(stream_contract::video_rebuild("la pantalla se fue"));
        },
        [&](std::chrono::milliseconds) { h.params.shared->lifecycle.stop.store(1); });
    h.drain();
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(h.notices().empty());
    EXPECT_EQ(h.params.shared->lifecycle.failed.load(), 0);
    // The rebuild line is logged before the pause, so a stop during the pause leaves one line,
    // while a stop during the run leaves none.
    EXPECT_EQ(h.logs().size(), stop_in_pause ? 1u : 0u);
  }
}

TEST(VideoThread, OtherFailuresAndPanicsAreReportedAtOnce) {
  struct Case {
    std::function<core::Expected<void, stream_contract::VideoError>()> body;
    const char* key;
    const char* detail;  // the log's words
  };
  // Thrown values are reported under capture.error.system with a "panic:" detail: the int carries
  // no message and shows as "?", while the runtime_error shows its what() text, "roto".
  std::vector<Case> cases = {
      {[]() -> core::Expected<void, stream_contract::VideoError> {
         return std::unexpected(
             stream_contract::VideoError{"encode.error.invalidConfig", "el codificador no admite esos ajustes"});
       },
       "encode.error.invalidConfig", "el codificador no admite esos ajustes"},
      {[]() -> core::Expected<void, stream_contract::VideoError> {
         // A failure whose key reads like a rebuild is a failure all the same: only the flag rebuilds.
         return std::unexpected(stream_contract::VideoError{"capture.rebuild", "casi"});
       },
       "capture.rebuild", "casi"},
      {[]() -> core::Expected<void, stream_contract::VideoError> { throw 42; }, "capture.error.system",
       "la captura de pantalla dio un error: panic: ?"},
      {[]() -> core::Expected<void, stream_contract::VideoError> { throw std::runtime_error("roto"); },
       "capture.error.system", "la captura de pantalla dio un error: panic: roto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.detail);
    Harness h;
    int runs = 0;
    run_video_with_rebuilds(h.params, [&](const VideoParams&) {
      // Counted before the body runs, so a body that throws is counted too.
      ++runs;
      return c.body();
    });
    h.drain();
    EXPECT_EQ(runs, 1);
    // No log line means the rebuild path was not taken, even for the key "capture.rebuild".
    EXPECT_TRUE(h.logs().empty());
    auto notices = h.notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].key, c.key);
    EXPECT_EQ(notices[0].detail, c.detail);
    EXPECT_EQ(h.params.shared->lifecycle.failed.load(), 1);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
