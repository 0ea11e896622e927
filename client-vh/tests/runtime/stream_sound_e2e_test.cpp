// Sealed sound end to end, as the program runs the host on a private PulseAudio: a GameStream test
// client pairs, launches with the key id printed as a signed number (half of all real launches
// carry a minus sign), asks for encrypted audio, and opens and decodes every packet to the tones
// the PC plays, in stereo and in 7.1.
#include "client-vh/tests/runtime/stream_session_fixture.h"

#include <cmath>
#include <cstdlib>

#include "testkit/desktop/private_pulse.h"
#include "testkit/gamestream/audio_receiver.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

struct SealedSoundCase {
  const char* name;
  std::uint32_t channels;
  std::uint32_t channel_mask;
  const char* rikeyid;   // as the client writes it into the launch
  std::uint32_t key_id;  // the same 32 bits
};

void PrintTo(const SealedSoundCase& c, std::ostream* os) { *os << c.name; }

class SealedSoundE2e : public StreamSessionE2e, public ::testing::WithParamInterface<SealedSoundCase> {};

TEST_P(SealedSoundE2e, ANegativeKeyIdOpensEveryPacketToTheTonesThePcPlays) {
  const auto& c = GetParam();
  auto pulse = tk::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces", c.channels}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  std::vector<double> tones;
  for (std::uint32_t i = 0; i < c.channels; ++i) tones.push_back(300 + 100 * i);
  auto file = home_ / "tones.wav";
  std::vector<std::string> sox = {"sox", "-n", "-r",          "48000", "-c", std::to_string(c.channels),
                                  "-b",  "16", file.string(), "synth", "60"};
  for (double hz : tones) sox.insert(sox.end(), {"sine", std::to_string(static_cast<int>(hz))});
  sox.insert(sox.end(), {"vol", "0.4"});
  auto made = (*pulse)->run(sox);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().detail);
  auto player = std::async(std::launch::async, [&] {
    (void)(*pulse)->run({"paplay", "--device=speakers", file.string()}, std::chrono::seconds(90));
  });

  run_task();
  wait_status(has(fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port)));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto rtsp_port = *options_.start.rtsp_port;
  // The sound stays on the PC's own output, which is what the stream captures.
  auto launched = https(*client, fmt::format("/launch?uniqueid={}&rikey={}&rikeyid={}&appid=1&mode=1280x720x60"
                                             "&localAudioPlayMode=1&surroundAudioInfo={}",
                                             client_id, rikey_hex, c.rikeyid, (c.channel_mask << 16) | c.channels));
  ASSERT_EQ(tk::xml_element(launched.body, "gamesession"), "1") << launched.body;
  auto url = fmt::format("rtsp://127.0.0.1:{}", rtsp_port);
  auto negotiated = setup_streams(rtsp_port, 1);
  tk::AnnounceParams params;
  params.audio_channels = c.channels;
  params.channel_mask = c.channel_mask;
  params.feature_flags = 0x27;  // 0x20: sealed audio
  auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", url, 4, {}, tk::announce_body(params));
  ASSERT_TRUE(announce.has_value());
  ASSERT_EQ(announce->status, 200) << announce->body;
  auto play = tk::rtsp_request(rtsp_port, "PLAY", url, 5);
  ASSERT_TRUE(play.has_value());
  EXPECT_EQ(play->status, 200);
  auto peer = tk::ControlPeer::connect(negotiated.control_port, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  peer->use_key(rikey);

  auto receiver = tk::AudioReceiver::open(c.channels, tk::AudioDecryption{rikey, c.key_id});
  ASSERT_TRUE(receiver) << receiver.error().detail;
  ASSERT_TRUE((*receiver)->ping(negotiated.audio_port, negotiated.audio_ping));
  EXPECT_TRUE(wait_log(fmt::format("{} canal(es) · trama 5 ms · cifrado (lo pidió el aparato)", c.channels)))
      << log_text();

  // 400 ms of sound after the first 100 ms of it; the control peer keeps the session awake.
  tk::ReceivedAudio got;
  std::size_t from = 0;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        peer->serve_for(10ms);
        got = (*receiver)->snapshot();
        std::size_t loud = 0;
        while (loud < got.pcm.size() && std::abs(got.pcm[loud]) < 300) ++loud;
        from = loud / c.channels + 4800;
        return from + 4 * 4800 <= got.pcm.size() / c.channels && got.data_datagrams > 300;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(got.unopened, 0u);
  EXPECT_EQ(got.decode_failures, 0u);
  EXPECT_EQ(got.pcm.size(), got.data_datagrams * 240 * c.channels);
  // Each channel carries its own tone, not the noise a wrong IV makes of it.
  for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
    double best = 0;
    for (std::size_t at = from; at + 4800 <= got.pcm.size() / c.channels; at += 2400)
      best = std::max(best, tk::tone_share(got.pcm, c.channels, ch, at, 4800, tones[ch]));
    EXPECT_GT(best, 0.8) << "channel " << ch;
  }

  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  EXPECT_TRUE(session_ended());
  peer->disconnect();
  (*pulse)->kill();
}

INSTANTIATE_TEST_SUITE_P(KeyIds, SealedSoundE2e,
                         ::testing::Values(SealedSoundCase{"StereoNegative", 2, 0x3, "-1234567890", 0xB669FD2Eu},
                                           SealedSoundCase{"SurroundNegativeWrapping", 8, 0x63F, "-100", 0xFFFFFF9Cu}),
                         [](const ::testing::TestParamInfo<SealedSoundCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
