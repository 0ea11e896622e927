// The frame loop on a clock the test moves, with a generated picture, the real encoder and a
// loopback receiver.
#include "stream-host/session/video_loop.h"

#include <pthread.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "stream-encode/tests/stream_probe.h"
#include "testkit/manual_clock.h"

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(VideoLoopArithmetic, Intervals) {
  EXPECT_EQ(frame_interval_for(60), 16'666us);
  EXPECT_EQ(frame_interval_for(30), 33'333us);
  EXPECT_EQ(frame_interval_for(0), 1s);
  EXPECT_EQ(frame_interval_for(1), 1s);
}

TEST(VideoLoopArithmetic, ALateWakeSkipsTheMissedSlots) {
  Clock::time_point deadline{1s};
  auto interval = frame_interval_for(60);
  // 50 ms late is three whole intervals: the deadline moves four on.
  EXPECT_EQ(skip_missed_slots(deadline, deadline + 50ms, interval), deadline + 4 * interval);
  EXPECT_EQ(skip_missed_slots(deadline, deadline, interval), deadline + interval);
  EXPECT_EQ(skip_missed_slots(deadline, deadline - 1ms, interval), deadline);
}

TEST(VideoLoopArithmetic, RatesTable) {
  struct Case {
    std::uint32_t requested, negotiated, repair, channels, target, encoder;
  } cases[] = {
      {20000, 20000, 20, 2, 20000, 15308}, {300, 20000, 20, 2, 500, 500},
      {30000, 20000, 20, 2, 20000, 15308},  // never above the negotiated rate
      {10000, 20000, 20, 2, 10000, 7308},  {2000, 20000, 60, 8, 2000, 500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested);
    EXPECT_EQ(target_kbps(c.requested, c.negotiated), c.target);
    EXPECT_EQ(encoder_kbps_for(c.target, c.repair, c.channels), c.encoder);
  }
}

TEST(VideoLoopArithmetic, FrameRateTable) {
  struct Case {
    std::uint32_t requested, negotiated, want;
  } cases[] = {{5, 60, 10}, {120, 60, 60}, {30, 60, 30}, {5, 5, 5}, {1, 8, 8}, {20, 8, 8}};
  for (const auto& c : cases) EXPECT_EQ(frame_rate_in_effect(c.requested, c.negotiated), c.want);
}

TEST(VideoLoopArithmetic, FirstSecondsLine) {
  std::vector<std::pair<std::uint32_t, char>> entries = {{1, 'I'}, {2, 'P'}, {3, 'P'}, {4, 'R'}, {5, 'P'}};
  EXPECT_EQ(first_seconds_line(entries),
            "vídeo, primeros 3 s (5 fotogramas) — I clave · R recuperación · r P en ola de refresco · P normal: 1:I "
            "2-3:P 4:R 5:P");
}

TEST(VideoLoopArithmetic, StatsLines) {
  StatsWindow w;
  w.frames = 180;
  w.bytes = 3'000'000;
  w.key_frames = 2;
  w.held_back = 3;
  w.largest_gap = 17'500us;
  w.capture_us = 1200;
  w.encode_us = 3456;
  w.packetize_us = 100;
  w.send_us = 900;
  w.iteration_us = 6000;
  StatsTotals t{60, 15308, 3456, 100, 80, 5, 0};
  auto [first, second] = stats_lines(w, 3s, t);
  // No whole-screen copy was taken, so none is counted.
  EXPECT_EQ(first,
            "vídeo: 60.0 fps reales (pedidos 60) · hueco máx 17.5 ms (ideal 16.7, 0 por encima de vez y media) · 8.0 "
            "Mb/s efectivos (pedidos 15.308) · 2 IDR (3 peticiones frenadas) · encode 3 ms · imágenes nuevas 100 · "
            "repetidas 80 · solo cursor 5");
  t.screen_snapshots = 1;
  EXPECT_TRUE(stats_lines(w, 3s, t).first.ends_with("· solo cursor 5 · copias sueltas de la pantalla 1"));
  EXPECT_EQ(second,
            "vídeo (peor vuelta): captura 1.2 · componer+codificar 3.5 · trocear 0.1 · enviar 0.9 · vuelta entera "
            "6.0 ms (el intervalo es 16.7)");
}

// A moving NV12 picture in `buffers` buffers; `on_compose` runs with the number of the picture
// composed. After the first capture, each says `later`.
class GeneratedFrontEnd final : public stream_contract::VideoFrontEnd {
 public:
  GeneratedFrontEnd(std::function<void(std::uint64_t)> on_compose, Capture later, std::size_t buffers)
      : on_compose_(std::move(on_compose)), later_(later), luma_(buffers, std::vector<std::byte>(64 * 64)) {
    facts_.width = facts_.height = facts_.capture_width = facts_.capture_height = 64;
    facts_.display = "prueba";
    chroma_.resize(64 * 32, std::byte{128});
  }
  core::Expected<Capture, stream_contract::VideoError> capture() override {
    return std::exchange(first_, false) ? Capture::NewImage : later_;
  }
  void set_hdr(const stream_contract::HdrMetadata& metadata) { facts_.hdr_metadata = metadata; }
  bool has_image() const override { return true; }
  std::size_t picture_buffers() const override { return luma_.size(); }
  void compose(std::size_t buffer) override {
    auto& luma = luma_[buffer];
    for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = std::byte((i * 7 + composed_ * 13) & 0xFF);
    on_compose_(composed_++);
  }
  stream_contract::PictureView picture(std::size_t buffer) const override {
    return {false, 64, 64, luma_[buffer].data(), 64, chroma_.data(), 64};
  }
  const stream_contract::FrontEndFacts& facts() const override { return facts_; }

 private:
  std::function<void(std::uint64_t)> on_compose_;
  Capture later_;
  bool first_ = true;
  stream_contract::FrontEndFacts facts_;
  std::vector<std::vector<std::byte>> luma_;
  std::vector<std::byte> chroma_;
  std::uint64_t composed_ = 0;
};

// A 1080p grainy texture drifting by fractions of a pixel: content that can fill any rate.
class DriftingFrontEnd final : public stream_contract::VideoFrontEnd {
 public:
  explicit DriftingFrontEnd(std::function<void(std::uint64_t)> on_compose)
      : on_compose_(std::move(on_compose)), texture_(1920, 1080) {
    facts_.width = facts_.capture_width = 1920;
    facts_.height = facts_.capture_height = 1080;
    facts_.display = "prueba";
  }
  core::Expected<Capture, stream_contract::VideoError> capture() override { return Capture::NewImage; }
  bool has_image() const override { return true; }
  void compose(std::size_t) override {
    picture_ = texture_.frame(std::uint32_t(composed_));
    on_compose_(composed_++);
  }
  stream_contract::PictureView picture(std::size_t) const override { return picture_; }
  const stream_contract::FrontEndFacts& facts() const override { return facts_; }

 private:
  std::function<void(std::uint64_t)> on_compose_;
  stream_contract::FrontEndFacts facts_;
  stream_encode::testing::DriftingTexture texture_;
  stream_contract::PictureView picture_;
  std::uint64_t composed_ = 0;
};

// A 64x64 picture in `buffers` buffers on the real clock, whose capture or picture goes wrong at
// picture `fault_at` as `fault` says; it notes any call that is still running when it is destroyed.
enum class Fault { None, WrongSize, CaptureFails, CaptureThrows };
class FaultingFrontEnd final : public stream_contract::VideoFrontEnd {
 public:
  FaultingFrontEnd(Fault fault, std::uint64_t fault_at, std::size_t buffers, std::atomic<int>& busy_at_end)
      : fault_(fault), fault_at_(fault_at), busy_at_end_(busy_at_end), luma_(buffers, std::vector<std::byte>(64 * 64)) {
    facts_.width = facts_.height = facts_.capture_width = facts_.capture_height = 64;
    facts_.display = "prueba";
    chroma_.resize(64 * 32, std::byte{128});
  }
  ~FaultingFrontEnd() override { busy_at_end_ = busy_.load(); }
  core::Expected<Capture, stream_contract::VideoError> capture() override {
    Busy busy(busy_);
    if (captures_++ == fault_at_) {
      if (fault_ == Fault::CaptureFails) return std::unexpected(stream_contract::video_rebuild("perdida"));
      if (fault_ == Fault::CaptureThrows) throw std::runtime_error("roto");
    }
    return Capture::NewImage;
  }
  bool has_image() const override { return true; }
  std::size_t picture_buffers() const override { return luma_.size(); }
  void compose(std::size_t buffer) override {
    Busy busy(busy_);
    auto& luma = luma_[buffer];
    for (std::size_t i = 0; i < luma.size(); ++i) luma[i] = std::byte((i * 7 + composed_ * 13) & 0xFF);
    ++composed_;
  }
  stream_contract::PictureView picture(std::size_t buffer) const override {
    std::uint32_t side = fault_ == Fault::WrongSize && composed_ > fault_at_ ? 32 : 64;
    return {false, side, side, luma_[buffer].data(), 64, chroma_.data(), 64};
  }
  const stream_contract::FrontEndFacts& facts() const override { return facts_; }

 private:
  struct Busy {
    explicit Busy(std::atomic<int>& count) : count(count) { ++count; }
    ~Busy() { --count; }
    std::atomic<int>& count;
  };
  Fault fault_;
  std::uint64_t fault_at_;
  std::atomic<int>& busy_at_end_;
  std::atomic<int> busy_{0};
  stream_contract::FrontEndFacts facts_;
  std::vector<std::vector<std::byte>> luma_;
  std::vector<std::byte> chroma_;
  std::uint64_t captures_ = 0, composed_ = 0;
};

// What the receiver saw of one frame.
struct Received {
  std::uint8_t type = 0;
};

struct LoopHarness {
  LoopHarness() : receiver(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    receiver.set_option(asio::socket_base::receive_buffer_size(8 << 20));
    receiver.non_blocking(true);
    request.width = request.height = 64;
    request.fps = 60;
    request.bitrate_kbps = 20000;
    request.packet_size = 1024;
    request.slices_per_frame = 1;
    stream_contract::set_media_peer_address(shared->requests, receiver.local_endpoint());
  }

  stream_contract::HdrMetadata hdr;  // what the capture side hands the loop; published once the encoder is open

  // Runs until the frame numbered `last` (from 0) has been sent; `at(n)` acts on the loop as frame
  // n goes out, after its plan and before the next one's. The picture stage's sleeps wait until
  // every picture it composed has gone out, as the steady clock's do while the loop keeps up: time
  // then moves as in a loop of one thread, and each picture is planned at its slot's time. The
  // send stage's sleeps (its pacing) run out at once.
  core::Expected<void, stream_contract::VideoError> run(std::uint64_t last,
                                                        std::function<void(std::uint64_t)> at = {}) {
    params.request = request;
    std::mutex mutex;
    std::condition_variable went_out;
    std::uint64_t composed = 0, sent = 0;
    clock.on_sleep = [&, rule = sleep_rule](testkit::ManualClock::duration d, std::size_t index) {
      if (on_picture_stage()) {
        std::unique_lock lock(mutex);
        went_out.wait_for(lock, 60s, [&] { return sent >= composed || shared->lifecycle.stop.load() != 0; });
      }
      return rule ? rule(d, index) : true;
    };
    FrameObserver observer = [&](const FrameStages&) {
      std::uint64_t n = sent;
      if (at) at(n);
      if (n == last) shared->lifecycle.stop.store(1);
      std::lock_guard lock(mutex);
      ++sent;
      went_out.notify_all();
    };
    auto factory = [&](const stream_contract::StreamParameters&, stream_contract::StreamShared&,
                       const stream_contract::HostEventSender&, core::ThreadClock&)
        -> core::Expected<std::unique_ptr<stream_contract::VideoFrontEnd>, stream_contract::VideoError> {
      auto on_compose = [&](std::uint64_t) {
        std::lock_guard lock(mutex);
        ++composed;
      };
      if (drifting) return std::make_unique<DriftingFrontEnd>(on_compose);
      auto generated = std::make_unique<GeneratedFrontEnd>(on_compose, capture, buffers);
      generated->set_hdr(hdr);
      return generated;
    };
    auto outcome = run_video_pipeline(params, factory, clock, observer);
    run_receiver();
    return outcome;
  }

  static bool on_picture_stage() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string_view(name) == "video-captura";
  }

  // The logs and the frames received so far.
  void run_receiver() {
    while (auto e = channel.second.try_recv())
      if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&e->value)) logs.push_back(log->text);
    receive_frames(receiver, frames);
  }

  // The frames waiting on `socket` (non-blocking), by frame number.
  static void receive_frames(asio::ip::udp::socket& socket, std::map<std::uint32_t, Received>& into) {
    std::array<std::uint8_t, 2048> buffer;
    asio::error_code ec;
    for (;;) {
      std::size_t n = socket.receive(asio::buffer(buffer), 0, ec);
      if (ec) break;
      if (n < 40) continue;
      std::uint32_t fec, frame;
      std::memcpy(&fec, &buffer[28], 4);
      std::memcpy(&frame, &buffer[20], 4);
      std::uint32_t shard = (fec >> 12) & 0x3FF, data = fec >> 22;
      if (shard < data && (buffer[24] & 4) != 0) into[frame].type = buffer[32 + 3];
    }
  }

  std::vector<std::string> logs_with(const std::string& needle) const {
    std::vector<std::string> found;
    for (const auto& l : logs)
      if (l.find(needle) != std::string::npos) found.push_back(l);
    return found;
  }
  std::vector<std::uint32_t> key_frames() const {
    std::vector<std::uint32_t> keys;
    for (const auto& [index, f] : frames)
      if (f.type == 2) keys.push_back(index);
    return keys;
  }

  // The 1080p drifting texture in place of the small generated picture (set the request's size).
  bool drifting = false;
  std::size_t buffers = 1;  // of the generated picture
  stream_contract::VideoFrontEnd::Capture capture =
      stream_contract::VideoFrontEnd::Capture::NewImage;  // what the captures after the first say
  asio::io_context io;
  asio::ip::udp::socket receiver;
  std::pair<stream_contract::HostEventSender, stream_contract::HostEventReceiver> channel =
      core::mpsc_channel<stream_contract::HostEvent>();
  stream_contract::StreamParameters request;
  std::shared_ptr<stream_contract::StreamShared> shared = std::make_shared<stream_contract::StreamShared>(20000, 60);
  VideoParams params{
      request,
      std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)), shared,
      channel.first};
  // Time moves only when the loop waits; `sleep_rule` decides each sleep after the run's own rule.
  testkit::ManualClock clock{testkit::ManualClock::Sleeps::run};
  std::function<bool(testkit::ManualClock::duration, std::size_t)> sleep_rule;
  std::vector<std::string> logs;
  std::map<std::uint32_t, Received> frames;
};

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

