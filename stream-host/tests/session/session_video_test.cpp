// The session's video on loopback, decoded by the test client: lost captures, lost frames answered
// with recovery frames, stuck video threads, oversized pictures, quality and tuning.
#include "stream-host/tests/session/session_runtime_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace session_rig;

class LosingFrontEnd final : public stream_contract::VideoFrontEnd {
 public:
  LosingFrontEnd() {
    facts_.width = facts_.height = facts_.capture_width = facts_.capture_height = 64;
    facts_.display = "prueba";
  }
  core::Expected<Capture, stream_contract::VideoError> capture() override {
    if (captures_++ >= 2) return std::unexpected(stream_contract::video_rebuild("la salida volvió con otro tamaño"));
    return Capture::NewImage;
  }
  bool has_image() const override { return true; }
  void compose(std::size_t) override {}
  stream_contract::PictureView picture(std::size_t) const override {
    return {false, 64, 64, luma_.data(), 64, chroma_.data(), 64};
  }
  const stream_contract::FrontEndFacts& facts() const override { return facts_; }

 private:
  std::uint32_t captures_ = 0;
  stream_contract::FrontEndFacts facts_;
  std::vector<std::byte> luma_ = std::vector<std::byte>(64 * 64, std::byte{100});
  std::vector<std::byte> chroma_ = std::vector<std::byte>(64 * 32, std::byte{128});
};

// The real video thread, loop and encoder in a session whose capture keeps getting lost: six
// rebuilds, each starting with a key frame at the client, then the stream fails and the client
// is told so with the code 80 0E 94 03.
TEST(SessionRuntime, ACaptureLostEveryRunEndsTheStreamAfterSixRebuilds) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.services.media.video = [](VideoParams params) {
    stream_contract::VideoFrontEndFactory factory = [](const stream_contract::StreamParameters&,
                                                       stream_contract::StreamShared& shared,
                                                       const stream_contract::HostEventSender&, core::ThreadClock&)
        -> core::Expected<std::unique_ptr<stream_contract::VideoFrontEnd>, stream_contract::VideoError> {
      // What the capture side's set-up publishes.
      shared.lifecycle.hdr_metadata_ready.store(1);
      shared.lifecycle.setup_done.store(1);
      return std::make_unique<LosingFrontEnd>();
    };
    run_video_with_rebuilds(std::move(params), [&](const VideoParams& run) {
      return run_video_pipeline(run, factory, steady_loop_clock());
    });
  };
  RuntimeOnLoopback host(std::move(options));
  auto receiver = tk::VideoReceiver::open();
  ASSERT_TRUE(receiver.has_value());
  host.launch();
  auto negotiated = host.negotiate({}, false);
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  (*receiver)->ping(host.ports().video, negotiated.video_ping);
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::VideoTarget>());
  ASSERT_EQ(tk::rtsp_request(host.ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", 9, {}, tk::announce_body({}))->status,
            200);

  auto notice = host.wait_event<stream_contract::HostEvent::Notice>(
      [](const stream_contract::HostEvent::Notice& n) { return n.key == "capture.error.accessLost"; });
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->detail,
            "se perdió el acceso a la pantalla: la salida volvió con otro tamaño; rehecha 6 veces seguidas sin "
            "conseguir imagen");
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::PipelineFailed);
  auto termination = peer->wait_message_of(0x0109, testkit::wait_guard);
  ASSERT_TRUE(termination.has_value());
  EXPECT_EQ(termination->payload, (Bytes{0x80, 0x0E, 0x94, 0x03}));

  std::vector<std::string> rebuilds;
  for (const auto& event : host.all_events())
    if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event.value);
        log && log->text.find("(vez ") != std::string::npos)
      rebuilds.push_back(log->text);
  ASSERT_EQ(rebuilds.size(), 6u);
  for (std::size_t i = 0; i < rebuilds.size(); ++i)
    EXPECT_EQ(rebuilds[i], fmt::format("vídeo: la salida volvió con otro tamaño; se rehacen captura, compositor y "
                                       "codificador sin cortar la sesión (vez {})",
                                       i + 1));
  // Seven runs of two frames at the client: each opens with a key frame numbered 1.
  EXPECT_TRUE(testkit::eventually([&] { return (*receiver)->arrivals().size() >= 14; }));
  auto arrivals = (*receiver)->arrivals();
  ASSERT_EQ(arrivals.size(), 14u);
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(arrivals[i].run, i / 2);
    EXPECT_EQ(arrivals[i].index, i % 2 + 1);
    EXPECT_EQ(arrivals[i].type, i % 2 == 0 ? 2 : 1);
  }
}

