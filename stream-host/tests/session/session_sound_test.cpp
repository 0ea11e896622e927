// The session's sound on loopback: the PC's sound moved to the stream and back on a private
// PulseAudio, and the audio payloads sealed or plain as the client's feature bit says.
#include "stream-host/tests/session/session_runtime_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace session_rig;

TEST(SessionRuntime, TheTeardownPutsThePcSoundBack) {
  auto pulse = tk::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE((*pulse)->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  auto default_sink = [&] { return (*pulse)->pactl({"get-default-sink"}).value_or(""); };
  testing::TempFolder host_folder;
  auto witness = default_output_witness(host_folder.path());

  SessionRuntimeOptions options{.log = core::program_log()};
  FakeVideo video;
  options.services.media.video = video.body();
  options.services.route_sound = pc_sound_router((*pulse)->sound_server(), witness);
  options.services.media.audio = audio_capture_on((*pulse)->sound_server());
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  host.negotiate();
  auto sound = host.wait_event<stream_contract::HostEvent::HostAudio>();
  ASSERT_TRUE(sound.has_value());
  EXPECT_EQ(sound->sound, stream_contract::PcSound::Muted);
  EXPECT_EQ(default_sink(), "steam\n");
  EXPECT_EQ(stream_audio::read_audio_witness(witness), (std::pair<std::string, std::string>{"steam", "speakers"}));

  host.cancel();
  ASSERT_TRUE(host.wait_ended());
  EXPECT_EQ(default_sink(), "speakers\n");
  EXPECT_FALSE(std::filesystem::exists(witness));
}

// A launch over a live session whose sound went to the host's own sink (the PC's only output is an
// ordinary s16le sink): the sink stays the default output throughout, is not made again, and the
// new session's end puts the speakers back. With "Mute the PC" off no session moves the output.
TEST(SessionRuntime, ALaunchOverALiveSessionKeepsTheHostsOwnSink) {
  auto pulse = tk::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  const std::string own(platform::stream_sink_name);
  auto default_sink = [&] { return (*pulse)->pactl({"get-default-sink"}).value_or(""); };
  auto modules = [&] { return (*pulse)->pactl({"list", "short", "modules"}).value_or(""); };
  testing::TempFolder host_folder;
  auto witness = default_output_witness(host_folder.path());

  for (bool mute_the_pc : {true, false}) {
    SCOPED_TRACE(mute_the_pc ? "Mute the PC on" : "Mute the PC off");
    SessionRuntimeOptions options{.log = core::program_log()};
    FakeVideo video;
    options.services.media.video = video.body();
    options.services.route_sound = pc_sound_router((*pulse)->sound_server(), witness);
    options.services.media.audio = audio_capture_on((*pulse)->sound_server());
    HostConfig config;
    config.audio_virtual_sink = mute_the_pc;
    RuntimeOnLoopback host(std::move(options), std::move(config));
    auto watch = (*pulse)->watch_default();
    ASSERT_TRUE(watch) << watch.error().detail;
    host.launch();
    ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
    host.negotiate();
    auto sound = host.wait_event<stream_contract::HostEvent::HostAudio>();
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(sound->sound, mute_the_pc ? stream_contract::PcSound::Muted : stream_contract::PcSound::Playing);
    EXPECT_EQ(default_sink(), (mute_the_pc ? own : std::string("speakers")) + "\n");
    auto loaded = modules();

    host.launch();
    auto ended = host.wait_ended();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->reason, stream_contract::EndReason::Replaced);
    ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
    host.negotiate();
    sound = host.wait_event<stream_contract::HostEvent::HostAudio>();
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(sound->sound, mute_the_pc ? stream_contract::PcSound::Muted : stream_contract::PcSound::Playing);
    EXPECT_EQ(modules(), loaded);  // the sink was neither unloaded nor made again
    if (mute_the_pc) {
      EXPECT_EQ(stream_audio::read_audio_witness(witness), (std::pair<std::string, std::string>{own, "speakers"}));
      EXPECT_TRUE(
          host.wait_log("audio: el sink virtual «Larkspool: sonido del PC hacia el cliente de streaming» "
                        "venía puesto de una sesión anterior"));
    }

    host.cancel();
    ASSERT_TRUE(host.wait_ended());
    EXPECT_EQ(default_sink(), "speakers\n");
    EXPECT_EQ((*pulse)->pactl({"list", "short", "sinks"}).value_or("").find(own), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(witness));
    // The speakers only before the first stream and after the last one.
    auto seen = (*watch)->seen();
    EXPECT_EQ(seen.defaults, mute_the_pc ? (std::vector<std::string>{"speakers", own, "speakers"})
                                         : (std::vector<std::string>{"speakers"}));
    if (!mute_the_pc) {
      EXPECT_EQ(seen.changes, 0);
    }
  }
}

struct SessionAudioCase {
  std::uint32_t channels;
  bool encrypted;
};

class SessionAudio : public ::testing::TestWithParam<SessionAudioCase> {};

