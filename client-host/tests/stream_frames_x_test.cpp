// Every frame of a busy desktop reaches the client: the real program streams a desktop of changing
// text at 30 fps and 80 Mb/s, so its frames, key frames above all, need several FEC blocks, to the
// testkit's client, which puts them together by the standard client's rules and drops as corrupt
// any frame that breaks one. At 1080p the client's 1,024-byte packets (any address it does not
// count as its LAN) and at 2160p its 1,392-byte LAN packets. How many frames a second arrive is
// printed for whoever reads the output; the benchmark measures it.
#include "client-host/tests/streaming_program_fixture.h"
#include "testkit/desktop/text_desk.h"

namespace larkspool {
namespace {

using namespace display_desk;

struct FramesCase {
  std::uint32_t width, height, packet_size;
};

struct FramesOnX : StreamingProgram, ::testing::WithParamInterface<FramesCase> {};

TEST_P(FramesOnX, EveryFrameOfChangingTextArrivesWholeInBlocksTheClientTakes) {
  const FramesCase c = GetParam();
  auto xvfb = tk::PrivateXvfb::start({{c.width, c.height}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  const std::string display = (*xvfb)->display();
  use_x_server(std::move(*xvfb));
  auto desk = tk::TextDesk::start(display, std::chrono::milliseconds(33));
  ASSERT_TRUE(desk) << desk.error().detail;

  pid_t program_pid = spawn(program(), {"--tray"}, -1);
  ASSERT_TRUE(wait_log(0, "host de streaming: escuchando en")) << read_file(log_file());
  auto client = paired_client();
  ASSERT_TRUE(client.has_value()) << read_file(log_file());

  tk::AnnounceParams announce;
  announce.width = c.width;
  announce.height = c.height;
  announce.fps = 30;
  announce.packet_size = c.packet_size;
  announce.bitrate_kbps = 80000;
  const auto from = read_file(log_file()).size();
  auto stream = start_stream(*client, fmt::format("mode={}x{}x30&sops=1&localAudioPlayMode=1", c.width, c.height),
                             announce, from);
  ASSERT_TRUE(stream.has_value());

  // Three seconds of frames, at least one of them in more than one block.
  constexpr std::size_t wanted = 90;
  ASSERT_TRUE(stream->video->wait_frames(wanted, tk::wait_guard)) << log_since(from);
  ASSERT_TRUE(tk::eventually([&] {
    for (const auto& f : stream->video->arrivals())
      if (f.blocks > 1) return true;
    return stream->video->arrivals().size() > 20 * wanted;
  })) << log_since(from);
  const auto frames = stream->video->arrivals();

  EXPECT_EQ(stream->video->corrupt_frames(), std::vector<std::string>{});
  EXPECT_EQ(stream->video->lost_frames(), 0u);
  std::uint32_t largest = 0;
  std::size_t largest_bytes = 0, key_frames = 0;
  for (const auto& f : frames) {
    EXPECT_EQ(f.datagram_len, c.packet_size + 16u);
    EXPECT_EQ(f.run, 0u);
    largest = std::max(largest, f.blocks);
    largest_bytes = std::max(largest_bytes, f.data.size());
    key_frames += f.type == 2 ? 1 : 0;
  }
  EXPECT_GT(largest, 1u) << "no frame needed a second block";
  // Frame indexes run without a hole: nothing was lost or dropped between.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].index, frames[i - 1].index + 1) << i;
  const double seconds = double(frames.back().rtp_timestamp - frames.front().rtp_timestamp) / 90000.0;
  std::printf(
      "%ux%u at %u-byte packets: %zu frames in %.2f s of stream time (%.1f a second), %zu key frames, "
      "largest %zu bytes in %u blocks\n",
      c.width, c.height, c.packet_size, frames.size(), seconds, seconds > 0 ? double(frames.size() - 1) / seconds : 0.0,
      key_frames, largest_bytes, largest);

  auto cancelled = client->https_get(https_port, fmt::format("/cancel?uniqueid={}", client_id));
  ASSERT_TRUE(cancelled);
  stream->serving.request_stop();
  stream.reset();
  desk->reset();
  ASSERT_EQ(::kill(program_pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(program_pid), 0) << read_file(log_file());
}

INSTANTIATE_TEST_SUITE_P(Sizes, FramesOnX,
                         ::testing::Values(FramesCase{1920, 1080, 1024}, FramesCase{3840, 2160, 1392}),
                         [](const auto& info) {
                           return fmt::format("{}x{}At{}", info.param.width, info.param.height, info.param.packet_size);
                         });

}  // namespace
}  // namespace larkspool
