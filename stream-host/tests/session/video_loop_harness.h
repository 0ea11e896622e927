// The frame loop on a clock the test moves, with a generated, drifting or faulting picture, the real
// encoder and a loopback receiver, for the frame loop's cases.
#pragma once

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

namespace larkspool::stream_host::video_loop_harness {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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

}  // namespace larkspool::stream_host::video_loop_harness
