// The audio operations on a private PulseAudio: endpoints and the default output, the loopback's
// volume compensation with a tone made by sox, the speaker test and the room test heard on the
// outputs' monitors.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <future>
#include <numbers>
#include <set>
#include <thread>

#include "stream-audio/audio_endpoints.h"
#include "stream-audio/default_output_restore.h"
#include "stream-audio/loopback_capture.h"
#include "stream-audio/render_output.h"
#include "stream-audio/stage/stage_output.h"
#include "testkit/desktop/private_pulse.h"
#include "testkit/eventually.h"

namespace larkspool::stream_audio {
namespace {

using Kind = AudioError::Kind;

class OnPulse : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testkit::PrivatePulse::start();
    ASSERT_TRUE(started) << started.error().detail;
    pulse_ = std::move(*started);
    server_ = pulse_->sound_server();
  }

  // Records the output's monitor until `done` holds, then returns the interleaved samples.
  std::vector<float> record_until(const std::string& sink, std::uint32_t channels,
                                  const std::function<bool(const std::vector<float>&)>& done) {
    auto stream = platform::open_loopback(server_, sink, channels);
    EXPECT_TRUE(stream);
    std::vector<float> heard;
    if (!stream) return heard;
    EXPECT_TRUE(testkit::eventually(
        [&] {
          if (!(*stream)->read_available(heard)) return true;
          return done(heard);
        },
        std::chrono::seconds(60)));
    return heard;
  }

  static double rms(const std::vector<float>& samples, std::uint32_t channels, std::uint32_t channel,
                    std::size_t from_frame) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t f = from_frame; f * channels + channel < samples.size(); ++f, ++n)
      sum += double{samples[f * channels + channel]} * samples[f * channels + channel];
    return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
  }

  std::unique_ptr<testkit::PrivatePulse> pulse_;
  platform::SoundServer server_;
};

TEST_F(OnPulse, EndpointsChannelsAndTheDefaultOutput) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces", 2}));
  ASSERT_TRUE(pulse_->add_null_sink({"theatre", "Cine en casa", 6}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  auto outputs = enumerate_audio_endpoints(server_, 0);
  ASSERT_TRUE(outputs);
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0], (AudioEndpoint{"speakers", "Altavoces", 2, true, true}));
  EXPECT_EQ((*outputs)[1], (AudioEndpoint{"theatre", "Cine en casa", 6, false, true}));
  EXPECT_EQ(audio_endpoints_for_ui(server_), *outputs);
  EXPECT_EQ(default_endpoint_channels(server_, std::nullopt), 2u);
  EXPECT_EQ(default_endpoint_channels(server_, "theatre"), 6u);
  EXPECT_EQ(default_endpoint_channels(server_, "nowhere"), 0u);

  ASSERT_TRUE(set_default_audio_endpoint(server_, "theatre"));
  EXPECT_EQ(pulse_->pactl({"get-default-sink"}).value_or(""), "theatre\n");
  EXPECT_EQ(default_endpoint_channels(server_, ""), 6u);

  // An output the service does not have: refused, and the default stays.
  auto set = set_default_audio_endpoint(server_, "nowhere");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind, Kind::Unavailable);
  EXPECT_EQ(pulse_->pactl({"get-default-sink"}).value_or(""), "theatre\n");

  pulse_->kill();
  EXPECT_TRUE(audio_endpoints_for_ui(server_).empty());
  EXPECT_EQ(default_endpoint_channels(server_, std::nullopt), 0u);
}

TEST_F(OnPulse, NoOutputsListsNothing) {
  auto outputs = enumerate_audio_endpoints(server_, 0);
  ASSERT_TRUE(outputs);
  EXPECT_TRUE(outputs->empty());
  EXPECT_EQ(default_endpoint_channels(server_, std::nullopt), 0u);
}

