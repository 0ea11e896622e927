// The capture's timing rules on scripted synthetic outputs with an injected clock: reopening a lost
// capture, rebuild requests, and the first image of a desktop that delivers nothing.
#include "stream-capture/capture_run.h"

#include <gtest/gtest.h>

#include <cstring>

#include "stream-capture/output_selection.h"
#include "testkit/capture/synthetic_capture.h"
#include "testkit/manual_clock.h"

namespace larkspool::stream_capture {
namespace {

using namespace std::chrono_literals;
using platform::CaptureFailure;
using testkit::SyntheticStep;

// Drives a CaptureRun one iteration at a time against a scripted output, with time moved by hand.
// A test builds a Rig, pushes the steps the output will deliver, opens the capture and calls
// next() after advancing the clock; it then checks the outcome, the shared counters and the log
// lines drained from the event channel. Steps must be queued before the next() that is to meet
// them.
const std::string device = "DUMMY9";

struct Rig {
  explicit Rig(platform::ScreenFormat format = {}, std::uint32_t width = 64, std::uint32_t height = 32) {
    source = std::make_shared<testkit::SyntheticCapture>(
        std::vector<testkit::SyntheticOutput>{{device, {0, 0, std::int32_t(width), std::int32_t(height)}, format}});
    // The same object under two types: tests script it through source, while the code under test
    // sees only the CaptureSystem.
    system = source;
    auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  // Hands the outcome back instead of asserting, so a test can also check a refusal.
  core::Expected<CaptureState, CaptureError> open_output() { return open_capture(system, system->outputs()->front()); }

  // Opens the capture; the run starts at the clock's time.
  void open() {
    auto opened = open_output();
    // ASSERT_TRUE returns from the enclosing function, which is why open() returns void.
    ASSERT_TRUE(opened.has_value()) << opened.error().words();
    capture.emplace(std::move(*opened));
    run.emplace(*capture, clock, shared, *sender);
  }

  // Empties the channel: events other than log lines are dropped, and a second call sees only what
  // was sent since.
  std::vector<std::string> logs() {
    std::vector<std::string> texts;
    while (auto event = receiver->try_recv())
      if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event->value)) texts.push_back(log->text);
    return texts;
  }

  std::shared_ptr<testkit::SyntheticCapture> source;
  std::shared_ptr<platform::CaptureSystem> system;
  testkit::ManualClock clock{testkit::ManualClock::Sleeps::run};  // sleeps pass at once
  stream_contract::StreamShared shared{10000, 60};
  std::optional<stream_contract::HostEventSender> sender;
  std::optional<stream_contract::HostEventReceiver> receiver;
  // Declared after the clock, shared state and sender, with run last: members are destroyed in
  // reverse, so the run goes before everything it was given.
  std::optional<CaptureState> capture;
  std::optional<CaptureRun> run;
};

constexpr auto frame_interval = 16ms;

TEST(LostCapture, ReopensAtMostEvery500msAndAsksForARebuildAfterTwelveFailures) {
  Rig rig;
  rig.source->push(device, SyntheticStep::image());
  rig.source->push(device, SyntheticStep::lost());
  rig.open();
  ASSERT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
  // Far more failures than the twelve needed, so no reopening succeeds during the test.
  rig.source->fail_opens(device, 100, CaptureFailure::x(CaptureFailure::Kind::Busy, 11));

  std::vector<testkit::ManualClock::time_point> attempts;
  std::optional<stream_contract::VideoError> error;
  // Read after the first opening, so only reopening attempts change it.
  std::size_t requests = rig.source->open_requests(device);
  // The bound ends the test if the run never gives up; twelve attempts need only about 240 turns.
  for (int i = 0; i < 2000 && !error; ++i) {
    auto slept = rig.clock.sleeps().size();
    rig.clock.advance(frame_interval);
    // Taken before next(), so the 10 ms sleep inside it does not blur the time of the attempt.
    auto before = rig.clock.now();
    auto step = rig.run->next();
    // Checked before the error, because the twelfth attempt and the error come from the same call.
    if (rig.source->open_requests(device) != requests) {
      requests = rig.source->open_requests(device);
      attempts.push_back(before);
    }
    if (!step) {
      error = step.error();
      break;
    }
    EXPECT_EQ(step->kind, IterationCapture::Kind::Lost);
    // Only the sleeps added during this turn are compared: exactly one is expected.
    auto sleeps = rig.clock.sleeps();  // every lost iteration sleeps 10 ms
    ASSERT_EQ(std::vector(sleeps.begin() + slept, sleeps.end()), std::vector<std::chrono::nanoseconds>{10ms});
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->rebuild);
  // The detail is the log's words: it names no page key.
  EXPECT_EQ(error->detail,
            "la pantalla capturada se perdió y no se pudo reabrir en 12 intentos (la pantalla la usa otro programa)");
  ASSERT_EQ(attempts.size(), 12u);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    // A lost turn moves the clock 16 + 10 = 26 ms, so attempts lie a multiple of 26 ms apart: 19
    // turns make 494, too early, and 20 make 520, under the limit of 526.
    EXPECT_GE(attempts[i] - attempts[i - 1], 500ms);
    EXPECT_LT(attempts[i] - attempts[i - 1], 500ms + frame_interval + 10ms);
  }
  // All twelve failures together leave a single line in the log.
  EXPECT_EQ(rig.logs(), std::vector<std::string>{
                            "vídeo: la captura perdió la pantalla (se perdió el acceso a la pantalla) y no se pudo "
                            "reabrir todavía (la pantalla la usa otro programa); se sigue intentando"});
}