// A slow frame lets the slots it overran pass. While the screen changes, that is the PC falling
// behind; a late repeat of an unchanged screen leaves the client's picture right.
TEST(VideoLoop, SlotsLetPassCountAsBehindOnlyWhileTheScreenChanges) {
  using C = stream_contract::VideoFrontEnd::Capture;
  struct Case {
    const char* name;
    C capture;
    std::uint64_t behind, repeats;
  };
  for (std::size_t buffers : {1, 2})
    for (const auto& c : {Case{"new images", C::NewImage, 3, 0}, Case{"the pointer alone", C::PointerOnly, 3, 0},
                          Case{"nothing new", C::NoImage, 0, 20}}) {
      SCOPED_TRACE(std::string(c.name) + ", buffers " + std::to_string(buffers));
      LoopHarness h;
      h.buffers = buffers;
      h.capture = c.capture;
      // Frame 10 takes 50 ms: slots 11, 12 and 13 go by without a frame.
      ASSERT_TRUE(h.run(20, [&](std::uint64_t n) {
        if (n == 10) h.clock.advance(50ms);
      }));
      EXPECT_EQ(h.shared->counters.frames_behind.load(), c.behind);
      EXPECT_EQ(h.shared->counters.repeated_frames.load(), c.repeats);
      EXPECT_EQ(h.shared->counters.frames_sent_total.load(), 21u);
    }
}