// A 1 kHz sine made by sox, played into a null sink at 46 %: the gain undoes the volume, so the
// captured level is the source's.
TEST_F(OnPulse, LoopbackCompensatesASoftwareVolume) {
  ASSERT_TRUE(pulse_->add_null_sink({"cable", "CABLE Input (VB-Audio Virtual Cable)"}));
  ASSERT_TRUE(pulse_->pactl({"set-sink-volume", "cable", "46%"}));
  auto tone = std::filesystem::temp_directory_path() / ("larkspool-tone-" + std::to_string(::getpid()) + ".wav");
  auto made = pulse_->run(
      {"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", tone.string(), "synth", "4", "sine", "1000", "vol", "0.5"});
  ASSERT_TRUE(made && made->exit_code == 0);

  auto capture = open_loopback_capture(server_, "cable", 2);
  ASSERT_TRUE(capture) << capture.error().display_text();
  EXPECT_NEAR(capture->gain, 10.27, 0.05);  // 46 % is −20.2 dB on the service's cubic curve

  auto player = std::async(std::launch::async, [&] {
    return pulse_->run({"paplay", "--device=cable", tone.string()});
  });
  std::vector<float> heard;
  std::size_t loud_from = 0;
  ASSERT_TRUE(testkit::eventually(
      [&] {
        if (!capture->stream->read_available(heard)) return true;
        if (loud_from == 0) {
          for (std::size_t i = 0; i < heard.size(); ++i)
            if (std::abs(heard[i]) > 0.01f) {
              loud_from = i / 2 + 4800;  // past the first moments
              break;
            }
        }
        return loud_from > 0 && heard.size() / 2 > loud_from + 48000;
      },
      std::chrono::seconds(60)));
  player.wait();
  std::filesystem::remove(tone);
  double level = rms(heard, 2, 0, loud_from) * capture->gain;
  double source = 0.5 / std::sqrt(2.0);
  EXPECT_NEAR(20 * std::log10(level / source), 0.0, 0.5);

  ASSERT_TRUE(pulse_->pactl({"set-sink-mute", "cable", "1"}));
  update_volume_compensation(*capture);
  EXPECT_EQ(capture->gain, 1.0f);
  ASSERT_TRUE(pulse_->pactl({"set-sink-mute", "cable", "0"}));
  capture->full_volume = true;
  update_volume_compensation(*capture);
  EXPECT_EQ(capture->gain, 1.0f);

  set_endpoint_volume(*capture, 0.35f);
  EXPECT_FALSE(capture->full_volume);
  EXPECT_NE(pulse_->pactl({"get-sink-volume", "cable"}).value_or("").find("35%"), std::string::npos);
}

// The service's clients that are this process's connections.
std::set<std::string> our_clients(const testkit::PrivatePulse& pulse) {
  std::set<std::string> ours;
  std::string listing = pulse.pactl({"list", "clients"}).value_or("");
  const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
  for (std::size_t at = listing.find("Client #"); at != std::string::npos;) {
    std::size_t next = listing.find("Client #", at + 1);
    std::string block = listing.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (block.find(pid) != std::string::npos) ours.insert(block.substr(8, block.find('\n') - 8));
    at = next;
  }
  return ours;
}

