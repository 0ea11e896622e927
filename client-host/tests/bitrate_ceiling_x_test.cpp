// A client's bit rate past every cap, through the real program streaming a desktop of changing text
// from a private Xvfb to the testkit's client: a host with no cap set holds an ask of 10 Gb/s at the
// setting's own ceiling, the frame bound holds the encoder further, and every frame, key frames
// included, arrives whole in at most four blocks.
//
// The test process runs in a network namespace of its own: the host binds its fixed ports there.
#include "client-host/tests/streaming_program_fixture.h"
#include "testkit/desktop/text_desk.h"

namespace larkspool {
namespace {

using namespace display_desk;

// The client's 1,024-byte packets at the opening 20 % repair: 4 blocks of 209 datagrams of 1,008
// bytes, less the longest frame prefix.
constexpr std::size_t four_blocks = 842'668;

struct CeilingOnX : StreamingProgram {};

// 10 Gb/s asked of a host whose config.ini sets no cap, at 1080p15 with 1,024-byte packets: the
// stream gets 500 Mb/s, the setting's ceiling (the encoder took about 8 Gb/s before, a rate neither
// it nor the packets can keep), and the encoder the rate whose picture fits four blocks. The log
// says what was asked and what is used. Frames keep coming, and key frames the client asks for
// (the largest a busy desktop makes) arrive whole too. The text changes five times a second and the
// stream runs at 15 fps: changed pictures and key frames come near the bound while the test client, on
// a machine with every core taken, still has room for every datagram.
TEST_F(CeilingOnX, ATenGigabitAskStreamsAtTheHeldRateInFramesOfFourBlocksAtMost) {
  auto xvfb = tk::PrivateXvfb::start({{1920, 1080}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  const std::string display = (*xvfb)->display();
  use_x_server(std::move(*xvfb));
  auto desk = tk::TextDesk::start(display, std::chrono::milliseconds(200));
  ASSERT_TRUE(desk) << desk.error().detail;

  pid_t program_pid = spawn(program(), {"--tray"}, -1);
  ASSERT_TRUE(wait_log(0, "host de streaming: escuchando en")) << read_file(log_file());
  auto client = paired_client();
  ASSERT_TRUE(client.has_value()) << read_file(log_file());
  tk::AnnounceParams announce;
  announce.width = 1920;
  announce.height = 1080;
  announce.fps = 15;
  announce.packet_size = 1024;
  announce.bitrate_kbps = 10'000'000;
  const auto from = read_file(log_file()).size();
  auto stream = start_stream(*client, "mode=1920x1080x15&sops=1&localAudioPlayMode=1", announce, from);
  ASSERT_TRUE(stream.has_value());

  // 500 Mb/s less the repair share, the sound and the margin would give the encoder 399,308 kb/s;
  // four blocks' picture (planned within 80 %: 5,393 kbit) at 15 fps holds it at 80,895.
  EXPECT_TRUE(wait_log(from,
                       "tasa: el cliente pidió 10000000 kb/s y este PC no tiene tope puesto; se aplica el máximo del "
                       "ajuste, 500000 kb/s"))
      << log_since(from);
  EXPECT_TRUE(wait_log(from, "pedidos 500000 kb/s (al codificador 80895)")) << log_since(from);
  EXPECT_TRUE(
      wait_log(from,
               "tasa: el cliente pidió 500000 kb/s; para que cada fotograma quepa en cuatro bloques (842668 B), "
               "el codificador va a 80895 kb/s a 15 fps en vez de 399308"))
      << log_since(from);

  // Sixty frames, then three key frames the client asks for, each asked once the one before has
  // come (a slow build on a busy machine answers a few frames later, never not at all). The client's
  // control peer is the test's own from here: it answers the host while it waits. The receiver's
  // frames are copied only at the end: a copy holds its lock, and a receiver held for long at this
  // rate loses datagrams.
  ASSERT_TRUE(stream->video->wait_frames(60, tk::wait_guard)) << log_since(from);
  stream->serving.request_stop();
  stream->serving.join();
  auto& peer = *stream->peer;
  peer.use_key({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15});
  for (int asked = 0; asked < 3; ++asked) {
    const std::size_t before = stream->video->key_frames();
    ASSERT_TRUE(peer.send_message(tk::key_frame_request()).has_value());
    ASSERT_TRUE(tk::eventually([&] {
      peer.serve_for(std::chrono::milliseconds(20));
      return stream->video->key_frames() > before;
    })) << log_since(from);
  }

  const auto frames = stream->video->arrivals();
  EXPECT_EQ(stream->video->corrupt_frames(), std::vector<std::string>{});
  EXPECT_EQ(stream->video->lost_frames(), 0u);
  std::uint32_t largest_blocks = 0;
  std::size_t largest_bytes = 0, largest_key = 0, key_frames = 0;
  for (const auto& f : frames) {
    EXPECT_LE(f.blocks, 4u) << f.index;
    EXPECT_LE(f.data.size(), four_blocks) << f.index;
    largest_blocks = std::max(largest_blocks, f.blocks);
    largest_bytes = std::max(largest_bytes, f.data.size());
    if (f.type != 2) continue;
    largest_key = std::max(largest_key, f.data.size());
    ++key_frames;
  }
  // The opening one and the three asked for at least.
  EXPECT_GE(key_frames, 4u);
  std::printf("%zu frames, %zu key frames; largest %zu bytes (key frame %zu) in %u blocks, bound %zu bytes\n",
              frames.size(), key_frames, largest_bytes, largest_key, largest_blocks, four_blocks);

  // The client answers again on its own thread while the host lets it go.
  stream->serving = std::jthread([&peer](std::stop_token stop) {
    while (!stop.stop_requested()) peer.serve_for(std::chrono::milliseconds(20));
  });
  auto cancelled = client->https_get(https_port, fmt::format("/cancel?uniqueid={}", client_id));
  ASSERT_TRUE(cancelled);
  stream->serving.request_stop();
  stream.reset();
  desk->reset();
  ASSERT_EQ(::kill(program_pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(program_pid), 0) << read_file(log_file());
}

}  // namespace
}  // namespace larkspool