// A server out of resources (BadAlloc) is a loss like a lost output: the capture is reopened.
TEST(LostCapture, AReopenAsksForAKeyFrameAndCaptureGoesOn) {
  Rig rig;
  rig.source->push(device, SyntheticStep::image());
  rig.source->push(device, SyntheticStep::lost(CaptureFailure::x(CaptureFailure::Kind::Busy, 11)));
  rig.open();
  ASSERT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
  // Cleared so that the 1 read further down can only come from the reopening.
  rig.shared.requests.key_frame_wanted.store(0);
  rig.clock.advance(600ms);  // past the first 500 ms: the loss is reopened at once
  // The iteration that reopens still reports Lost; a picture comes with a later call.
  EXPECT_EQ(rig.run->next()->kind, IterationCapture::Kind::Lost);
  EXPECT_FALSE(rig.run->lost());
  EXPECT_EQ(rig.shared.requests.key_frame_wanted.load(), 1);
  EXPECT_EQ(rig.run->reopens(), 1u);
  rig.source->push(device, SyntheticStep::image());
  EXPECT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
  EXPECT_EQ(rig.logs(), std::vector<std::string>{"vídeo: la captura perdió la pantalla (la pantalla la usa otro "
                                                 "programa); reabierta sobre DUMMY9 (reapertura 1)"});
}

TEST(LostCapture, AnOutputThatCameBackChangedAsksForARebuild) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    platform::ScreenFormat format;
  } cases[] = {{"size", 80, 32, {}}, {"format", 64, 32, {16, false}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.source->push(device, SyntheticStep::image());
    rig.source->push(device, SyntheticStep::lost());
    rig.open();
    ASSERT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
    // Changed after the first image, so the capture was opened with the old mode and the reopening
    // meets the new one.
    rig.source->set_mode(device, c.width, c.height, c.format);
    // Past the 500 ms wait, so the next call already tries to reopen.
    rig.clock.advance(1s);
    auto step = rig.run->next();
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error(),
              stream_contract::video_rebuild("la pantalla capturada (DUMMY9) cambió de tamaño o de formato"));
  }
}

TEST(LostCapture, OtherErrorsEndTheRunWithXsCode) {
  Rig rig;
  rig.source->push(device, SyntheticStep::lost(CaptureFailure::x(CaptureFailure::Kind::Refused, 8)));
  rig.open();
  // A refusal is no loss: the first call ends the run, without any wait or reopening.
  auto step = rig.run->next();
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), (stream_contract::VideoError{
                              "capture.error.system", "la captura de pantalla dio un error (error 8 del servidor X)"}));
}

TEST(FirstImage, ADesktopThatShowsNothingNewTakesItsSnapshotAfter100msWithoutALine) {
  Rig rig;
  // Enough quiet steps for every turn of the loop, so the image can only come from the snapshot.
  rig.source->push(device, SyntheticStep::nothing(), 100);
  std::vector<std::byte> white(64 * 32 * 4, std::byte{0xFF});
  rig.source->set_snapshot(device, white);
  rig.open();
  auto start = rig.clock.now();
  for (int i = 0; i < 100; ++i) {
    rig.clock.advance(frame_interval);
    auto step = rig.run->next();
    ASSERT_TRUE(step.has_value());
    if (step->kind == IterationCapture::Kind::NewImage) break;
  }
  // Six advances of 16 ms make 96, too early; the seventh makes 112, inside the window from 100 to
  // 116.
  EXPECT_GE((rig.clock.now() - start), 100ms);
  EXPECT_LT((rig.clock.now() - start), 100ms + frame_interval);
  EXPECT_EQ(rig.shared.counters.screen_snapshots.load(), 1u);
  EXPECT_EQ(rig.source->snapshots_taken(), 1u);
  // Row 31 is the last of the 32, so the snapshot must have filled the image to its end.
  EXPECT_EQ(std::memcmp(rig.capture->current_image().row(31), white.data(), 64 * 4), 0);
  EXPECT_TRUE(rig.logs().empty());
}

TEST(OpenCapture, AScreenWhosePixelsAreNotReadIsRefused) {
  Rig rig({16, false});
  // No run is built here: the refusal comes from opening itself, before any step is read.
  auto opened = rig.open_output();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), CaptureError::unsupported_format(CapturePixelFormat::other(16)));
}

}  // namespace
}  // namespace larkspool::stream_capture
