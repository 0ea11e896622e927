// Sound end to end, as the program runs the host on a private PulseAudio. Sealed sound: a GameStream
// test client pairs, launches with the key id printed as a signed number (half of all real launches
// carry a minus sign), asks for encrypted audio, and opens and decodes every packet to the tones
// the PC plays, in stereo and in 7.1. The host's own sink: on a PC whose only output is PulseAudio's
// usual s16le sink, a session that silences the PC or wants 7.1 hears what PC programs play, at its
// level, while the PC's output stays silent, and the sink goes with the session.
#include "client-vh/tests/runtime/stream_session_fixture.h"

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "platform/audio/audio.h"
#include "testkit/desktop/private_pulse.h"
#include "testkit/gamestream/audio_receiver.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

// A tone a channel, 330 + 110·i Hz, each whole cycles in a 100 ms window. Tones that repeat with
// the stream's 5 ms Opus frame, as 300 + 100·i Hz did (400 Hz is two cycles a frame), have the
// codec's error repeat too, as sidebands 200 Hz away whose strength depends on where the frame grid
// falls on the tone, that is on when the capture began: at 96 kbit/s a fifth of all starts lost
// more than a fifth of a channel's energy to them. Through the host's encoder settings these keep
// over 0.9 of it at their tone wherever the grid falls.
std::vector<double> channel_tones(std::uint32_t channels) {
  std::vector<double> tones;
  for (std::uint32_t i = 0; i < channels; ++i) tones.push_back(330 + 110 * i);
  return tones;
}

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
  sessions_.sound_server = (*pulse)->sound_server();
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces", c.channels}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  const std::vector<double> tones = channel_tones(c.channels);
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

  // Two seconds of sound after the first 100 ms of it, so a busy machine's gaps leave whole
  // windows between them; the control peer keeps the session awake.
  tk::ReceivedAudio got;
  std::size_t from = 0;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        peer->serve_for(10ms);
        got = (*receiver)->snapshot();
        std::size_t loud = 0;
        while (loud < got.pcm.size() && std::abs(got.pcm[loud]) < 300) ++loud;
        from = loud / c.channels + 4800;
        return from + 20 * 4800 <= got.pcm.size() / c.channels && got.data_datagrams > 300;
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

struct OwnSinkCase {
  const char* name;
  std::uint32_t channels;
  std::uint32_t channel_mask;
  int local_audio_play_mode;  // 0: silence the PC; 1: keep it, which 7.1 on a stereo PC cannot
};

void PrintTo(const OwnSinkCase& c, std::ostream* os) { *os << c.name; }

class OwnSinkSoundE2e : public StreamSessionE2e, public ::testing::WithParamInterface<OwnSinkCase> {};

// The amplitude of the `hz` tone in one channel, from one DFT bin over whole cycles.
double tone_amplitude(const std::vector<std::int16_t>& pcm, std::uint32_t channels, std::uint32_t channel,
                      std::size_t from, std::size_t frames, double hz) {
  double re = 0, im = 0;
  for (std::size_t t = 0; t < frames; ++t) {
    double phase = 2 * std::numbers::pi * hz * static_cast<double>(t) / 48000;
    re += pcm[(from + t) * channels + channel] * std::cos(phase);
    im -= pcm[(from + t) * channels + channel] * std::sin(phase);
  }
  return 2 * std::sqrt(re * re + im * im) / static_cast<double>(frames);
}

