// The capture's timing rules on scripted synthetic outputs with an injected clock: reopening a lost
// capture, rebuild requests, and the first image of a desktop that delivers nothing.
#include "stream-capture/capture_run.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/capture/capture_synthetic.h"
#include "stream-capture/colour_math.h"
#include "stream-capture/output_selection.h"
#include "testkit/manual_clock.h"

namespace larkspool::stream_capture {
namespace {

using namespace std::chrono_literals;
using platform::SyntheticStep;
namespace cs = platform::capture_status;

const std::string device = "\\\\.\\DISPLAY9";

struct Rig {
  explicit Rig(std::uint32_t format, std::uint32_t width = 64, std::uint32_t height = 32) {
    platform::SyntheticAdapter adapter;
    adapter.outputs.push_back({device, {0, 0, std::int32_t(width), std::int32_t(height)}, true, format});
    source = std::make_shared<platform::SyntheticCaptureSource>(std::vector{adapter});
    system = platform::open_capture_system({std::nullopt, source});
    auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
    sender.emplace(std::move(tx));
    receiver.emplace(std::move(rx));
  }

  // Opens the capture; the run starts at the clock's time.
  void open() {
    auto output = system->output_desc(0, 0);
    ASSERT_TRUE(output.has_value());
    auto opened = open_capture(system, 0, 0, *output);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    capture.emplace(std::move(*opened));
    run.emplace(*capture, clock, shared, *sender);
  }

  std::vector<std::string> logs() {
    std::vector<std::string> texts;
    while (auto event = receiver->try_recv())
      if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event->value)) texts.push_back(log->text);
    return texts;
  }

  std::shared_ptr<platform::SyntheticCaptureSource> source;
  std::shared_ptr<platform::CaptureSystem> system;
  testkit::ManualClock clock{testkit::ManualClock::Sleeps::run};  // sleeps pass at once
  stream_contract::StreamShared shared{10000, 60};
  std::optional<stream_contract::HostEventSender> sender;
  std::optional<stream_contract::HostEventReceiver> receiver;
  std::optional<CaptureState> capture;
  std::optional<CaptureRun> run;
};

constexpr auto frame_interval = 16ms;