// The test's hand on the host's pace, so a loss report reaches the host while the pictures it kept
// from before the loss still cover it, however slow the machine. From `limit` on, and at a hold
// until the host has a loss report in hand, a picture waits: its slot passes with no frame.
struct Pace {
  std::mutex mutex;
  std::uint32_t limit = 0xFFFFFFFF;
  std::deque<std::uint32_t> holds;  // in order

  bool may_compose(std::uint32_t picture, stream_contract::StreamShared& shared) {
    std::lock_guard lock(mutex);
    if (picture >= limit) return false;
    if (!holds.empty() && picture >= holds.front()) {
      if (shared.requests.invalidation.get().pending == 0) return false;
      holds.pop_front();
    }
    return true;
  }
  void set(std::uint32_t new_limit, std::deque<std::uint32_t> new_holds = {}) {
    std::lock_guard lock(mutex);
    limit = new_limit;
    holds = std::move(new_holds);
  }
};

// A 320×192 picture that moves every frame, from the encoder tests: picture n is the n-th composed,
// frame n + 1 at the client.
class MovingFrontEnd final : public stream_contract::VideoFrontEnd {
 public:
  static constexpr std::uint32_t width = 320, height = 192;
  MovingFrontEnd(std::shared_ptr<Pace> pace, stream_contract::StreamShared& shared)
      : pace_(std::move(pace)), shared_(shared), picture_(width, height, false) {
    facts_.width = facts_.capture_width = width;
    facts_.height = facts_.capture_height = height;
    facts_.display = "prueba";
  }
  core::Expected<Capture, stream_contract::VideoError> capture() override {
    return pace_->may_compose(composed_, shared_) ? Capture::NewImage : Capture::Lost;
  }
  bool has_image() const override { return true; }
  void compose(std::size_t) override { view_ = picture_.frame(composed_++); }
  stream_contract::PictureView picture(std::size_t) const override { return view_; }
  const stream_contract::FrontEndFacts& facts() const override { return facts_; }

 private:
  std::shared_ptr<Pace> pace_;
  stream_contract::StreamShared& shared_;
  stream_contract::FrontEndFacts facts_;
  stream_encode::testing::MovingPicture picture_;
  stream_contract::PictureView view_;
  std::uint32_t composed_ = 0;
};

// A stream of moving pictures to a client on a network that loses whole frames, more than the
// parity restores: the client reports each loss on the control channel (0x0301), keeps what it had
// before the loss and drops what comes until the answer. Frames after a loss are numbered from
// `start`, the frame index of a frame-number wrap after the opening key frames: the frame numbers
// restart at a key frame and wrap every 32 pictures here, and ffmpeg's concealment of the skipped
// pictures loses count across a wrap, so each burst begins three pictures after a wrap.
class LossyStream {
 public:
  static constexpr std::uint32_t wrap = 32;

