// The whole video thread on a private Xvfb (and a scripted capture for losses) to the test client's
// video receiver, which puts the frames back together with its own parity decoder; ffprobe and
// ffmpeg's trace_headers read what arrived.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

#include "stream-capture/desktop_front_end.h"
#include "stream-encode/tests/stream_probe.h"
#include "stream-host/session/video_loop.h"
#include "stream-host/session/video_thread.h"
#include "testkit/capture/synthetic_capture.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/video_receiver.h"
#include "testkit/manual_clock.h"

// Last: its macros (None, Bool, Status) would rewrite the headers above.
#include <X11/Xlib.h>

namespace larkspool::stream_capture {
namespace {

using namespace std::chrono_literals;
namespace sh = stream_host;
namespace contract = stream_contract;
using stream_encode::testing::lines_with;
using stream_encode::testing::probe_frames;
using stream_encode::testing::TempFolder;
using stream_encode::testing::trace_value;

// A block that moves across the screen, redrawn every 10 ms. With `cuts`, the top half of the
// screen changes colour every second as well: a scene cut an encoder left to itself would answer
// with a key frame.
class Animation {
 public:
  explicit Animation(const std::string& display, bool cuts = false) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    thread_ = std::thread([this, cuts] {
      int screen = DefaultScreen(display_);
      Window root = RootWindow(display_, screen);
      GC gc = XCreateGC(display_, root, 0, nullptr);
      for (int n = 0; !stop_; ++n) {
        if (cuts && n % 100 == 0) {
          XSetForeground(display_, gc, (n / 100) % 2 != 0 ? 0xC02060 : 0x20C0A0);
          XFillRectangle(display_, root, gc, 0, 0, 1920, 540);
        }
        XSetForeground(display_, gc, 0xFFFFFF);
        XFillRectangle(display_, root, gc, (n * 7) % 1600, 100, 200, 200);
        XSetForeground(display_, gc, 0x000000);
        XFillRectangle(display_, root, gc, ((n + 1) * 7) % 1600 + 100, 120, 50, 50);
        XFlush(display_);
        std::this_thread::sleep_for(10ms);
      }
      XFreeGC(display_, gc);
    });
  }
  ~Animation() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (display_ != nullptr) XCloseDisplay(display_);
  }