TEST(LostCapture, ReopensAtMostEvery500msAndAsksForARebuildAfterTwelveFailures) {
  Rig rig(platform::capture_format::bgra8);
  rig.source->push(device, SyntheticStep::image());
  rig.source->push(device, SyntheticStep::lost());
  rig.open();
  ASSERT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
  rig.source->fail_duplications(device, 100, cs::not_currently_available);

  std::vector<testkit::ManualClock::time_point> attempts;
  std::optional<stream_contract::VideoError> error;
  std::size_t requests = rig.source->duplication_requests(device);
  for (int i = 0; i < 2000 && !error; ++i) {
    auto slept = rig.clock.sleeps().size();
    rig.clock.advance(frame_interval);
    auto before = rig.clock.now();
    auto step = rig.run->next();
    if (rig.source->duplication_requests(device) != requests) {
      requests = rig.source->duplication_requests(device);
      attempts.push_back(before);
    }
    if (!step) {
      error = step.error();
      break;
    }
    EXPECT_EQ(step->kind, IterationCapture::Kind::Lost);
    auto sleeps = rig.clock.sleeps();  // every lost iteration sleeps 10 ms
    ASSERT_EQ(std::vector(sleeps.begin() + slept, sleeps.end()), std::vector<std::chrono::nanoseconds>{10ms});
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_TRUE(error->rebuild);
  // The page's detail is the error's display text; the log's names no page key.
  EXPECT_EQ(error->detail,
            "la pantalla capturada se perdió y no se pudo reabrir en 12 intentos (capture.error.outputBusy)");
  EXPECT_EQ(error->said,
            "la pantalla capturada se perdió y no se pudo reabrir en 12 intentos (la pantalla la usa otro programa)");
  ASSERT_EQ(attempts.size(), 12u);
  for (std::size_t i = 1; i < attempts.size(); ++i) {
    EXPECT_GE(attempts[i] - attempts[i - 1], 500ms);
    EXPECT_LT(attempts[i] - attempts[i - 1], 500ms + frame_interval + 10ms);
  }
  EXPECT_EQ(rig.logs(), std::vector<std::string>{
                            "vídeo: la captura perdió la pantalla (se perdió el acceso a la pantalla) y no se pudo "
                            "reabrir todavía (la pantalla la usa otro programa); se sigue intentando"});
}

TEST(LostCapture, AReopenAsksForAKeyFrameAndCaptureGoesOn) {
  Rig rig(platform::capture_format::bgra8);
  rig.source->push(device, SyntheticStep::image());
  rig.source->push(device, SyntheticStep::lost(cs::access_denied));
  rig.open();
  ASSERT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
  rig.shared.requests.key_frame_wanted.store(0);
  rig.clock.advance(600ms);  // past the first 500 ms: the loss is reopened at once
  EXPECT_EQ(rig.run->next()->kind, IterationCapture::Kind::Lost);
  EXPECT_FALSE(rig.run->lost());
  EXPECT_EQ(rig.shared.requests.key_frame_wanted.load(), 1);
  EXPECT_EQ(rig.run->reopens(), 1u);
  rig.source->push(device, SyntheticStep::image());
  EXPECT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
  EXPECT_EQ(rig.logs(),
            std::vector<std::string>{"vídeo: la captura perdió la pantalla (no hay permiso para capturar la pantalla); "
                                     "reabierta sobre \\\\.\\DISPLAY9 (reapertura 1)"});
}

TEST(LostCapture, AnOutputThatCameBackChangedAsksForARebuild) {
  struct Case {
    const char* name;
    std::uint32_t width, height, format;
  } cases[] = {{"size", 80, 32, platform::capture_format::bgra8},
               {"format", 64, 32, platform::capture_format::rgb10a2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(platform::capture_format::bgra8);
    rig.source->push(device, SyntheticStep::image());
    rig.source->push(device, SyntheticStep::lost());
    rig.open();
    ASSERT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
    rig.source->set_mode(device, c.width, c.height, c.format);
    rig.clock.advance(1s);
    auto step = rig.run->next();
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error(),
              stream_contract::video_rebuild("la pantalla capturada (\\\\.\\DISPLAY9) cambió de tamaño o de formato"));
  }
}

TEST(LostCapture, OtherErrorsEndTheRun) {
  Rig rig(platform::capture_format::bgra8);
  rig.source->push(device, SyntheticStep::lost(0x887A0001));
  rig.open();
  auto step = rig.run->next();
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), (stream_contract::VideoError{"capture.error.system", "capture.error.system (0x887a0001)",
                                                       "la captura de pantalla dio un error (0x887a0001)"}));
}