  void open(std::function<bool(std::uint32_t start, std::uint32_t index)> lose) {
    SessionRuntimeOptions options{.log = core::program_log()};
    options.services.media.video = [pace = pace_](VideoParams params) {
      stream_contract::VideoFrontEndFactory factory =
          [pace](const stream_contract::StreamParameters&, stream_contract::StreamShared& shared,
                 const stream_contract::HostEventSender&, core::ThreadClock&)
          -> core::Expected<std::unique_ptr<stream_contract::VideoFrontEnd>, stream_contract::VideoError> {
        shared.lifecycle.hdr_metadata_ready.store(1);
        shared.lifecycle.setup_done.store(1);
        return std::make_unique<MovingFrontEnd>(pace, shared);
      };
      run_video_with_rebuilds(std::move(params), [&](const VideoParams& run) {
        return run_video_pipeline(run, factory, steady_loop_clock());
      });
    };
    host_.emplace(std::move(options));
    auto receiver = tk::VideoReceiver::open_losing_frames([this, lose](std::uint32_t index) {
      std::uint32_t start = start_.load();
      return start != 0 && index >= start && lose(start, index);
    });
    ASSERT_TRUE(receiver.has_value());
    receiver_ = std::move(*receiver);
    // The opening frames, until the loss pattern is placed after them.
    pace_->set(21);
    host_->launch();
    tk::AnnounceParams announced;
    announced.width = MovingFrontEnd::width;
    announced.height = MovingFrontEnd::height;
    announced.fps = 20;
    announced.max_refs = 0;
    auto negotiated = host_->negotiate(announced, false);
    auto peer = tk::ControlPeer::connect(host_->ports().control, negotiated.connect_data);
    ASSERT_TRUE(peer.has_value());
    peer_.emplace(std::move(*peer));
    ASSERT_TRUE(host_->wait_event<stream_contract::HostEvent::ControlConnected>());
    peer_->use_key(session_key);
    receiver_->ping(host_->ports().video, negotiated.video_ping);
    ASSERT_TRUE(host_->wait_event<stream_contract::HostEvent::VideoTarget>());
    ASSERT_EQ(tk::rtsp_request(host_->ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", 9, {}, tk::announce_body(announced))
                  ->status,
              200);
    ASSERT_TRUE(wait_complete(21));
    for (const auto& f : receiver_->frames())
      if (f.type == 2) last_key_ = f.index;
    ASSERT_NE(last_key_, 0u);
    ASSERT_LT(last_key_, 20u);
    start_ = last_key_ + wrap;
  }

  std::uint32_t start() const { return start_.load(); }
  std::uint32_t last_key() const { return last_key_; }
  Pace& pace() { return *pace_; }

  bool complete(std::uint32_t index) const {
    for (const auto& f : receiver_->frames())
      if (f.index == index) return true;
    return false;
  }
  bool wait_complete(std::uint32_t index) {
    return testkit::eventually([&] {
      peer_->serve_for(2ms);
      return complete(index);
    });
  }
  bool report(std::uint32_t first, std::uint32_t last) {
    return peer_->send_message(tk::invalidation_request(first, last)).has_value();
  }
  // The first frame after `last` that is not an ordinary one.
  std::optional<tk::ReceivedFrame> answer_after(std::uint32_t last) {
    std::optional<tk::ReceivedFrame> answer;
    testkit::eventually([&] {
      peer_->serve_for(2ms);
      for (const auto& f : receiver_->frames())
        if (f.index > last && f.type != 1) {
          answer = f;
          return true;
        }
      return false;
    });
    return answer;
  }
  std::vector<tk::ReceivedFrame> finish(std::uint32_t through) {
    pace_->set(0xFFFFFFFF);
    EXPECT_TRUE(wait_complete(through));
    host_->cancel();
    EXPECT_TRUE(host_->wait_ended());
    return receiver_->frames();
  }

 private:
  std::shared_ptr<Pace> pace_ = std::make_shared<Pace>();
  std::atomic<std::uint32_t> start_{0};  // the receiver's thread reads it
  std::uint32_t last_key_ = 0;
  std::optional<RuntimeOnLoopback> host_;
  std::unique_ptr<tk::VideoReceiver> receiver_;
  std::optional<tk::ControlPeer> peer_;
};

// What ffmpeg decodes from the frames a client kept is what the host composed for each of them.
void expect_decodes_to_composed(const std::vector<tk::ReceivedFrame>& kept) {
  auto folder = std::filesystem::temp_directory_path() / fmt::format("larkspool-recovery-{}", ::getpid());
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "kept.h264", std::ios::binary);
    for (const auto& f : kept) out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
  }
  auto decoded_file = folder / "kept.yuv";
  auto errors = stream_encode::testing::run_tool(
      "ffmpeg -hide_banner -nostats -v error -f h264 -i '" + (folder / "kept.h264").string() +
      "' -fps_mode passthrough -f rawvideo -y '" + decoded_file.string() + "'");
  EXPECT_EQ(errors, "");
  std::ifstream in(decoded_file, std::ios::binary);
  std::vector<char> yuv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  const std::size_t picture_size = std::size_t(MovingFrontEnd::width) * MovingFrontEnd::height;
  ASSERT_EQ(yuv.size(), kept.size() * picture_size * 3 / 2);
  stream_encode::testing::MovingPicture source(MovingFrontEnd::width, MovingFrontEnd::height, false);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto view = source.frame(kept[i].index - 1);
    double difference = 0;
    for (std::size_t p = 0; p < picture_size; ++p)
      difference += std::abs(int(std::uint8_t(yuv[i * picture_size * 3 / 2 + p])) - int(std::uint8_t(view.luma[p])));
    EXPECT_LT(difference / double(picture_size), 4.0) << "frame " << kept[i].index;
  }
}