// The audio thread reads the output's volume four times a second, over one connection it keeps:
// the service sees the same connections of ours however many reads, each read still sees what
// another program just set, and a service that went away is reached again once it is back.
TEST_F(OnPulse, VolumeReadsKeepOneConnection) {
  ASSERT_TRUE(pulse_->add_null_sink({"cable", "Cable"}));
  ASSERT_TRUE(pulse_->pactl({"set-sink-volume", "cable", "46%"}));
  auto capture = open_loopback_capture(server_, "cable", 2);
  ASSERT_TRUE(capture) << capture.error().display_text();
  auto ours = our_clients(*pulse_);
  EXPECT_EQ(ours.size(), 2u) << "the capture's stream and its volume reads";
  for (int i = 0; i < 6; ++i) {
    const bool full = i % 2 == 1;
    ASSERT_TRUE(pulse_->pactl({"set-sink-volume", "cable", full ? "100%" : "46%"}));
    update_volume_compensation(*capture);
    EXPECT_NEAR(capture->gain, full ? 1.0 : 10.27, 0.05);
  }
  EXPECT_EQ(our_clients(*pulse_), ours);

  pulse_->kill();
  update_volume_compensation(*capture);
  EXPECT_EQ(capture->gain, 1.0f);  // nothing to read: no compensation
  // The service comes back where it was, empty.
  auto again = pulse_->start_again();
  ASSERT_TRUE(again) << again.error().detail;
  ASSERT_TRUE(pulse_->add_null_sink({"cable", "Cable"}));
  ASSERT_TRUE(pulse_->pactl({"set-sink-volume", "cable", "46%"}));
  update_volume_compensation(*capture);
  EXPECT_NEAR(capture->gain, 10.27, 0.05);
}

TEST_F(OnPulse, LoopbackRefusals) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Speakers"}));
  EXPECT_EQ(open_loopback_capture(server_, "speakers", 4).error().kind, Kind::UnsupportedFormat);
  EXPECT_EQ(open_loopback_capture(server_, "nowhere", 2).error().kind, Kind::Unavailable);
  auto fine = open_loopback_capture(server_, std::nullopt, 8);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->stream->channels(), 8u);
}

TEST(CompensationGain, Table) {
  struct Case {
    double db;
    bool muted;
    float want;
  };
  const Case cases[] = {{-6.0206, false, 2.0f}, {0, false, 1},    {3, false, 1},
                        {-20, true, 1},         {-20, false, 10}, {-60, false, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_NEAR(compensation_gain(c.db, c.muted), c.want, 0.001);
  }
}

// The share of the blocks' energy below `cut` Hz, each block Hann-windowed and their powers summed:
// the bins below the cut by a plain DFT, all of them by Parseval's sum.
double energy_below(const std::vector<std::vector<double>>& blocks, double cut) {
  double low = 0, all = 0;
  for (const auto& raw : blocks) {
    const std::size_t n = raw.size();
    std::vector<double> block(n);
    double energy = 0, dc = 0, nyquist = 0;
    for (std::size_t t = 0; t < n; ++t) {
      block[t] = raw[t] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(t) / double(n - 1)));
      energy += block[t] * block[t];
      dc += block[t];
      nyquist += t % 2 ? -block[t] : block[t];
    }
    // Bins 1 to n/2 - 1 of a real signal: half of every bin's power but the DC's and Nyquist's.
    all += (double(n) * energy - dc * dc - nyquist * nyquist) / 2;
    for (std::size_t k = 1; k < n / 2 && k * 48000.0 / double(n) < cut; ++k) {
      std::complex<double> sum = 0;
      for (std::size_t t = 0; t < n; ++t)
        sum += block[t] * std::polar(1.0, -2 * std::numbers::pi * double(k * t) / double(n));
      low += std::norm(sum);
    }
  }
  return all > 0 ? low / all : 0;
}