TEST(GraphicsCapture, FramesOfAnotherSizeOrAClosedItemAreLossesThatReopen) {
  struct Case {
    const char* name;
    SyntheticStep step;
  } cases[] = {{"wrong size", SyntheticStep{SyntheticStep::Kind::WrongSize, 0, 32, 32}},
               {"closed item", SyntheticStep{SyntheticStep::Kind::ItemClosed}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(platform::capture_format::rgba16_float);
    rig.source->push(device, SyntheticStep::image());
    rig.source->push(device, c.step);
    rig.open();
    ASSERT_TRUE(rig.capture->wgc.has_value());
    ASSERT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
    rig.clock.advance(1s);
    EXPECT_EQ(rig.run->next()->kind, IterationCapture::Kind::Lost);
    EXPECT_EQ(rig.run->reopens(), 1u);
    EXPECT_EQ(rig.source->graphics_captures_started(device), 2u);
    rig.source->push(device, SyntheticStep::image());
    EXPECT_EQ(rig.run->next()->kind, IterationCapture::Kind::NewImage);
  }
}

TEST(FirstImage, GraphicsCaptureThatNeverDelivers) {
  Rig rig(platform::capture_format::rgba16_float);
  rig.open();
  ASSERT_TRUE(rig.capture->wgc.has_value());
  auto start = rig.clock.now();
  std::vector<std::chrono::nanoseconds> repaints, reopens;
  std::size_t repaint_count = 0, duplication_count = rig.source->duplications_opened(device);
  std::optional<std::chrono::nanoseconds> snapshot_at;
  for (int i = 0; i < 1000 && !snapshot_at; ++i) {
    rig.clock.advance(frame_interval);
    auto step = rig.run->next();
    ASSERT_TRUE(step.has_value());
    if (rig.source->repaint_requests() != repaint_count) {
      repaint_count = rig.source->repaint_requests();
      repaints.push_back((rig.clock.now() - start));
    }
    if (rig.source->duplications_opened(device) != duplication_count) {
      duplication_count = rig.source->duplications_opened(device);
      reopens.push_back((rig.clock.now() - start));
    }
    if (step->kind == IterationCapture::Kind::NewImage) snapshot_at = (rig.clock.now() - start);
  }
  ASSERT_TRUE(snapshot_at.has_value());
  EXPECT_GE(*snapshot_at, 6s);
  EXPECT_LT(*snapshot_at, 6s + 400ms + frame_interval);
  ASSERT_FALSE(repaints.empty());
  EXPECT_GE(repaints.front(), 100ms);
  EXPECT_LT(repaints.front(), 100ms + frame_interval);
  for (std::size_t i = 1; i < repaints.size(); ++i) {
    EXPECT_GE(repaints[i] - repaints[i - 1], 250ms);
    EXPECT_LT(repaints[i] - repaints[i - 1], 250ms + frame_interval);
  }
  EXPECT_LE(repaints.back(), 6s);
  ASSERT_EQ(reopens.size(), 3u);
  EXPECT_GE(reopens[0], 1200ms);
  for (std::size_t i = 1; i < reopens.size(); ++i) EXPECT_GE(reopens[i] - reopens[i - 1], 1200ms);
  EXPECT_EQ(rig.source->graphics_captures_started(device), 4u);
  EXPECT_EQ(rig.source->snapshots_taken(), 1u);
  EXPECT_EQ(rig.shared.counters.gdi_snapshots.load(), 1u);
  auto logs = rig.logs();
  ASSERT_EQ(logs.size(), 4u);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(logs[i],
              "vídeo: la captura HDR de la pantalla no ha entregado nada en 1200 ms; captura reabierta sobre "
              "\\\\.\\DISPLAY9 (reapertura " +
                  std::to_string(i + 1) + " de 3)");
  EXPECT_EQ(
      logs[3],
      "vídeo: la captura HDR de la pantalla no ha entregado ningún fotograma en 6 s pese a pedir un repintado cada "
      "250 ms; la primera imagen sale de una foto GDI, que en HDR puede ser negra");
  // The snapshot holds the grey of the synthetic screen, as half floats of the sRGB curve.
  std::uint16_t first[4];
  std::memcpy(first, rig.capture->current_image().row(0), 8);
  EXPECT_EQ(first[0], float_to_half(srgb_decode(128.0f / 255.0f)));
  EXPECT_EQ(first[3], 0x3C00);
}

TEST(FirstImage, HdrOnDuplicationAloneRepaintsThenTakesASnapshot) {
  Rig rig(platform::capture_format::rgba16_float);
  rig.source->fail_graphics_starts(device, 1, 0x80004005);
  rig.open();
  ASSERT_FALSE(rig.capture->wgc.has_value());
  EXPECT_EQ(rig.capture->wgc_notice,
            "no se pudo abrir la captura HDR de la pantalla (la captura de pantalla dio un error (0x80004005)); se "
            "sigue con la "
            "copia del escritorio, que en HDR suele entregar negro");
  auto start = rig.clock.now();
  std::optional<std::chrono::nanoseconds> repaint_at, snapshot_at;
  for (int i = 0; i < 200 && !snapshot_at; ++i) {
    rig.clock.advance(frame_interval);
    auto step = rig.run->next();
    ASSERT_TRUE(step.has_value());
    if (!repaint_at && rig.source->repaint_requests() == 1) repaint_at = (rig.clock.now() - start);
    if (step->kind == IterationCapture::Kind::NewImage) snapshot_at = (rig.clock.now() - start);
  }
  ASSERT_TRUE(repaint_at && snapshot_at);
  EXPECT_GE(*repaint_at, 100ms);
  EXPECT_LT(*repaint_at, 100ms + frame_interval);
  EXPECT_GE(*snapshot_at - *repaint_at, 400ms);
  EXPECT_LT(*snapshot_at - *repaint_at, 400ms + frame_interval);
  EXPECT_EQ(rig.source->repaint_requests(), 1u);
  EXPECT_EQ(rig.logs(), std::vector<std::string>{
                            "vídeo: el escritorio en HDR no ha entregado ningún fotograma ni tras pedir un repintado; "
                            "la primera imagen sale de una foto GDI, que en HDR puede ser negra"});
}

TEST(FirstImage, An8BitDesktopTakesItsSnapshotAfter100msWithoutALine) {
  Rig rig(platform::capture_format::bgra8);
  rig.source->push(device, SyntheticStep::nothing(), 100);
  rig.open();
  auto start = rig.clock.now();
  for (int i = 0; i < 100; ++i) {
    rig.clock.advance(frame_interval);
    auto step = rig.run->next();
    ASSERT_TRUE(step.has_value());
    if (step->kind == IterationCapture::Kind::NewImage) break;
  }
  EXPECT_GE((rig.clock.now() - start), 100ms);
  EXPECT_LT((rig.clock.now() - start), 100ms + frame_interval);
  EXPECT_EQ(rig.source->repaint_requests(), 0u);
  EXPECT_EQ(rig.shared.counters.gdi_snapshots.load(), 1u);
  EXPECT_TRUE(rig.logs().empty());
}

TEST(FirstImage, AGraphicsCaptureReopenThatFindsTheOutputChangedAsksForARebuild) {
  Rig rig(platform::capture_format::rgba16_float);
  rig.open();
  rig.source->set_mode(device, 64, 40, platform::capture_format::rgba16_float);
  std::optional<stream_contract::VideoError> error;
  for (int i = 0; i < 200 && !error; ++i) {
    rig.clock.advance(frame_interval);
    if (auto step = rig.run->next(); !step) error = step.error();
  }
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->detail,
            "la pantalla capturada (\\\\.\\DISPLAY9) cambió de tamaño o de formato antes del primer fotograma");
}