// Losses the client reports as soon as the frame after them is whole (the host holds the next
// picture until the report is in, as a fast client's report would be): every one is answered with
// a type-5 frame, the very next one, no key frame follows the opening ones, and every picture the
// client keeps decodes to what the host composed.
TEST(SessionRuntime, LostFramesAreAnsweredWithRecoveryFramesThatDecodeClean) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> after_wrap = {{3, 5}, {3, 4}, {3, 6}};
  LossyStream stream;
  ASSERT_NO_FATAL_FAILURE(stream.open([&](std::uint32_t start, std::uint32_t index) {
    std::uint32_t n = (index - start) / LossyStream::wrap;
    return n < after_wrap.size() && (index - start) % LossyStream::wrap >= after_wrap[n].first &&
           (index - start) % LossyStream::wrap <= after_wrap[n].second;
  }));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bursts;
  std::deque<std::uint32_t> holds;
  for (std::size_t n = 0; n < after_wrap.size(); ++n) {
    std::uint32_t base = stream.start() + std::uint32_t(n) * LossyStream::wrap;
    bursts.emplace_back(base + after_wrap[n].first, base + after_wrap[n].second);
    holds.push_back(bursts.back().second + 1);  // the picture after frame last + 1 waits for the report
  }
  stream.pace().set(0xFFFFFFFF, holds);
  std::vector<std::uint32_t> recoveries;
  for (const auto& [first, last] : bursts) {
    // The client sees the loss when the frame after it is whole, and reports what it misses.
    ASSERT_TRUE(stream.wait_complete(last + 1));
    for (std::uint32_t index = first; index <= last; ++index) EXPECT_FALSE(stream.complete(index)) << index;
    ASSERT_TRUE(stream.report(first, last));
    auto answer = stream.answer_after(last);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, 5);
    EXPECT_EQ(answer->index, last + 2);
    recoveries.push_back(answer->index);
  }
  auto frames = stream.finish(recoveries.back() + 20);

  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().index, 1u);
  EXPECT_EQ(frames.front().type, 2);
  std::vector<tk::ReceivedFrame> kept;
  std::size_t burst = 0;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.index);
    EXPECT_EQ(f.run, 0u);
    if (f.index > stream.last_key()) {
      EXPECT_NE(f.type, 2);
    }  // no key frame answers a loss
    if (f.type == 5) {
      EXPECT_NE(std::find(recoveries.begin(), recoveries.end(), f.index), recoveries.end());
    }
    // Between a loss and its answer the client drops what it gets: those frames need the lost ones.
    if (burst < bursts.size() && f.index >= bursts[burst].first) {
      if (f.index < recoveries[burst]) continue;
      ++burst;
    }
    kept.push_back(f);
  }
  EXPECT_EQ(burst, bursts.size());
  expect_decodes_to_composed(kept);
}

// A loss reported after the host has coded past every picture it kept from before it: nothing the
// client holds is left to recover from, so the answer is a key frame, and the client decodes clean
// from there.
TEST(SessionRuntime, ALateLossReportIsAnsweredWithAKeyFrame) {
  LossyStream stream;
  ASSERT_NO_FATAL_FAILURE(
      stream.open([&](std::uint32_t start, std::uint32_t index) { return index >= start + 3 && index <= start + 5; }));
  const std::uint32_t first = stream.start() + 3, last = stream.start() + 5;
  // Frames up to 24 past the loss, beyond the 16 pictures the host keeps, then a wait for the report.
  const std::uint32_t reported_at = last + 25;
  stream.pace().set(reported_at);
  ASSERT_TRUE(stream.wait_complete(reported_at));
  stream.pace().set(0xFFFFFFFF, {reported_at});
  ASSERT_TRUE(stream.report(first, last));
  auto answer = stream.answer_after(last);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, 2);
  EXPECT_EQ(answer->index, reported_at + 1);
  auto frames = stream.finish(answer->index + 20);

  std::vector<tk::ReceivedFrame> kept;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.index);
    EXPECT_NE(f.type, 5);
    if (f.index < first || f.index >= answer->index) kept.push_back(f);
  }
  expect_decodes_to_composed(kept);
}

TEST(SessionRuntime, AStuckVideoThreadIsLeftBehind) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::promise<void>>();
  auto gone = left->get_future();
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.join_limit = 200ms;
  options.services.media.video = [release, left](VideoParams params) {
    release->wait(false);  // ignores its stop flag until the test lets it go
    // Nothing may hold the runtime's sockets once the test's context is gone.
    params.socket.reset();
    left->set_value();
  };
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  host.negotiate();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  host.cancel();
  EXPECT_TRUE(host.wait_log("vídeo: el hilo de vídeo no se paró en 200 ms; se deja atrás y el cierre sigue"));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::Cancelled);
  release->store(true);
  release->notify_all();
  EXPECT_TRUE(testkit::eventually_ready(gone));
}

