// The frame loop's frames: the first seconds at sixty a second, key frames and losses, refresh waves
// for one-reference clients, quality and preset changes.
#include "stream-host/tests/session/video_loop_harness.h"

namespace larkspool::stream_host {
namespace {

using namespace video_loop_harness;

TEST(VideoLoop, TheFirstSecondsAtSixtyFramesPerSecond) {
  for (std::size_t buffers : {1, 2}) {
    SCOPED_TRACE(buffers);
    LoopHarness h;
    h.buffers = buffers;
    ASSERT_TRUE(h.run(200));
    auto lines = h.logs_with("primeros 3 s");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        lines[0],
        "vídeo, primeros 3 s (181 fotogramas) — I clave · R recuperación · r P en ola de refresco · P normal: 1:I "
        "2-13:P 14:I 15-181:P");
    EXPECT_EQ(h.key_frames(), (std::vector<std::uint32_t>{1, 14}));
    EXPECT_EQ(h.frames.size(), 201u);
    EXPECT_EQ(h.shared->counters.frames_sent_total.load(), 201u);
    EXPECT_EQ(h.shared->counters.key_frames_sent.load(), 2u);
    EXPECT_EQ(h.shared->counters.encoder_kbps.load(), 15308u);
    auto stats = h.logs_with("fps reales");
    ASSERT_EQ(stats.size(), 1u);
    EXPECT_NE(stats[0].find("vídeo: 60.0 fps reales (pedidos 60)"), std::string::npos) << stats[0];
    EXPECT_NE(stats[0].find(" · 2 IDR (12 peticiones frenadas)"), std::string::npos) << stats[0];
    EXPECT_EQ(h.logs_with("vídeo acordado: H.264 64×64@60").size(), 1u);
    EXPECT_EQ(h.logs_with("codificador: x264 preset ultrafast (zerolatency) · ").size(), 1u);
    EXPECT_EQ(h.logs_with("first frame fec:").size(), 1u);
  }
}

TEST(VideoLoop, KeyFrameRequestsAndLostFrames) {
  LoopHarness h;
  ASSERT_TRUE(h.run(120, [&](std::uint64_t n) {
    // Requests 50 ms apart from picture 30: at most one key frame per 200 ms.
    if (n >= 30 && n < 60 && n % 3 == 0) h.shared->requests.key_frame_wanted.store(1);
    // Frames lost after a long-term reference the client holds: a recovery frame from it.
    if (n == 90) stream_contract::add_invalidation(h.shared->requests, 80, 85);
    // Frames lost after the last requested key frame but before every picture the slots hold: a key
    // frame. (Frames before that key frame need no answer: it replaced them.)
    if (n == 105) stream_contract::add_invalidation(h.shared->requests, 75, 76);
  }));
  auto keys = h.key_frames();
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(keys[0], 1u);
  EXPECT_EQ(keys[1], 14u);
  for (std::size_t i = 2; i + 1 < keys.size(); ++i) EXPECT_GE(keys[i + 1] - keys[i], 12u);
  // Picture 90 is frame 91; the loss reaches the next one.
  EXPECT_EQ(h.frames[92].type, 5);
  EXPECT_LT(keys[keys.size() - 2], 92u);
  EXPECT_EQ(keys.back(), 107u);
  EXPECT_EQ(h.shared->counters.key_frames_sent.load(), keys.size());
}

// A client reporting a loss reaching frame 0 with every picture gets key frames no closer than the
// spacing; reports naming frames not sent yet, or reversed, are answered with nothing.
TEST(VideoLoop, LossReportsCannotFloodTheStream) {
  LoopHarness h;
  ASSERT_TRUE(h.run(240, [&](std::uint64_t n) {
    // Picture n is frame n + 1, coded after frame n went out.
    if (n >= 30 && n < 150) stream_contract::add_invalidation(h.shared->requests, 0, std::uint32_t(n));
    if (n >= 170 && n % 2 == 0)
      stream_contract::add_invalidation(h.shared->requests, std::uint32_t(n + 3), std::uint32_t(n + 9));
    if (n >= 170 && n % 2 == 1)
      stream_contract::add_invalidation(h.shared->requests, std::uint32_t(n), std::uint32_t(n - 4));
  }));
  std::vector<std::uint32_t> flood_keys;
  for (auto key : h.key_frames())
    if (key > 30) flood_keys.push_back(key);
  ASSERT_GE(flood_keys.size(), 6u);
  EXPECT_LE(flood_keys.size(), 12u);
  for (std::size_t i = 0; i + 1 < flood_keys.size(); ++i) EXPECT_GE(flood_keys[i + 1] - flood_keys[i], 12u);
  EXPECT_LT(flood_keys.back(), 170u);
  for (const auto& [index, frame] : h.frames) {
    if (index > 170) {
      EXPECT_EQ(frame.type, 1) << index;
    }
  }
}

// x265 cannot forget the frames a client lost: each loss costs a key frame, and the run says why
// once.
TEST(VideoLoop, HevcAnswersLossesWithKeyFramesAndSaysSoOnce) {
  LoopHarness h;
  h.request.codec = stream_contract::VideoCodec::Hevc;
  ASSERT_TRUE(h.run(90, [&](std::uint64_t n) {
    if (n == 40) stream_contract::add_invalidation(h.shared->requests, 35, 38);
    if (n == 70) stream_contract::add_invalidation(h.shared->requests, 66, 67);
  }));
  auto keys = h.key_frames();
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(std::vector<std::uint32_t>(keys.end() - 2, keys.end()), (std::vector<std::uint32_t>{42, 72}));
  for (const auto& [index, frame] : h.frames) EXPECT_NE(frame.type, 5) << index;
  EXPECT_EQ(h.logs_with("x265 (HEVC) no puede olvidar las imágenes que el cliente perdió").size(), 1u);
}

// A client that keeps one reference frame gets intra-refresh waves (a second after each key frame
// and then every second, each as long as the encoder takes to cross a 64-pixel picture) unless
// they are switched off by hand.
TEST(VideoLoop, OneReferenceClientsGetRefreshWaves) {
  struct Case {
    bool switch_off;
    std::vector<std::string> lines;
    std::string first_seconds;
  } cases[] = {
      {false,
       {"vídeo: el cliente solo guarda 1 imagen(es) de referencia, así que no hay referencias largas; se enciende el "
        "refresco progresivo (una ola cada 60 fotogramas, repartida en 3) para que la imagen se cure sola"},
       "1:I 2-13:P 14:I 15-73:P 74-76:r 77-133:P 134-136:r 137-181:P"},
      {true,
       {"vídeo: refresco progresivo APAGADO a mano (LARKSPOOL_NO_INTRA_REFRESH=1)",
        "vídeo: el cliente solo guarda 1 imagen(es) de referencia, así que no hay referencias largas; el refresco "
        "progresivo está apagado, así que la única cura es el fotograma clave"},
       "1:I 2-13:P 14:I 15-181:P"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.switch_off ? "off" : "on");
    LoopHarness h;
    h.request.max_ref_frames = 1;
    h.request.diagnosis.intra_refresh_off = c.switch_off;
    ASSERT_TRUE(h.run(200));
    std::vector<std::string> lines = h.logs_with("refresco progresivo");
    EXPECT_EQ(lines, c.lines);
    auto first = h.logs_with("primeros 3 s");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NE(first[0].find(": " + c.first_seconds), std::string::npos) << first[0];
    EXPECT_EQ(h.key_frames(), (std::vector<std::uint32_t>{1, 14}));  // as in the first seconds above
  }
}

TEST(VideoLoop, QualityChangesApplyWithoutAKeyFrame) {
  LoopHarness h;
  ASSERT_TRUE(h.run(80, [&](std::uint64_t n) {
    if (n == 30) h.shared->requests.bitrate_kbps.store(10000);
    if (n == 50) h.shared->requests.fps.store(5);
    if (n == 60) h.shared->requests.repair_percent.store(80);
  }));
  EXPECT_EQ(h.logs_with("calidad aplicada"),
            (std::vector<std::string>{"calidad aplicada: 7308 kbps · 60 fps", "calidad aplicada: 7308 kbps · 10 fps",
                                      "calidad aplicada: 3308 kbps · 10 fps"}));
  EXPECT_EQ(h.logs_with("reparación: 60 % (la pide el cliente)").size(), 1u);
  EXPECT_EQ(h.key_frames(), (std::vector<std::uint32_t>{1, 14}));
  EXPECT_EQ(h.shared->counters.fps.load(), 10u);
  EXPECT_EQ(h.shared->counters.bitrate_kbps.load(), 10000u);
  EXPECT_EQ(h.shared->counters.encoder_kbps.load(), 3308u);
}

// The stream's own shape (1080p60, 4 slices, 20,000 kb/s negotiated) on content that can fill any
// rate: a quality change to 10,000 kb/s applies in place, and the encoder then spends its share
// within 15 % over the next 3 seconds.
TEST(VideoLoop, AQualityChangeHoldsItsRate) {
  LoopHarness h;
  h.drifting = true;
  h.request.width = 1920;
  h.request.height = 1080;
  h.request.slices_per_frame = 4;
  constexpr std::uint64_t change = 30, seconds = 3;
  std::uint64_t bytes_before = 0, bytes_after = 0;
  ASSERT_TRUE(h.run(change + 60 * seconds + 1, [&](std::uint64_t n) {
    // Frame n goes out after its plan took the requests: the change applies to n + 1.
    if (n == change) h.shared->requests.bitrate_kbps.store(10000);
    if (n == change + 1) bytes_before = h.shared->counters.payload_bytes.load();
    if (n == change + 1 + 60 * seconds) bytes_after = h.shared->counters.payload_bytes.load();
  }));
  EXPECT_EQ(h.logs_with("calidad aplicada"), (std::vector<std::string>{"calidad aplicada: 7308 kbps · 60 fps"}));
  EXPECT_EQ(h.shared->counters.encoder_kbps.load(), 7308u);  // the asked rate, whatever x264 is given to reach it
  EXPECT_EQ(h.key_frames(), (std::vector<std::uint32_t>{1, 14}));
  double kbps = double(bytes_after - bytes_before) * 8 / 1000 / seconds;
  EXPECT_NEAR(kbps, 7308, 7308 * 0.15);
}

TEST(VideoLoop, APresetChangeRebuildsTheEncoderWithAKeyFrame) {
  LoopHarness h;
  ASSERT_TRUE(h.run(60, [&](std::uint64_t n) {
    if (n == 40) h.shared->requests.tuning.set(stream_contract::EncoderTuning{3, 0, 0, 0, 0});
  }));
  EXPECT_EQ(h.logs_with("codificador rehecho para el cambio: x264 preset veryfast (zerolatency) · ").size(), 1u);
  EXPECT_EQ(h.key_frames(), (std::vector<std::uint32_t>{1, 14, 42}));
  EXPECT_EQ(h.shared->counters.tuning_preset.load(), 3u);
}

}  // namespace
}  // namespace larkspool::stream_host