TEST(ConvertSnapshot, Tables) {
  std::vector<std::byte> bgra = {std::byte{0}, std::byte{128}, std::byte{255}, std::byte{255}};
  auto half = convert_snapshot(bgra, CapturePixelFormat::rgba16_float(), 240.0f);
  std::uint16_t h[4];
  std::memcpy(h, half.data(), 8);
  EXPECT_EQ(h[0], 0x4200);  // red 255: 1.0 × 240 / 80 = 3.0
  EXPECT_EQ(h[1], float_to_half(srgb_decode(128.0f / 255.0f) * 3.0f));
  EXPECT_EQ(h[2], 0);
  EXPECT_EQ(h[3], 0x3C00);
  auto huge = convert_snapshot(bgra, CapturePixelFormat::rgba16_float(), 1e7f);
  std::memcpy(h, huge.data(), 8);
  EXPECT_EQ(h[0], 0x7BFF);  // past the largest finite half

  auto ten = convert_snapshot(bgra, CapturePixelFormat::rgb10a2(), 80.0f);
  std::uint32_t v;
  std::memcpy(&v, ten.data(), 4);
  EXPECT_EQ(v & 0x3FF, 1023u);                    // red 255
  EXPECT_EQ((v >> 10) & 0x3FF, (128u << 2) | 2);  // green 128
  EXPECT_EQ((v >> 20) & 0x3FF, 0u);
  EXPECT_EQ(v >> 30, 3u);
  EXPECT_EQ(convert_snapshot(bgra, CapturePixelFormat::bgra8(), 80.0f), bgra);
}

TEST(OpenCapture, AnUnknownFormatIsRefused) {
  Rig rig(28);
  auto output = rig.system->output_desc(0, 0);
  auto opened = open_capture(rig.system, 0, 0, *output);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().text(), "capture.error.unsupportedFormat (Other(28))");
}

}  // namespace
}  // namespace larkspool::stream_capture