// A client whose ANNOUNCE sets feature bit 0x20 gets every audio payload sealed under the launch's
// key and key id; it opens and decodes each one to the tones the PC plays, one per channel, at
// one packet per 5 ms of sound. Without the bit the same stream goes out plain, as before.
TEST_P(SessionAudio, TheClientsFeatureBitDecidesWhetherThePayloadsAreSealed) {
  const auto [channels, encrypted] = GetParam();
  auto pulse = tk::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces", channels}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  const std::vector<double> tones = channels == 2 ? std::vector<double>{440, 660}
                                                  : std::vector<double>{300, 400, 500, 600, 700, 800};
  testing::TempFolder folder;
  auto file = folder.path() / "tones.wav";
  std::vector<std::string> sox = {"sox", "-n", "-r",          "48000", "-c", std::to_string(channels),
                                  "-b",  "16", file.string(), "synth", "30"};
  for (double hz : tones) sox.insert(sox.end(), {"sine", std::to_string(static_cast<int>(hz))});
  sox.insert(sox.end(), {"vol", "0.4"});
  auto made = (*pulse)->run(sox);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().detail);
  auto player = std::async(std::launch::async, [&] {
    (void)(*pulse)->run({"paplay", "--device=speakers", file.string()}, std::chrono::seconds(60));
  });

  SessionRuntimeOptions options{.log = core::program_log()};
  FakeVideo video;
  options.services.media.video = video.body();
  options.services.media.audio = audio_capture_on((*pulse)->sound_server());
  RuntimeOnLoopback host(std::move(options));
  constexpr std::uint32_t key_id = 0xFFFFFF80;  // key id + sequence wraps after 128 packets
  host.launch(std::nullopt, "127.0.0.1", key_id);
  tk::AnnounceParams params;
  params.audio_channels = channels;
  params.channel_mask = channels == 2 ? 0x3 : 0x3F;
  params.feature_flags = encrypted ? 0x27 : 0x07;
  auto negotiated = host.negotiate(params);
  std::optional<tk::AudioDecryption> decryption;
  if (encrypted) decryption = tk::AudioDecryption{session_key, key_id};
  auto receiver = tk::AudioReceiver::open(channels, decryption);
  ASSERT_TRUE(receiver) << receiver.error().detail;
  ASSERT_TRUE((*receiver)->ping(host.ports().audio, negotiated.audio_ping));
  auto target = host.wait_event<stream_contract::HostEvent::AudioTarget>();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->address.port(), (*receiver)->port());
  auto capturing = fmt::format("sonido: se captura «Altavoces (la de por omisión)» · {} canal(es) · trama 5 ms{}",
                               channels, encrypted ? " · cifrado (lo pidió el aparato)" : "");
  EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::Log>(
      [&](const stream_contract::HostEvent::Log& l) { return l.text == capturing; }));

  // Each channel's tone, clean over 100 ms somewhere past the wrap of the IV word. A loaded
  // machine may drop samples of the capture, which breaks a tone's phase where it happens, so the
  // sound is read until every channel has had a whole window; a wrong key or IV never gives one.
  constexpr std::size_t window = 4800, wrap_packet = 128, packet_frames = 240;
  tk::ReceivedAudio got;
  std::vector<double> best(channels, 0);
  std::size_t next = 0;
  bool clean = testkit::eventually(
      [&] {
        got = (*receiver)->snapshot();
        if (got.sequences.empty()) return false;
        std::size_t loud = 0;
        while (loud < got.pcm.size() && std::abs(got.pcm[loud]) < 300) ++loud;
        std::size_t first = got.sequences.front();
        std::size_t past_wrap = first < wrap_packet ? (wrap_packet - first) * packet_frames : 0;
        next = std::max({next, loud / channels + window, past_wrap});
        for (; next + window <= got.pcm.size() / channels; next += window / 2)
          for (std::uint32_t c = 0; c < channels; ++c)
            best[c] = std::max(best[c], tk::tone_share(got.pcm, channels, c, next, window, tones[c]));
        return std::ranges::all_of(best, [](double b) { return b > 0.8; });
      },
      std::chrono::seconds(60));
  for (std::uint32_t c = 0; c < channels; ++c) EXPECT_GT(best[c], 0.8) << "channel " << c;
  ASSERT_TRUE(clean);
  EXPECT_EQ(got.unopened, 0u);
  EXPECT_EQ(got.decode_failures, 0u);
  EXPECT_GT(got.parity_datagrams, 0u);
  // Every packet is 5 ms of sound, numbered without gaps.
  EXPECT_EQ(got.pcm.size(), got.data_datagrams * packet_frames * channels);
  for (std::size_t i = 1; i < got.sequences.size(); ++i) {
    ASSERT_EQ(static_cast<std::uint16_t>(got.sequences[i - 1] + 1), got.sequences[i]) << i;
    ASSERT_EQ(got.timestamps[i - 1] + 5, got.timestamps[i]) << i;
  }

  host.cancel();
  EXPECT_TRUE(host.wait_ended());
  (*pulse)->kill();
}

INSTANTIATE_TEST_SUITE_P(StereoAndSurround, SessionAudio,
                         ::testing::Values(SessionAudioCase{2, true}, SessionAudioCase{2, false},
                                           SessionAudioCase{6, true}, SessionAudioCase{6, false}),
                         [](const ::testing::TestParamInfo<SessionAudioCase>& info) {
                           return fmt::format("{}Channels{}", info.param.channels,
                                              info.param.encrypted ? "Sealed" : "Plain");
                         });

}  // namespace
}  // namespace larkspool::stream_host