 private:
  Display* display_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Stream {
  Stream(std::shared_ptr<platform::CaptureSystem> system, contract::StreamParameters request) {
    auto opened = testkit::VideoReceiver::open();
    EXPECT_TRUE(opened);
    receiver = std::move(*opened);
    auto socket = std::make_shared<asio::ip::udp::socket>(io,
                                                          asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
    shared = std::make_shared<contract::StreamShared>(request.bitrate_kbps, request.fps);
    contract::set_media_peer_address(shared->requests, {asio::ip::address_v4::loopback(), receiver->port()});
    shared->lifecycle.hdr_notice_done.store(1);  // the HDR message went out on the control channel
    sh::VideoParams params{request, socket, shared, channel.first};
    auto factory = desktop_front_end(std::move(system), {});
    thread = std::thread([params = std::move(params), factory] {
      sh::run_video_with_rebuilds(params, [&](const sh::VideoParams& run) {
        return sh::run_video_pipeline(run, factory, sh::steady_loop_clock());
      });
    });
  }
  ~Stream() { stop(); }
  void stop() {
    shared->lifecycle.stop.store(1);
    if (thread.joinable()) thread.join();
    while (auto e = channel.second.try_recv()) {
      if (auto* log = std::get_if<contract::HostEvent::Log>(&e->value)) logs.push_back(log->text);
      if (auto* notice = std::get_if<contract::HostEvent::Notice>(&e->value))
        notices.push_back(std::string(notice->key) + " " + notice->detail);
    }
  }
  std::vector<std::uint32_t> key_frames() const {
    std::vector<std::uint32_t> keys;
    for (const auto& f : receiver->frames())
      if (f.type == 2) keys.push_back(f.index);
    return keys;
  }

  asio::io_context io;
  std::unique_ptr<testkit::VideoReceiver> receiver;
  std::pair<contract::HostEventSender, contract::HostEventReceiver> channel = core::mpsc_channel<contract::HostEvent>();
  std::shared_ptr<contract::StreamShared> shared;
  std::thread thread;
  std::vector<std::string> logs, notices;
};

contract::StreamParameters request_for(std::uint32_t width, std::uint32_t height, std::uint32_t csc_mode) {
  contract::StreamParameters r;
  r.width = width;
  r.height = height;
  r.fps = 60;
  r.bitrate_kbps = 20000;
  r.packet_size = 1024;
  r.slices_per_frame = 4;
  r.csc_mode = csc_mode;
  r.encoder.preset = 1;
  return r;
}

// Ten seconds of an animated 1080p desktop with scene cuts: key frames come only at the first frame,
// once more 200 ms later (the stream's own request) and for the client's requests, never closer
// than 200 ms; a request that has to wait is counted in the statistics.
TEST(VideoStream, H264OfTheDesktopAt1080p60) {
  auto xvfb = testkit::PrivateXvfb::start({{1920, 1080}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  ASSERT_TRUE((*xvfb)->run({"xsetroot", "-solid", "#336699"}));
  Animation animation((*xvfb)->display(), true);
  auto system = platform::open_capture_system({(*xvfb)->display()});
  Stream stream(system, request_for(1920, 1080, 2));
  // The client's requests: a pair, a single one, another pair, two seconds between. The second of
  // a pair comes the moment the first one's key frame starts leaving (the request is taken then),
  // so it has to wait however slowly the receiver sees that frame. Each answer is due from the
  // frame that arrived before the request on.
  std::vector<std::size_t> asked_at;
  auto ask = [&] {
    asked_at.push_back(stream.receiver->frames().size());
    contract::request_key_frame(stream.shared->requests, std::chrono::steady_clock::now());
  };
  for (int group = 0; group < 3; ++group) {
    ASSERT_TRUE(stream.receiver->wait_frames(std::size_t(60 + 120 * group), 20s));
    auto keys_before = stream.key_frames().size();
    ask();
    if (group != 1) {
      ASSERT_TRUE(testkit::eventually([&] { return !stream.shared->requests.key_frame_asked_at.get(); }));
      ask();
      ASSERT_TRUE(testkit::eventually([&] { return stream.key_frames().size() > keys_before; }));
    }
  }
  ASSERT_TRUE(stream.receiver->wait_frames(600, 30s));
  stream.stop();

  // One snapshot for every count below: datagrams still in flight after the stop add frames.
  auto frames = stream.receiver->frames();
  std::vector<std::uint32_t> keys;
  for (const auto& f : frames)
    if (f.type == 2) keys.push_back(f.index);
  // The sender's own clock, in the datagrams' 90 kHz time stamps (whole milliseconds): arrival
  // times would carry the receiver's delays on a busy machine.
  auto packetised_ms = [&](std::uint32_t index) -> std::int64_t {
    for (const auto& f : frames)
      if (f.index == index) return f.rtp_timestamp / 90;
    return 0;
  };
  // The first frame, the stream's own second key frame, then one for each of the five requests:
  // the second of a pair waits until 200 ms after the key frame that answered the first.
  ASSERT_EQ(keys.size(), 2 + asked_at.size()) << fmt::format("{}", fmt::join(keys, " "));
  EXPECT_EQ(keys[0], 1u);
  EXPECT_LT(keys[1], asked_at[0]);
  for (std::size_t i = 0; i < asked_at.size(); ++i) EXPECT_GE(keys[i + 2] + 2, asked_at[i]) << i;  // frames in flight
  // A key frame waits until 200 ms after the last one's send ended, which came after that one was
  // packetised; the stamps drop the sub-millisecond part.
  for (std::size_t i = 1; i < keys.size(); ++i)
    EXPECT_GE(packetised_ms(keys[i]) - packetised_ms(keys[i - 1]), 199) << keys[i];
  auto logs = fmt::format("{}", fmt::join(stream.logs, "\n"));
  // Each key frame that answered a request says how long the client waited.
  EXPECT_EQ(lines_with(logs, "fotograma clave enviado").size(), keys.size() - 2);
  EXPECT_FALSE(lines_with(logs, "peticiones frenadas)").empty()) << logs;

  TempFolder folder;
  auto file = folder.path() / "desktop.h264";
  testkit::write_frames(frames, file);
  auto trace = stream_encode::testing::trace_headers(file, "h264");
  auto profiles = lines_with(trace, "profile_idc");
  ASSERT_FALSE(profiles.empty());
  EXPECT_EQ(trace_value(profiles[0]), 100);
  EXPECT_EQ(lines_with(trace, "first_mb_in_slice").size(), 4 * frames.size());
  auto probed = probe_frames(file, "h264");
  ASSERT_EQ(probed.size(), frames.size());
  // The stream itself holds no other intra picture: none for the scene cuts, none on a schedule.
  for (std::size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(probed[i].find("pict_type=I") != std::string::npos, frames[i].type == 2) << frames[i].index;
  EXPECT_NE(probed[0].find("color_range=tv"), std::string::npos) << probed[0];
  EXPECT_NE(probed[0].find("color_space=bt709"), std::string::npos) << probed[0];

  // The background colour, decoded, within ±2 of what xsetroot painted.
  auto pixel = stream_encode::testing::run_tool(
      "ffmpeg -v error -f h264 -i '" + file.string() +
      "' -frames:v 1 -vf crop=2:2:1700:900,scale=in_color_matrix=bt709:in_range=tv,format=rgb24 -f rawvideo - | od -An "
      "-tu1 -N3");
  unsigned r = 0, g = 0, b = 0;
  ASSERT_EQ(std::sscanf(pixel.c_str(), "%u %u %u", &r, &g, &b), 3) << pixel;
  EXPECT_NEAR(int(r), 0x33, 2);
  EXPECT_NEAR(int(g), 0x66, 2);
  EXPECT_NEAR(int(b), 0x99, 2);
}

TEST(VideoStream, TheColourDescriptionFollowsTheClientsCsc) {
  struct Case {
    std::uint32_t csc;
    const char* range;
    const char* space;
  } cases[] = {{0, "tv", "smpte170m"}, {1, "pc", "smpte170m"}, {3, "pc", "bt709"}};
  auto xvfb = testkit::PrivateXvfb::start({{320, 240}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  auto system = platform::open_capture_system({(*xvfb)->display()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csc);
    Stream stream(system, request_for(320, 240, c.csc));
    ASSERT_TRUE(stream.receiver->wait_frames(5, 20s));
    stream.stop();
    TempFolder folder;
    auto file = folder.path() / "csc.h264";
    stream.receiver->write_stream(file);
    auto probed = probe_frames(file, "h264");
    ASSERT_FALSE(probed.empty());
    EXPECT_NE(probed[0].find(fmt::format("color_range={}", c.range)), std::string::npos) << probed[0];
    EXPECT_NE(probed[0].find(fmt::format("color_space={}", c.space)), std::string::npos) << probed[0];
  }
}

// A client that asks for HDR gets HEVC Main10 in BT.2020 PQ, the desktop's SDR picture inside it,
// with the mastering values in the SEI and in the 0x010e message alike.
TEST(VideoStream, HevcMain10WithHdrWhenTheClientAsksForIt) {
  auto xvfb = testkit::PrivateXvfb::start({{320, 240}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  Animation animation((*xvfb)->display());
  auto system = platform::open_capture_system({(*xvfb)->display()});
  auto request = request_for(320, 240, 2);
  request.codec = contract::VideoCodec::Hevc;
  request.hdr_requested = true;
  request.hdr_capable = true;
  Stream stream(system, request);
  ASSERT_TRUE(stream.receiver->wait_frames(30, 20s));
  stream.stop();
  auto metadata = stream.shared->lifecycle.hdr_metadata.get();
  ASSERT_NE(metadata.flag, 0);

  TempFolder folder;
  auto file = folder.path() / "hdr.hevc";
  stream.receiver->write_stream(file);
  auto probed = probe_frames(file, "hevc");
  ASSERT_FALSE(probed.empty());
  const auto& f = probed[0];
  EXPECT_NE(f.find("pix_fmt=yuv420p10le"), std::string::npos) << f;
  EXPECT_NE(f.find("color_primaries=bt2020"), std::string::npos) << f;
  EXPECT_NE(f.find("color_transfer=smpte2084"), std::string::npos) << f;
  EXPECT_NE(f.find("color_space=bt2020nc"), std::string::npos) << f;
  // The SEI carries the values the 0x010e message gives the client.
  const auto& v = metadata.values;
  EXPECT_NE(f.find(fmt::format("red_x={}/50000|red_y={}/50000|green_x={}/50000|green_y={}/50000|blue_x={}/50000|"
                               "blue_y={}/50000|white_point_x={}/50000|white_point_y={}/50000|min_luminance={}/"
                               "10000|max_luminance={}/10000",
                               v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[9], std::uint32_t(v[8]) * 10000)),
            std::string::npos)
      << f;
  EXPECT_NE(f.find(fmt::format("max_content={}|max_average={}", v[10], v[11])), std::string::npos) << f;
  auto keys = stream.key_frames();
  ASSERT_FALSE(keys.empty());
  EXPECT_EQ(keys[0], 1u);
  EXPECT_EQ(lines_with(fmt::format("{}", fmt::join(stream.logs, "\n")), "HDR: metadatos").size(), 1u);
}

// Every run loses its output, which comes back with another size: six rebuilds, each starting with
// a key frame, then the thread gives up.
TEST(VideoStream, LostCaptureIsRebuiltSixTimesThenReported) {
  const std::string device = "DUMMY7";
  auto source = std::make_shared<testkit::SyntheticCapture>(
      std::vector<testkit::SyntheticOutput>{{device, {0, 0, 320, 240}, {}}});
  std::shared_ptr<platform::CaptureSystem> system = source;
  auto opened = testkit::VideoReceiver::open();
  ASSERT_TRUE(opened);
  auto receiver = std::move(*opened);
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(io,
                                                        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto request = request_for(320, 240, 2);
  auto shared = std::make_shared<contract::StreamShared>(request.bitrate_kbps, request.fps);
  contract::set_media_peer_address(shared->requests, {asio::ip::address_v4::loopback(), receiver->port()});
  auto [events, events_rx] = core::mpsc_channel<contract::HostEvent>();
  testkit::ManualClock clock{testkit::ManualClock::Sleeps::run};  // time passes only when the loop waits
  auto factory = desktop_front_end(system, {});
  int runs = 0;
  sh::run_video_with_rebuilds(sh::VideoParams{request, socket, shared, events}, [&](const sh::VideoParams& run) {
    ++runs;
    source->push(device, testkit::SyntheticStep::image(), 3);
    std::uint32_t sent = 0;
    // Once this run has sent its first frame, the output changes size behind its back and is lost;
    // the capture, which runs on while frames are sent, meets the loss only after the change.
    sh::FrameObserver observer = [&](const sh::FrameStages&) {
      if (sent++ != 0) return;
      source->set_mode(device, runs % 2 != 0 ? 400 : 320, 240, {});
      source->push(device, testkit::SyntheticStep::lost());
    };
    return sh::run_video_pipeline(run, factory, clock, observer);
  });
  std::vector<std::string> rebuilds;
  std::vector<std::string> notices;
  while (auto e = events_rx.try_recv()) {
    if (auto* log = std::get_if<contract::HostEvent::Log>(&e->value)) {
      if (log->text.find("se rehacen captura") != std::string::npos) rebuilds.push_back(log->text);
    }
    if (auto* notice = std::get_if<contract::HostEvent::Notice>(&e->value)) notices.push_back(std::string(notice->key));
  }
  EXPECT_EQ(runs, 7);
  ASSERT_EQ(rebuilds.size(), 6u);
  for (std::size_t i = 0; i < rebuilds.size(); ++i)
    EXPECT_NE(rebuilds[i].find(fmt::format("cambió de tamaño o de formato; se rehacen captura, compositor y "
                                           "codificador sin cortar la sesión (vez {})",
                                           i + 1)),
              std::string::npos)
        << rebuilds[i];
  EXPECT_EQ(notices, std::vector<std::string>{"capture.error.accessLost"});
  EXPECT_EQ(shared->lifecycle.failed.load(), 1);
  // Each of the seven runs' frames start again at 1 with a key frame.
  // The last run's frames are still on their way.
  EXPECT_TRUE(testkit::eventually([&] {
    auto seen = receiver->arrivals();
    return !seen.empty() && seen.back().run == 6;
  }));
  auto arrivals = receiver->arrivals();
  std::vector<std::uint32_t> runs_seen;
  for (const auto& f : arrivals)
    if (runs_seen.empty() || runs_seen.back() != f.run) {
      runs_seen.push_back(f.run);
      EXPECT_EQ(f.index, 1u) << f.run;
      EXPECT_EQ(f.type, 2) << f.run;
    }
  EXPECT_EQ(runs_seen, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6}));
}

// The client hears of HDR (the 0x010e message waits for hdr_metadata_ready) only from a run whose
// encoder opened: an HDR stream whose encoder refuses the size publishes nothing.
TEST(VideoStream, NoHdrIsPublishedForARunWhoseEncoderFails) {
  auto xvfb = testkit::PrivateXvfb::start({{320, 240}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  auto system = platform::open_capture_system({(*xvfb)->display()});
  auto request = request_for(8200, 64, 2);  // wider than x265 opens
  request.codec = contract::VideoCodec::Hevc;
  request.hdr_requested = true;
  request.hdr_capable = true;
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(io,
                                                        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto shared = std::make_shared<contract::StreamShared>(request.bitrate_kbps, request.fps);
  auto [events, events_rx] = core::mpsc_channel<contract::HostEvent>();
  auto factory = desktop_front_end(system, {});
  sh::run_video_with_rebuilds(sh::VideoParams{request, socket, shared, events}, [&](const sh::VideoParams& run) {
    return sh::run_video_pipeline(run, factory, sh::steady_loop_clock());
  });
  std::vector<std::string> notices;
  while (auto e = events_rx.try_recv())
    if (auto* notice = std::get_if<contract::HostEvent::Notice>(&e->value)) notices.push_back(std::string(notice->key));
  EXPECT_EQ(notices, std::vector<std::string>{"encode.error.invalidConfig"});
  EXPECT_EQ(shared->lifecycle.hdr_metadata_ready.load(), 0);
  EXPECT_EQ(shared->lifecycle.hdr_metadata.get().flag, 0);
}

TEST(VideoStream, AnEncoderThatCannotOpenIsReportedAtOnce) {
  auto xvfb = testkit::PrivateXvfb::start({{320, 240}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  auto system = platform::open_capture_system({(*xvfb)->display()});
  auto request = request_for(16400, 16, 2);  // wider than x264 opens
  asio::io_context io;
  auto socket = std::make_shared<asio::ip::udp::socket>(io,
                                                        asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto shared = std::make_shared<contract::StreamShared>(request.bitrate_kbps, request.fps);
  auto [events, events_rx] = core::mpsc_channel<contract::HostEvent>();
  auto factory = desktop_front_end(system, {});
  int runs = 0;
  sh::run_video_with_rebuilds(sh::VideoParams{request, socket, shared, events}, [&](const sh::VideoParams& run) {
    ++runs;
    return sh::run_video_pipeline(run, factory, sh::steady_loop_clock());
  });
  std::vector<std::string> notices;
  while (auto e = events_rx.try_recv())
    if (auto* notice = std::get_if<contract::HostEvent::Notice>(&e->value))
      notices.push_back(std::string(notice->key) + " " + notice->detail);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(notices, std::vector<std::string>{"encode.error.invalidConfig el codificador no admite esos ajustes"});
  EXPECT_EQ(shared->lifecycle.failed.load(), 1);
}

}  // namespace
}  // namespace larkspool::stream_capture