TEST_F(OnPulse, SpeakerTestPlaysOneSecondOnTheLfeOnly) {
  ASSERT_TRUE(pulse_->add_null_sink({"theatre", "Cine en casa", 6, "float32le", 48000}));
  auto monitor = platform::open_loopback(server_, "theatre", 6);
  ASSERT_TRUE(monitor);
  speaker_noise_render(server_, {"theatre", 3, 1000});
  // The test returned once everything played, so 200 ms more of the monitor holds it all. A busy
  // machine may stall the stream on the way, which leaves silence inside the noise, not after it.
  std::vector<float> heard;
  ASSERT_TRUE((*monitor)->read_available(heard));
  const std::size_t until = heard.size() / 6 + 9600;
  ASSERT_TRUE(testkit::eventually([&] { return !(*monitor)->read_available(heard) || heard.size() / 6 >= until; }));
  std::size_t played = 0;
  for (std::size_t f = 0; f < heard.size() / 6; ++f) played += heard[f * 6 + 3] != 0.0f ? 1 : 0;
  // One second is 48,000 frames. The null sink rewinds its first buffer when a stream joins, and
  // its monitor has already passed on that part as silence, so a few ms of the start go unheard.
  EXPECT_GE(played, 47000u);
  EXPECT_LE(played, 48000u);
  for (std::uint32_t ch : {0u, 1u, 2u, 4u, 5u}) EXPECT_EQ(rms(heard, 6, ch, 0), 0.0) << "channel " << ch;
  // What the LFE played, a stall's silence left out, and from it seven blocks of the full-level
  // middle (past the sixth that fades in). The band below 110 Hz holds a few bins only, so one
  // block's share there moved between 0.56 and 0.89 with where it started; seven summed give 0.68
  // for this noise (0.76 for the filters on endless pink noise), and a full-range band 0.08.
  std::vector<double> lfe;
  for (std::size_t f = 0; f < heard.size() / 6; ++f)
    if (heard[f * 6 + 3] != 0.0f) lfe.push_back(heard[f * 6 + 3]);
  constexpr std::size_t block_frames = 4096, blocks_taken = 7, faded_in = 8000;
  ASSERT_GE(lfe.size(), faded_in + blocks_taken * block_frames);
  std::vector<std::vector<double>> blocks;
  for (std::size_t b = 0; b < blocks_taken; ++b) {
    auto start = lfe.begin() + std::ptrdiff_t(faded_in + b * block_frames);
    blocks.emplace_back(start, start + std::ptrdiff_t(block_frames));
  }
  // Mostly below 110 Hz; the gentle slopes of the band's filters let the rest through above.
  EXPECT_GT(energy_below(blocks, 110), 0.6);
  EXPECT_GT(energy_below(blocks, 300), 0.85);
}

// A newer test takes the place of a playing one: told to stop, the playing test ends at its next
// buffer fill instead of playing its whole length.
TEST_F(OnPulse, SpeakerTestEndsEarlyWhenToldToStop) {
  ASSERT_TRUE(pulse_->add_null_sink({"stereo", "Stereo", 2, "float32le", 48000}));
  auto monitor = platform::open_loopback(server_, "stereo", 2);
  ASSERT_TRUE(monitor);
  std::atomic<bool> stop{false};
  auto playing = std::async(std::launch::async, [&] { speaker_noise_render(server_, {"stereo", 0, 4000, &stop}); });
  std::vector<float> heard;
  auto noise_frames = [&] {
    std::size_t n = 0;
    for (std::size_t f = 0; f < heard.size() / 2; ++f) n += heard[f * 2] != 0.0f ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(testkit::eventually([&] { return !(*monitor)->read_available(heard) || noise_frames() > 0; }));
  stop = true;
  ASSERT_TRUE(testkit::eventually_ready(playing));
  // Half a second more of the monitor holds whatever the stream still had queued.
  std::size_t until = heard.size() / 2 + 24000;
  ASSERT_TRUE(testkit::eventually([&] { return !(*monitor)->read_available(heard) || heard.size() / 2 >= until; }));
  EXPECT_GT(noise_frames(), 0u);
  EXPECT_LT(noise_frames(), 150000u) << "the whole test is 192,000 frames";
}

TEST_F(OnPulse, SpeakerTestPlaysNothingOffTheOutput) {
  ASSERT_TRUE(pulse_->add_null_sink({"stereo", "Stereo", 2, "float32le", 48000}));
  auto monitor = platform::open_loopback(server_, "stereo", 2);
  ASSERT_TRUE(monitor);
  speaker_noise_render(server_, {"stereo", 2, 300});
  // Nothing was played, so a full second of the monitor is silence.
  std::vector<float> heard;
  ASSERT_TRUE(testkit::eventually([&] { return !(*monitor)->read_available(heard) || heard.size() >= 48000 * 2; }));
  for (float s : heard) ASSERT_EQ(s, 0.0f);
}

// PulseAudio's own sinks run 16-bit samples: the test asks for float and the server converts, so
// the default output, whatever its format, plays it on the chosen channel only.
TEST_F(OnPulse, SpeakerTestIsHeardOnASixteenBitDefaultOutput) {
  ASSERT_TRUE(pulse_->add_null_sink({"old", "Old card", 6, "s16le", 48000}));
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "old"}));
  auto monitor = platform::open_loopback(server_, "old", 6);
  ASSERT_TRUE(monitor);
  speaker_noise_render(server_, {std::nullopt, 1, 300});
  // Played once it returned: 200 ms more of the monitor holds it all.
  std::vector<float> heard;
  ASSERT_TRUE((*monitor)->read_available(heard));
  const std::size_t until = heard.size() / 6 + 9600;
  ASSERT_TRUE(testkit::eventually([&] { return !(*monitor)->read_available(heard) || heard.size() / 6 >= until; }));
  std::size_t played = 0;
  for (std::size_t f = 0; f < heard.size() / 6; ++f) played += heard[f * 6 + 1] != 0.0f ? 1 : 0;
  EXPECT_GE(played, 13000u) << "300 ms is 14,400 frames";
  EXPECT_GT(rms(heard, 6, 1, 0), 0.01);
  for (std::uint32_t ch : {0u, 2u, 3u, 4u, 5u}) EXPECT_EQ(rms(heard, 6, ch, 0), 0.0) << "channel " << ch;
}