// An ANNOUNCE asking for a picture no encoder here opens is answered 400 and starts nothing; the
// client may then announce a size that fits.
TEST(SessionRuntime, OversizedPicturesAreRefusedAtTheAnnounce) {
  SessionRuntimeOptions options{.log = core::program_log()};
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  host.negotiate({}, false);
  std::uint32_t cseq = 6;
  for (auto [width, height] : {std::pair<std::uint32_t, std::uint32_t>{16384, 16384}, {4294967295u, 720}}) {
    SCOPED_TRACE(width);
    auto refused = tk::rtsp_request(host.ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", cseq++, {},
                                    tk::announce_body({.width = width, .height = height}));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
  }
  auto accepted = tk::rtsp_request(host.ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", cseq++, {},
                                   tk::announce_body({}));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->status, 200);
  auto announced = host.wait_event<stream_contract::HostEvent::Announced>();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->width, 1280u);
  EXPECT_NE(video.wait(1), nullptr);
  host.cancel();
  ASSERT_TRUE(host.wait_ended());
  EXPECT_EQ(video.runs, 1);
  // Only the stream that fits was announced.
  auto events = host.drain();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const stream_contract::HostEvent& e) {
                            return std::holds_alternative<stream_contract::HostEvent::Announced>(e.value);
                          }),
            1);
}

// A video thread left behind still holds the shared video socket: the next stream does not start
// beside it, and once it ended a later stream starts on the same socket alone.
TEST(SessionRuntime, TheNextStreamNeverRunsBesideAThreadLeftBehind) {
  struct Bodies {
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> first_left;
  };
  auto bodies = std::make_shared<Bodies>();
  auto first_gone = bodies->first_left.get_future();
  SessionRuntimeOptions options{.log = core::program_log()};
  // Long enough that a thread that has returned is always joined, even on a loaded machine.
  options.timings.join_limit = 1s;
  options.services.media.video = [bodies](VideoParams params) {
    if (bodies->running.fetch_add(1) != 0) bodies->overlapped.store(true);
    if (++bodies->runs == 1) {
      bodies->release.wait(false);  // ignores its stop flag until the test lets it go
    } else {
      while (params.shared->lifecycle.stop.load() == 0) std::this_thread::sleep_for(2ms);
    }
    bool first = bodies->runs.load() == 1;
    bodies->running.fetch_sub(1);
    if (first) bodies->first_left.set_value();
  };
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  host.negotiate();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  host.cancel();
  EXPECT_TRUE(host.wait_log("vídeo: el hilo de vídeo no se paró en 1000 ms; se deja atrás y el cierre sigue"));
  ASSERT_TRUE(host.wait_ended());

  // The next session's stream is refused while the first thread runs.
  host.launch();
  host.negotiate();
  EXPECT_TRUE(host.wait_log(
      "no se pudo crear el hilo de vídeo: el de la transmisión anterior aún no ha parado; se cierra la sesión"));
  auto refused = host.wait_ended();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->reason, stream_contract::EndReason::PipelineFailed);
  EXPECT_EQ(bodies->runs.load(), 1);

  // Once it ended, the next stream joins it and starts.
  bodies->release.store(true);
  bodies->release.notify_all();
  ASSERT_TRUE(testkit::eventually_ready(first_gone));
  host.launch();
  host.negotiate();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  EXPECT_TRUE(testkit::eventually([&] { return bodies->runs.load() == 2; }));
  host.cancel();
  ASSERT_TRUE(host.wait_ended());
  EXPECT_FALSE(bodies->overlapped.load());
}

TEST(SessionRuntime, QualityAndTuningReachTheStream) {
  SessionRuntimeOptions options{.log = core::program_log()};
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));
  // Without a stream both are ignored.
  host.command(SessionCommand{SessionCommand::QualityChange{1, 1, 1}});
  host.launch();
  host.negotiate();
  auto shared = video.wait(1);
  ASSERT_NE(shared, nullptr);
  host.command(SessionCommand{SessionCommand::QualityChange{5000, 0, 3}});
  host.command(SessionCommand{SessionCommand::TuningChange{stream_contract::EncoderTuning{3, 1, 2, 150, 20}}});
  // Commands are handled in order: the tuning arrives last.
  ASSERT_TRUE(testkit::eventually([&] { return shared->requests.tuning.get().has_value(); }));
  EXPECT_EQ(shared->requests.bitrate_kbps.load(), 5000u);
  EXPECT_EQ(shared->requests.fps.load(), 60u);
  EXPECT_EQ(shared->requests.repair_percent.load(), 5u);
  EXPECT_EQ(shared->requests.tuning.get(), (stream_contract::EncoderTuning{3, 1, 2, 150, 20}));
}

}  // namespace
}  // namespace larkspool::stream_host