TEST_P(OwnSinkSoundE2e, TheClientHearsThePcOnTheHostsOwnSinkAndThePcDoesNot) {
  const auto& c = GetParam();
  auto pulse = tk::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  sessions_.sound_server = (*pulse)->sound_server();
  // PulseAudio's usual output: 16-bit stereo, and no virtual sink of any kind.
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  auto default_sink = [&] { return (*pulse)->pactl({"get-default-sink"}).value_or(""); };
  auto sinks = [&] { return (*pulse)->pactl({"list", "short", "sinks"}).value_or(""); };
  const std::string own(platform::stream_sink_name);

  const std::vector<double> tones = channel_tones(c.channels);
  constexpr double level = 0.4;
  auto file = home_ / "tones.wav";
  std::vector<std::string> sox = {"sox", "-n", "-r",          "48000", "-c", std::to_string(c.channels),
                                  "-b",  "16", file.string(), "synth", "60"};
  for (double hz : tones) sox.insert(sox.end(), {"sine", std::to_string(static_cast<int>(hz))});
  sox.insert(sox.end(), {"vol", std::to_string(level)});
  auto made = (*pulse)->run(sox);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().detail);

  run_task();
  wait_status(has(fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port)));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto rtsp_port = *options_.start.rtsp_port;
  auto launched = https(
      *client, fmt::format("/launch?uniqueid={}&rikey={}&rikeyid=1&appid=1&mode=1280x720x60"
                           "&localAudioPlayMode={}&surroundAudioInfo={}",
                           client_id, rikey_hex, c.local_audio_play_mode, (c.channel_mask << 16) | c.channels));
  ASSERT_EQ(tk::xml_element(launched.body, "gamesession"), "1") << launched.body;
  auto url = fmt::format("rtsp://127.0.0.1:{}", rtsp_port);
  auto negotiated = setup_streams(rtsp_port, 1);
  tk::AnnounceParams params;
  params.audio_channels = c.channels;
  params.channel_mask = c.channel_mask;
  auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", url, 4, {}, tk::announce_body(params));
  ASSERT_TRUE(announce.has_value());
  ASSERT_EQ(announce->status, 200) << announce->body;
  auto play = tk::rtsp_request(rtsp_port, "PLAY", url, 5);
  ASSERT_TRUE(play.has_value());
  EXPECT_EQ(play->status, 200);
  auto peer = tk::ControlPeer::connect(negotiated.control_port, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  peer->use_key(rikey);

  // The session made its sink and the PC's sound goes there.
  ASSERT_TRUE(testkit::eventually(
      [&] {
        peer->serve_for(10ms);
        return default_sink() == own + "\n";
      },
      std::chrono::seconds(60)))
      << log_text();
  EXPECT_TRUE(wait_log(fmt::format("«{}» ({} canales)", platform::stream_sink_description, c.channels))) << log_text();
  auto receiver = tk::AudioReceiver::open(c.channels);
  ASSERT_TRUE(receiver) << receiver.error().detail;
  ASSERT_TRUE((*receiver)->ping(negotiated.audio_port, negotiated.audio_ping));
  auto pc_output = platform::open_loopback((*pulse)->sound_server(), "speakers", 2);
  ASSERT_TRUE(pc_output);
  // A program on the PC plays to the default output, in the layout it was made in.
  const char* map = c.channels == 8
                        ? "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right"
                        : "front-left,front-right";
  auto player = std::async(std::launch::async, [&] {
    (void)(*pulse)->run({"paplay", std::string("--channel-map=") + map, file.string()}, std::chrono::seconds(90));
  });

  // Two seconds of sound after the first 100 ms of it, so a busy machine's gaps leave whole
  // windows between them; the control peer keeps the session awake.
  tk::ReceivedAudio got;
  std::vector<float> on_pc;
  std::size_t from = 0;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        peer->serve_for(10ms);
        (void)(*pc_output)->read_available(on_pc);
        got = (*receiver)->snapshot();
        std::size_t loud = 0;
        while (loud < got.pcm.size() && std::abs(got.pcm[loud]) < 300) ++loud;
        from = loud / c.channels + 4800;
        return from + 20 * 4800 <= got.pcm.size() / c.channels && on_pc.size() >= 2 * 48000;
      },
      std::chrono::seconds(60)))
      << log_text();
  EXPECT_EQ(got.decode_failures, 0u);
  // Each channel carries its own tone at the level it was played.
  for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
    SCOPED_TRACE(fmt::format("channel {}", ch));
    double share = 0, amplitude = 0;
    for (std::size_t at = from; at + 4800 <= got.pcm.size() / c.channels; at += 2400) {
      double here = tk::tone_share(got.pcm, c.channels, ch, at, 4800, tones[ch]);
      if (here > share) {
        share = here;
        amplitude = tone_amplitude(got.pcm, c.channels, ch, at, 4800, tones[ch]);
      }
    }
    EXPECT_GT(share, 0.8);
    EXPECT_NEAR(amplitude / 32768, level, level * 0.1);
  }
  // Not a sample of it on the PC's own output.
  float loudest = 0;
  for (float sample : on_pc) loudest = std::max(loudest, std::abs(sample));
  EXPECT_EQ(loudest, 0.0f);

  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  EXPECT_TRUE(session_ended());
  // The session's end took the sink away and gave the PC its output back.
  EXPECT_TRUE(testkit::eventually([&] {
    return sinks().find(own) == std::string::npos &&
           !fs::exists(sh::default_output_witness(sh::host_state_dir(context_.places.data)));
  })) << sinks();
  EXPECT_EQ(default_sink(), "speakers\n");
  peer->disconnect();
  (*pulse)->kill();
}

INSTANTIATE_TEST_SUITE_P(Layouts, OwnSinkSoundE2e,
                         ::testing::Values(OwnSinkCase{"StereoSilencingThePc", 2, 0x3, 0},
                                           OwnSinkCase{"SurroundOnAStereoPc", 8, 0x63F, 1}),
                         [](const ::testing::TestParamInfo<OwnSinkCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