struct Scene {
  std::unique_ptr<std::thread> thread;
  std::shared_ptr<stream_audio::StageControl> shared = std::make_shared<stream_audio::StageControl>();
  ~Scene() {
    shared->stop = true;
    if (thread) thread->join();
  }
};

TEST_F(OnPulse, RoomTestPlacesTheSourceOnStereoAndSurround) {
  ASSERT_TRUE(pulse_->add_null_sink({"stereo", "Stereo", 2, "float32le", 48000}));
  ASSERT_TRUE(pulse_->add_null_sink({"theatre", "Cine en casa", 6, "float32le", 48000}));
  // PulseAudio's default sample format: the server converts what the test renders.
  ASSERT_TRUE(pulse_->add_null_sink({"plain", "Altavoces", 2, "s16le", 44100}));
  struct Case {
    const char* sink;
    std::uint32_t channels;
    std::uint32_t x, y;
    std::vector<double> want;  // levels relative to channel 0
  };
  const Case cases[] = {{"stereo", 2, 250, 500, {1.0, 0.5 / 0.8660254}},
                        {"theatre", 6, 200, 150, {1.0, 0, 0.176 / 0.982, 0, 0.070 / 0.982, 0}},
                        {"plain", 2, 250, 500, {1.0, 0.5 / 0.8660254}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sink);
    Scene scene;
    scene.shared->x = c.x;
    scene.shared->y = c.y;
    scene.shared->gain = 1000;
    StageStart start{c.sink, std::nullopt, 48000, false, false, scene.shared};
    scene.thread = std::make_unique<std::thread>([this, start] { run_stage_output(server_, start); });
    // Once the meters show the placement, a second of the monitor is measured.
    ASSERT_TRUE(testkit::eventually([&] { return scene.shared->meters[0].load() > 800; }));
    auto heard = record_until(c.sink, c.channels, [&](const auto& h) { return h.size() >= 48000 * c.channels; });
    double reference = rms(heard, c.channels, 0, 4800);
    ASSERT_GT(reference, 0.0);
    for (std::uint32_t k = 1; k < c.channels; ++k) {
      double ratio = rms(heard, c.channels, k, 4800) / reference;
      EXPECT_NEAR(ratio, c.want[k], c.want[k] * 0.02 + 1e-9) << "channel " << k;
    }
  }
}