TEST(VideoLoop, NothingIsSentWhilePausedOrWithoutAnAddress) {
  LoopHarness h;
  h.shared->requests.client_video_addr.set(std::nullopt);
  int slots = 0, pauses = 0;
  // The paused loop sleeps 100 ms at a time; every other sleep waits for a frame's slot.
  h.sleep_rule = [&](testkit::ManualClock::duration d, std::size_t) {
    if (d == 100ms) {
      if (++pauses == 5) h.shared->lifecycle.paused.store(0);
    } else if (++slots == 30) {
      stream_contract::set_media_peer_address(h.shared->requests, h.receiver.local_endpoint());
    }
    return true;
  };
  std::uint64_t sent_when_paused = 0;
  ASSERT_TRUE(h.run(40, [&](std::uint64_t n) {
    if (n == 0) {
      EXPECT_GE(slots, 30);
    }  // nothing composed before the address is known
    if (n == 20) {
      h.shared->lifecycle.paused.store(1);
      sent_when_paused = h.shared->counters.frames_sent_total.load();
    }
  }));
  EXPECT_EQ(pauses, 5);
  EXPECT_EQ(sent_when_paused, 20u);
  EXPECT_EQ(h.frames.size(), 41u);  // the paused slots sent nothing
}

// A quality request that comes while the stream is paused (its client silent) waits for it: the
// paused loop changes nothing, and the first picture after the pause applies it.
TEST(VideoLoop, AQualityChangeMadeWhilePausedAppliesWhenTheStreamResumes) {
  LoopHarness h;
  int pauses = 0;
  std::uint32_t fps_while_paused = 0, kbps_while_paused = 0;
  // The paused loop sleeps 100 ms at a time, each sleep after every composed picture has gone out.
  h.sleep_rule = [&](testkit::ManualClock::duration d, std::size_t) {
    if (d != 100ms || h.shared->lifecycle.paused.load() == 0) return true;
    if (++pauses == 1) stream_contract::apply_quality_change(h.shared->requests, 10000, 30, 0);
    if (pauses == 5) {
      fps_while_paused = h.shared->counters.fps.load();
      kbps_while_paused = h.shared->counters.bitrate_kbps.load();
      h.shared->lifecycle.paused.store(0);
    }
    return true;
  };
  ASSERT_TRUE(h.run(30, [&](std::uint64_t n) {
    if (n == 20) h.shared->lifecycle.paused.store(1);
  }));
  EXPECT_EQ(pauses, 5);
  EXPECT_EQ(fps_while_paused, 60u);
  EXPECT_EQ(kbps_while_paused, 20000u);
  EXPECT_EQ(h.logs_with("calidad aplicada"), (std::vector<std::string>{"calidad aplicada: 7308 kbps · 30 fps"}));
  EXPECT_EQ(h.shared->counters.fps.load(), 30u);
  EXPECT_EQ(h.shared->counters.bitrate_kbps.load(), 10000u);
}

