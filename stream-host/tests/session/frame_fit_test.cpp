// Every frame fits the four blocks the client can tell apart, each with its parity: the largest
// frame the packets carry, the real encoders on noise at a rate far past it, and the frame loop
// that holds the client's rate for it and never sends a frame past it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <asio/io_context.hpp>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "stream-encode/encoder.h"
#include "stream-encode/tests/stream_probe.h"
#include "stream-host/media/video_tx.h"
#include "stream-host/session/video/rate_control.h"
#include "stream-host/session/video_loop.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/video_assembly.h"

namespace larkspool::stream_host {
namespace {

using stream_contract::VideoCodec;

// A frame of `bytes` with the longest prefix (times and CRC) through the packetiser and the test
// client's strict reassembly, one data datagram of every block lost on the way.
std::optional<testkit::ReceivedFrame> through_a_lossy_network(std::size_t bytes, std::uint64_t packet_size,
                                                              std::uint32_t percent) {
  std::mt19937 rng(7);
  std::vector<std::uint8_t> frame(bytes);
  for (auto& b : frame) b = std::uint8_t(rng());
  VideoTx tx = make_video_tx(packet_size, 2);
  (void)take_repair_percent(tx, percent);
  auto datagrams = packetize_video_frame(tx, ByteView(frame.data(), frame.size()), 0, 0, frame_type_key,
                                         FrameTiming{0, 0, true});
  testkit::VideoAssembler assembler;
  std::optional<testkit::ReceivedFrame> whole;
  std::optional<std::uint8_t> last_block;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    auto d = datagrams[i];
    std::uint8_t block = (d[27] >> 4) & 3;
    // The first datagram of each block (always data) goes missing.
    if (block != last_block) {
      last_block = block;
      continue;
    }
    if (auto done = assembler.take(std::span<const std::uint8_t>(d.data(), d.size()))) whole = std::move(done);
  }
  EXPECT_EQ(assembler.corrupt(), std::vector<std::string>{});
  if (whole) {
    EXPECT_EQ(whole->data, frame);
  }
  return whole;
}

// The bound at each packet size and repair share is the largest frame that still leaves in four
// blocks with parity: it survives a lost datagram in every block; one byte more goes without
// parity, and the same losses cost the frame.
TEST(FrameFit, TheBoundIsTheLargestFrameFourBlocksWithParityCarry) {
  struct Case {
    std::uint64_t packet_size;
    std::uint32_t percent, bound;
  } cases[] = {
      {1024, 20, 842'668},                      // 4 × 209 datagrams of 1,008 bytes, less the 20-byte prefix
      {1024, 60, 628'972},                      // 4 × 156
      {1024, 5, 963'628},                       // 4 × 239
      {1392, 20, 1'150'316}, {64, 20, 53'484},  // raised to 80: 64 bytes a datagram
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} B at {} %", c.packet_size, c.percent));
    EXPECT_EQ(largest_frame_bytes(c.packet_size, c.percent), c.bound);
    auto at_bound = through_a_lossy_network(c.bound, c.packet_size, c.percent);
    ASSERT_TRUE(at_bound);
    EXPECT_EQ(at_bound->blocks, 4u);
    EXPECT_TRUE(at_bound->restored);
    EXPECT_FALSE(through_a_lossy_network(c.bound + 1, c.packet_size, c.percent));
  }
}

// Noise at 1920x1080, fresh every picture, every other picture a key frame, at 4 Gb/s asked of the
// encoder itself: every frame, key frames included, stays within the bound, with both libraries at
// the repair shares and packet sizes the usual client sends, and almost always at the first coding.
TEST(FrameFit, EveryFrameOfNoiseAtAHugeRateStaysWithinTheBound) {
  struct Case {
    std::uint64_t packet_size;
    std::uint32_t percent;
  } cases[] = {{1024, 20}, {1024, 60}, {1392, 20}};
  for (auto codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(
          fmt::format("{} with {}-byte packets at {} %", stream_contract::codec_text(codec), c.packet_size, c.percent));
      stream_encode::EncoderParams params;
      params.codec = codec;
      params.width = 1920;
      params.height = 1080;
      params.fps_num = 30;
      params.bitrate_bps = 4'000'000'000;
      params.max_frame_bytes = largest_frame_bytes(c.packet_size, c.percent);
      auto encoder = stream_encode::open_encoder(params);
      ASSERT_TRUE(encoder);
      stream_encode::testing::NoisePicture picture(params.width, params.height);
      std::size_t largest_key = 0, largest = 0, recoded = 0;
      for (std::uint32_t n = 0; n < 12; ++n) {
        auto frame = (*encoder)->encode(picture.frame(n), stream_encode::PictureControl{n % 2 == 0, n});
        ASSERT_TRUE(frame);
        EXPECT_LE(frame->data.size(), params.max_frame_bytes) << "frame " << n;
        std::size_t& kept = frame->key_frame() ? largest_key : largest;
        kept = std::max(kept, frame->data.size());
        recoded += frame->first_coding_bytes != 0 ? 1 : 0;
      }
      // The libraries' buffer keeps the frames within the bound; coding a picture again is for the
      // odd one that still goes past it (x264 keeps within its plan, x265 at this preset mostly).
      EXPECT_LE(recoded, 2u);
      // The bound holds the rate, it does not starve it.
      EXPECT_GT(largest_key, params.max_frame_bytes / 2);
      RecordProperty(fmt::format("{}_{}_{}", stream_contract::codec_text(codec), c.packet_size, c.percent),
                     fmt::format("key {} B, other {} B, bound {} B, coded again {}", largest_key, largest,
                                 params.max_frame_bytes, recoded));
    }
  }
}

// A 720p picture: fresh noise where `noisy` says so, flat grey elsewhere. Noise at 720p still comes
// near the bound at the rates below.
constexpr std::uint32_t loop_width = 1280, loop_height = 720;

class NoiseFrontEnd final : public stream_contract::VideoFrontEnd {
 public:
  explicit NoiseFrontEnd(std::function<bool(std::uint32_t)> noisy)
      : noisy_(std::move(noisy)),
        noise_(loop_width, loop_height),
        flat_luma_(loop_width * loop_height, std::byte{128}),
        flat_chroma_(loop_width * loop_height / 2, std::byte{128}) {
    facts_.width = facts_.capture_width = loop_width;
    facts_.height = facts_.capture_height = loop_height;
    facts_.display = "prueba";
  }
  core::Expected<Capture, stream_contract::VideoError> capture() override { return Capture::NewImage; }
  bool has_image() const override { return true; }
  void compose(std::size_t) override {
    std::uint32_t n = composed_++;
    picture_ = noisy_(n) ? noise_.frame(n) : flat();
  }
  stream_contract::PictureView picture(std::size_t) const override { return picture_; }
  const stream_contract::FrontEndFacts& facts() const override { return facts_; }

 private:
  stream_contract::PictureView flat() const {
    return {false, loop_width, loop_height, flat_luma_.data(), loop_width, flat_chroma_.data(), loop_width};
  }

  std::function<bool(std::uint32_t)> noisy_;
  stream_contract::FrontEndFacts facts_;
  stream_encode::testing::NoisePicture noise_;
  std::vector<std::byte> flat_luma_, flat_chroma_;
  stream_contract::PictureView picture_;
  std::uint32_t composed_ = 0;
};

// The frame loop on the noise front end, its frames to a loopback socket where the test client
// puts them together as they come.
struct NoiseLoop {
  asio::io_context io;
  asio::ip::udp::socket client{io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::pair<stream_contract::HostEventSender, core::MpscReceiver<stream_contract::HostEvent>> channel =
      core::mpsc_channel<stream_contract::HostEvent>();
  stream_contract::StreamParameters request;
  std::shared_ptr<stream_contract::StreamShared> shared;
  testkit::VideoAssembler assembler;
  std::vector<testkit::ReceivedFrame> frames;

  NoiseLoop(VideoCodec codec, std::uint32_t bitrate_kbps, std::uint64_t packet_size) {
    request.codec = codec;
    request.width = loop_width;
    request.height = loop_height;
    request.fps = 30;
    request.bitrate_kbps = bitrate_kbps;
    request.packet_size = packet_size;
    request.slices_per_frame = 4;
    request.audio_channels = 2;
    shared = std::make_shared<stream_contract::StreamShared>(request.bitrate_kbps, request.fps);
    stream_contract::set_media_peer_address(shared->requests, client.local_endpoint());
    // Room for a few of the largest frames while the reader waits for a processor.
    client.set_option(asio::socket_base::receive_buffer_size(4 << 20));
  }

  // Runs until the observer says stop, the client reading all the while; true when the run ended
  // well before the guard. The frames that arrived are in `frames`.
  bool run(std::function<bool(std::uint32_t)> noisy, const FrameObserver& observer) {
    VideoParams params{
        request,
        std::make_shared<asio::ip::udp::socket>(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)),
        shared, channel.first};
    auto factory = [noisy](const stream_contract::StreamParameters&, stream_contract::StreamShared& stream,
                           const stream_contract::HostEventSender&, core::ThreadClock&)
        -> core::Expected<std::unique_ptr<stream_contract::VideoFrontEnd>, stream_contract::VideoError> {
      stream.lifecycle.setup_done.store(1);
      return std::make_unique<NoiseFrontEnd>(noisy);
    };
    // A run whose frames never reach the observer's end is stopped at the guard, and fails.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false, stopped = false;
    std::thread guard([&] {
      std::unique_lock lock(mutex);
      if (ended.wait_for(lock, testkit::wait_guard, [&] { return done; })) return;
      stopped = true;
      shared->lifecycle.stop.store(1);
    });
    std::atomic<bool> sent_all{false};
    std::thread reader([&] {
      std::vector<std::uint8_t> buffer(65536);
      pollfd watched{client.native_handle(), POLLIN, 0};
      // After the run, what the socket still holds.
      while (::poll(&watched, 1, 20) > 0 || !sent_all.load()) {
        if ((watched.revents & POLLIN) == 0) continue;
        asio::error_code ec;
        std::size_t n = client.receive(asio::buffer(buffer), 0, ec);
        if (ec) continue;
        if (auto frame = assembler.take(std::span<const std::uint8_t>(buffer.data(), n))) frames.push_back(*frame);
      }
    });
    bool ran = bool(run_video_pipeline(params, factory, steady_loop_clock(), observer));
    sent_all.store(true);
    reader.join();
    {
      std::lock_guard lock(mutex);
      done = true;
      ended.notify_all();
    }
    guard.join();
    return ran && !stopped;
  }

  std::vector<std::string> log_lines(std::string_view needle) {
    std::vector<std::string> found;
    while (auto event = channel.second.try_recv())
      if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event->value))
        if (log->text.find(needle) != std::string::npos) found.push_back(log->text);
    return found;
  }
};

// A client asking 500 Mb/s at 30 fps with 1,024-byte packets of noise: the encoder is held to the
// rate whose picture fits four blocks, the log says so once with the asked rate and the held one,
// and when the client asks for 15 fps and 60 % repair the bound and the rate follow without a second
// line. Every frame arrives whole within the bound in effect.
TEST(FrameFit, TheLoopHoldsTheClientsRateToTheBoundAndSaysSoOnce) {
  for (auto codec : {VideoCodec::H264, VideoCodec::Hevc}) {
    SCOPED_TRACE(stream_contract::codec_text(codec));
    NoiseLoop loop(codec, 500'000, 1024);
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    FrameObserver observer = [&](const FrameStages& frame) {
      std::lock_guard lock(mutex);
      sizes.push_back(frame.encoded.size());
      if (sizes.size() == 3) {
        loop.shared->requests.fps.store(15);
        loop.shared->requests.repair_percent.store(60);
      }
      if (sizes.size() == 10) loop.shared->lifecycle.stop.store(1);
    };
    ASSERT_TRUE(loop.run([](std::uint32_t) { return true; }, observer));

    EXPECT_EQ(loop.assembler.corrupt(), std::vector<std::string>{});
    EXPECT_EQ(loop.frames.size(), sizes.size()) << loop.assembler.lost();
    auto lines = loop.log_lines("");
    auto with = [&](std::string_view needle) {
      std::vector<std::string> found;
      for (const auto& line : lines)
        if (line.find(needle) != std::string::npos) found.push_back(line);
      return found;
    };
    // 842,668 B planned within 80 %: 5,393 kbit a picture, 161,790 kb/s at 30 fps; 399,308 kb/s
    // is what 500 Mb/s less the repair share, the sound and the margin would give the encoder.
    EXPECT_EQ(with("tasa: "), (std::vector<std::string>{
                                  "tasa: el cliente pidió 500000 kb/s; para que cada fotograma quepa en cuatro "
                                  "bloques (842668 B), el codificador va a 161790 kb/s a 30 fps en vez de 399308"}));
    EXPECT_EQ(with("pedidos 500000 kb/s (al codificador 161790)").size(), 1u);
    // 628,972 B at 60 %: 4,025 kbit a picture at 15 fps.
    EXPECT_EQ(with("calidad aplicada: "), (std::vector<std::string>{"calidad aplicada: 60375 kbps · 15 fps"}));
    EXPECT_EQ(loop.shared->counters.encoder_kbps.load(), 60375u);
    ASSERT_EQ(sizes.size(), 10u);
    // The fourth picture was coded while the third was sent; the fifth reads the change.
    for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_LE(sizes[i], i < 4 ? 842'668u : 628'972u) << i;
    for (const auto& f : loop.frames) EXPECT_LE(f.blocks, 4u) << f.index;
  }
}

// With the client's smallest packets (80 bytes: 53,484 B in four blocks) x265's key frame of noise
// does not fit even at the coarsest quantiser (about 110 kB at 720p). Ten flat pictures go out, then the
// client asks for a key frame as two pictures of noise come: neither is sent, the next flat picture
// goes out as a key frame, and the log says so once.
TEST(FrameFit, AFrameThatCannotFitIsDroppedAndAKeyFrameFollows) {
  NoiseLoop loop(VideoCodec::Hevc, 20'000, 80);
  std::mutex mutex;
  std::size_t sent = 0;
  FrameObserver observer = [&](const FrameStages& frame) {
    std::lock_guard lock(mutex);
    EXPECT_LE(frame.encoded.size(), 53'484u);
    if (++sent == 13) loop.shared->lifecycle.stop.store(1);
  };
  auto noisy = [&](std::uint32_t n) {
    if (n == 10) loop.shared->requests.key_frame_wanted.store(1);
    return n == 10 || n == 11;
  };
  ASSERT_TRUE(loop.run(noisy, observer));

  EXPECT_EQ(loop.assembler.corrupt(), std::vector<std::string>{});
  const auto& frames = loop.frames;
  ASSERT_EQ(frames.size(), 13u);
  // Pictures 0 to 9 and 12 to 14 go out, under frame indexes without a hole (a dropped picture takes
  // none); the first after the dropped ones is a key frame: the encoder last coded from a picture
  // the client never got.
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].index, i + 1);
  EXPECT_EQ(frames[10].type, frame_type_key);
  EXPECT_EQ(frames[11].type, frame_type_ordinary);
  EXPECT_EQ(frames[12].type, frame_type_ordinary);
  auto dropped = loop.log_lines("no se envía");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].find("no cabe en cuatro bloques (53484 B) ni con la cuantización más gruesa; no se envía y se "
                            "pide un fotograma clave (se dice una vez)"),
            std::string::npos)
      << dropped[0];
}

}  // namespace
}  // namespace larkspool::stream_host