TEST_F(OnPulse, RoomTestPausesAndStops) {
  ASSERT_TRUE(pulse_->add_null_sink({"stereo", "Stereo", 2, "float32le", 48000}));
  Scene scene;
  scene.shared->gain = 1000;
  StageStart start{"stereo", std::vector<float>(4800, 0.25f), 48000, true, false, scene.shared};
  scene.thread = std::make_unique<std::thread>([this, start] { run_stage_output(server_, start); });
  ASSERT_TRUE(testkit::eventually([&] { return scene.shared->meters[0].load() > 600; }));
  scene.shared->paused = true;
  ASSERT_TRUE(testkit::eventually([&] { return scene.shared->meters[0].load() == 0; }));
  scene.shared->paused = false;
  ASSERT_TRUE(testkit::eventually([&] { return scene.shared->meters[0].load() > 600; }));
  scene.shared->stop = true;
  ASSERT_TRUE(testkit::eventually([&] { return scene.shared->finished.load(); }));
  EXPECT_EQ(scene.shared->meters[0].load(), 0u);
}

TEST_F(OnPulse, RenderPcm16WritesWholeFramesThatFit) {
  ASSERT_TRUE(pulse_->add_virtual_cable("line1", "Line 1 (Virtual Audio Cable)"));
  auto output = open_render_output(server_, "line1", 2, 48000);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->buffer_frames, 4800u);
  std::vector<std::int16_t> seven = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(render_pcm16(*output, seven).value_or(99), 3u);
  EXPECT_EQ(render_pcm16(*output, {}).value_or(99), 0u);
  // Filling the buffer: a call then finds no room and writes nothing, without an error.
  std::vector<std::int16_t> lots(48000 * 2, 1000);
  auto first = render_pcm16(*output, lots);
  ASSERT_TRUE(first);
  EXPECT_LE(*first, 4800u);
  EXPECT_TRUE(testkit::eventually([&] {
    auto again = render_pcm16(*output, lots);
    return again && *again == 0;
  }));
}

}  // namespace
}  // namespace larkspool::stream_audio

namespace larkspool::stream_audio {
namespace {

TEST_F(OnPulse, StartPutsBackADefaultOutputThatASessionLeftOnItsSink) {
  ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
  auto witness = std::filesystem::path(std::getenv("LOCALAPPDATA")) / "audio-default.txt";
  std::filesystem::create_directories(witness.parent_path());

  // The sink is no longer the default: the file goes, the default stays.
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
  std::ofstream(witness) << "sink=steam\nprev=speakers\n";
  EXPECT_TRUE(restore_default_output_at_start(server_, witness).empty());
  EXPECT_FALSE(std::filesystem::exists(witness));
  EXPECT_EQ(pulse_->pactl({"get-default-sink"}).value_or(""), "speakers\n");

  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "steam"}));
  std::ofstream(witness) << "sink=steam\nprev=speakers\n";
  EXPECT_EQ(
      restore_default_output_at_start(server_, witness),
      std::vector<std::string>{
          "audio: se ha devuelto la salida por defecto a «Altavoces» (la sesión anterior no llegó a restaurarla)"});
  EXPECT_FALSE(std::filesystem::exists(witness));
  EXPECT_EQ(pulse_->pactl({"get-default-sink"}).value_or(""), "speakers\n");

  // No file: nothing is touched.
  ASSERT_TRUE(pulse_->pactl({"set-default-sink", "steam"}));
  EXPECT_TRUE(restore_default_output_at_start(server_, witness).empty());
  EXPECT_EQ(pulse_->pactl({"get-default-sink"}).value_or(""), "steam\n");
}

}  // namespace
}  // namespace larkspool::stream_audio