// A client whose port changes mid-stream: the frames after the change go to the new port, and
// the first of them there is a key frame the client can start from.
TEST(VideoLoop, FramesFollowTheClientToItsNewPort) {
  LoopHarness h;
  asio::ip::udp::socket moved(h.io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  moved.set_option(asio::socket_base::receive_buffer_size(8 << 20));
  moved.non_blocking(true);
  ASSERT_TRUE(h.run(80, [&](std::uint64_t n) {
    if (n == 40) stream_contract::set_media_peer_address(h.shared->requests, moved.local_endpoint());
  }));
  std::map<std::uint32_t, Received> after;
  LoopHarness::receive_frames(moved, after);
  ASSERT_FALSE(after.empty());
  ASSERT_FALSE(h.frames.empty());
  // Each frame went to one address, the old one until the change and the new one after it.
  EXPECT_LT(h.frames.rbegin()->first, after.begin()->first);
  EXPECT_EQ(h.frames.size() + after.size(), 81u);
  EXPECT_EQ(after.rbegin()->first, 81u);
  EXPECT_EQ(after.begin()->second.type, 2);
}

TEST(VideoLoop, TheFirstFrameWaitsForTheHdrNoticeAtMostOneAndAHalfSeconds) {
  LoopHarness h;
  h.hdr = stream_contract::HdrMetadata{1, {}};
  auto start = h.clock.now();
  ASSERT_TRUE(h.run(3));
  EXPECT_EQ(h.logs_with("HDR: el aviso al aparato no salió en 1500 ms (¿control sin conectar?); el vídeo arranca sin "
                        "esperarlo")
                .size(),
            1u);
  EXPECT_GE(h.clock.now() - start, 1500ms);
  EXPECT_EQ(h.shared->lifecycle.hdr_notice_done.load(), 1);
}

// On the real clock at 240 frames a second, where capture and conversion of each picture overlap
// the encode and send of the one before (with two buffers, the conversion the encode too): every
// way a run ends leaves no call of the capture side running once the run is over, and the frames
// that went out carry every index once, in order.
TEST(VideoLoop, EveryEndOfARunEndsTheCaptureStage) {
  struct Case {
    const char* name;
    Fault fault;
    std::string_view key;  // of the run's failure; empty: it ends because the stream stops, or for a rebuild
    bool rebuild;
    bool thrown;
  } cases[] = {
      {"the stream stops", Fault::None, {}, false, false},
      {"the encoder refuses a picture", Fault::WrongSize, "encode.error.invalidConfig", false, false},
      {"the capture is lost", Fault::CaptureFails, {}, true, false},
      {"the capture throws", Fault::CaptureThrows, {}, false, true},
  };
  for (std::size_t buffers : {1, 2})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", buffers " + std::to_string(buffers));
      LoopHarness h;
      h.request.fps = 240;
      h.params.request = h.request;
      std::atomic<int> busy_at_end{-1};
      std::atomic<std::uint64_t> sent{0};
      constexpr std::uint64_t fault_at = 40, stop_at = 60;
      FrameObserver observer = [&](const FrameStages&) {
        if (++sent == stop_at) h.shared->lifecycle.stop.store(1);
      };
      auto factory = [&](const stream_contract::StreamParameters&, stream_contract::StreamShared&,
                         const stream_contract::HostEventSender&, core::ThreadClock&)
          -> core::Expected<std::unique_ptr<stream_contract::VideoFrontEnd>, stream_contract::VideoError> {
        return std::make_unique<FaultingFrontEnd>(c.fault, fault_at, buffers, busy_at_end);
      };
      std::optional<stream_contract::VideoError> failure;
      bool thrown = false;
      try {
        auto outcome = run_video_pipeline(h.params, factory, steady_loop_clock(), observer);
        if (!outcome) failure = outcome.error();
      } catch (const std::runtime_error& e) {
        thrown = std::string(e.what()) == "roto";
      }
      EXPECT_EQ(busy_at_end.load(), 0);
      EXPECT_EQ(thrown, c.thrown);
      EXPECT_EQ(failure ? failure->key : std::string_view{}, c.key);
      EXPECT_EQ(failure && failure->rebuild, c.rebuild);
      h.run_receiver();
      std::uint64_t expected = c.fault == Fault::None ? stop_at : fault_at;
      EXPECT_EQ(h.shared->counters.frames_sent_total.load(), sent.load());
      ASSERT_EQ(h.frames.size(), sent.load());
      std::uint32_t index = 1;
      for (const auto& [frame, received] : h.frames) EXPECT_EQ(frame, index++);
      EXPECT_EQ(sent.load(), expected);  // the refused or lost picture is not sent
    }
}

}  // namespace
}  // namespace larkspool::stream_host
