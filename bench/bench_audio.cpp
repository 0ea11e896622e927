// Time per frame of the stream's audio path: one 5 ms capture block in memory through the audio
// thread's own stages (the framer's 16-bit conversion at the gain, the frame and its levels; the
// packer's test tone check, Opus, parity, sealing when asked) to the datagrams, against libopus alone on the same
// samples at the same settings. The `vs` cases alternate the three frame by frame, so a busy
// machine slows all of them alike and the ratio holds.
#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "stream-audio/framing/sample_framer.h"
#include "stream-host/session/audio/audio_packer.h"

namespace {

using namespace larkspool::stream_host;
using larkspool::stream_audio::AudioLevels;
using larkspool::stream_audio::AudioPlan;
using larkspool::stream_audio::plan_audio;
using larkspool::stream_audio::SampleFramer;
using Clock = std::chrono::steady_clock;

struct Layout {
  const char* name;
  std::uint32_t channels;
  bool high_quality;
};

// Stereo, 5.1 and 7.1 at both qualities the host offers.
constexpr Layout layouts[] = {
    {"stereo-96k", 2, false}, {"stereo-512k", 2, true}, {"5.1-288k", 6, false},
    {"5.1-1536k", 6, true},   {"7.1-384k", 8, false},   {"7.1-2048k", 8, true},
};

constexpr std::uint32_t frame_ms = 5;
constexpr std::size_t sound_frames = 200;  // one second of sound, played round and round

// Music-like sound: a chord per channel that moves, with some noise, between −0.6 and 0.6.
std::vector<float> make_sound(std::uint32_t channels) {
  const std::size_t per_frame = 48 * frame_ms;
  std::vector<float> sound(sound_frames * per_frame * channels);
  std::mt19937 random(3);
  std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
  for (std::size_t t = 0; t < sound_frames * per_frame; ++t) {
    const double seconds = static_cast<double>(t) / 48000;
    for (std::uint32_t ch = 0; ch < channels; ++ch) {
      const double base = 110.0 * (ch + 2) * (1 + 0.5 * std::sin(2 * std::numbers::pi * 0.7 * seconds));
      double v = 0.25 * std::sin(2 * std::numbers::pi * base * seconds) +
                 0.15 * std::sin(2 * std::numbers::pi * base * 1.5 * seconds) +
                 0.1 * std::sin(2 * std::numbers::pi * base * 2.01 * seconds);
      sound[t * channels + ch] = static_cast<float>(v) + noise(random);
    }
  }
  return sound;
}

// The same sound as the 16-bit samples the pipeline makes of it at gain 1, for libopus alone.
std::vector<std::int16_t> as_pcm(const std::vector<float>& sound) {
  std::vector<std::int16_t> pcm(sound.size());
  for (std::size_t i = 0; i < sound.size(); ++i)
    pcm[i] = static_cast<std::int16_t>(std::clamp(static_cast<double>(sound[i]) * 32767.0, -32768.0, 32767.0));
  return pcm;
}

AudioPlan plan_of(const Layout& layout) { return plan_audio(layout.channels, frame_ms, layout.high_quality); }

// libopus called directly, set up as the stream sets it up.
class BareOpus {
 public:
  explicit BareOpus(const AudioPlan& plan) : plan_(plan), packet_(4000) {
    int error = OPUS_OK;
    if (plan.channels <= 2) {
      single_ = opus_encoder_create(48000, int(plan.channels), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    } else {
      unsigned char mapping[8] = {0, 1, 2, 3, 4, 5, 6, 7};
      multi_ = opus_multistream_encoder_create(48000, int(plan.channels), plan.streams, plan.coupled, mapping,
                                               OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    }
    if (error != OPUS_OK) fail("opus create", error);
    const int codes[] = {ctl(OPUS_SET_BITRATE(opus_int32(plan.bitrate))),
                         ctl(OPUS_SET_VBR(0)),
                         ctl(OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND)),
                         ctl(OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)),
                         ctl(OPUS_SET_COMPLEXITY(10)),
                         ctl(OPUS_SET_INBAND_FEC(0)),
                         ctl(OPUS_SET_PACKET_LOSS_PERC(0))};
    for (int code : codes)
      if (code != OPUS_OK) fail("opus ctl", code);
  }
  BareOpus(const BareOpus&) = delete;
  BareOpus& operator=(const BareOpus&) = delete;
  ~BareOpus() {
    if (single_ != nullptr) opus_encoder_destroy(single_);
    if (multi_ != nullptr) opus_multistream_encoder_destroy(multi_);
  }

  // One frame of F samples; the packet, valid until the next call.
  std::span<const std::uint8_t> encode(const std::int16_t* pcm) {
    const int per_channel = int(48 * plan_.frame_ms);
    const int n = single_ != nullptr
                      ? opus_encode(single_, pcm, per_channel, packet_.data(), opus_int32(packet_.size()))
                      : opus_multistream_encode(multi_, pcm, per_channel, packet_.data(), opus_int32(packet_.size()));
    if (n < 0) fail("opus encode", n);
    return {packet_.data(), std::size_t(n)};
  }

 private:
  template <class... A>
  int ctl(int request, A... args) {
    return single_ != nullptr ? opus_encoder_ctl(single_, request, args...)
                              : opus_multistream_encoder_ctl(multi_, request, args...);
  }
  [[noreturn]] static void fail(const char* what, int code) {
    std::fprintf(stderr, "%s: %s\n", what, opus_strerror(code));
    std::exit(1);
  }
  AudioPlan plan_;
  OpusEncoder* single_ = nullptr;
  OpusMSEncoder* multi_ = nullptr;
  std::vector<std::uint8_t> packet_;
};

// The audio thread's stages for one stream, fed one capture block at a time.
class Ours {
 public:
  Ours(const AudioPlan& plan, bool sealed) : framer_(plan) {
    std::optional<AudioCipher> cipher;
    if (sealed) {
      auto created = AudioCipher::create(AudioKey{{7, 1, 8, 2, 8, 1, 8, 2, 8, 4, 5, 9, 0, 4, 5, 2}, 0x1234});
      if (!created) fail(created.error().detail);
      cipher = std::move(*created);
    }
    auto opened = AudioPacker::open(plan, std::move(cipher));
    if (!opened) fail(opened.error().display_text());
    packer_.emplace(std::move(*opened));
  }

  // What the thread does with one drained block, up to the sender; the datagrams of its frames.
  std::size_t block(std::span<const float> captured) {
    framer_.append(captured, 1.0f);
    (void)framer_.trim();
    std::size_t datagrams = 0;
    while (framer_.take_frame(levels_)) {
      auto packed = packer_->pack(framer_.frame(), shared_);
      if (!packed) fail(packed.error().error.display_text());
      datagrams += packed->size();
      last_ = *packed;
    }
    return datagrams;
  }
  std::span<const Datagram> last() const { return last_; }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    std::fprintf(stderr, "pipeline: %s\n", what.c_str());
    std::exit(1);
  }
  SampleFramer framer_;
  std::optional<AudioPacker> packer_;
  larkspool::stream_contract::AudioShared shared_;
  AudioLevels levels_;
  std::span<const Datagram> last_;
};

// A capture source: the sound's blocks in turn, as floats and as the matching 16-bit frame.
struct Sound {
  explicit Sound(const AudioPlan& plan)
      : f(plan.frame_samples), floats(make_sound(plan.channels)), pcm(as_pcm(floats)) {}
  std::size_t f;
  std::vector<float> floats;
  std::vector<std::int16_t> pcm;
  std::span<const float> block(std::size_t i) const { return {floats.data() + (i % sound_frames) * f, f}; }
  const std::int16_t* frame(std::size_t i) const { return pcm.data() + (i % sound_frames) * f; }
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, std::size_t(p * double(values.size())))];
}

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / double(values.size());
}

void report(benchmark::State& state, const std::vector<double>& times, const std::string& prefix) {
  state.counters[prefix + "us"] = mean(times);
  state.counters[prefix + "p50_us"] = percentile(times, 0.50);
  state.counters[prefix + "p99_us"] = percentile(times, 0.99);
}

void ours(benchmark::State& state, Layout layout, bool sealed) {
  const AudioPlan plan = plan_of(layout);
  Sound sound(plan);
  Ours path(plan, sealed);
  std::vector<double> times;
  std::size_t i = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(path.block(sound.block(i++)));
    times.push_back(micros(Clock::now() - start));
  }
  report(state, times, "frame_");
}

void bare(benchmark::State& state, Layout layout) {
  const AudioPlan plan = plan_of(layout);
  Sound sound(plan);
  BareOpus opus(plan);
  std::vector<double> times;
  std::size_t i = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(opus.encode(sound.frame(i++)).size());
    times.push_back(micros(Clock::now() - start));
  }
  report(state, times, "frame_");
}

// Ours plain, ours sealed and bare libopus frame by frame, the order turning each frame.
void side_by_side(benchmark::State& state, Layout layout) {
  const AudioPlan plan = plan_of(layout);
  Sound sound(plan);
  Ours plain(plan, false), sealed(plan, true);
  BareOpus opus(plan);
  std::vector<double> t_plain, t_sealed, t_bare;
  std::size_t i = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < 3; ++k) {
      auto start = Clock::now();
      switch ((i + k) % 3) {
        case 0:
          benchmark::DoNotOptimize(plain.block(sound.block(i)));
          t_plain.push_back(micros(Clock::now() - start));
          break;
        case 1:
          benchmark::DoNotOptimize(sealed.block(sound.block(i)));
          t_sealed.push_back(micros(Clock::now() - start));
          break;
        default:
          benchmark::DoNotOptimize(opus.encode(sound.frame(i)).size());
          t_bare.push_back(micros(Clock::now() - start));
      }
    }
    ++i;
  }
  report(state, t_plain, "ours_");
  report(state, t_sealed, "sealed_");
  report(state, t_bare, "bare_");
  const double bare_mean = mean(t_bare), bare_p50 = percentile(t_bare, 0.5);
  state.counters["ratio"] = bare_mean > 0 ? mean(t_plain) / bare_mean : 0;
  state.counters["sealed_ratio"] = bare_mean > 0 ? mean(t_sealed) / bare_mean : 0;
  state.counters["ratio_p50"] = bare_p50 > 0 ? percentile(t_plain, 0.5) / bare_p50 : 0;
  state.counters["sealed_ratio_p50"] = bare_p50 > 0 ? percentile(t_sealed, 0.5) / bare_p50 : 0;
}

// The pipeline's packets must be libopus's own before the times compare anything: the payloads
// of the plain stream's data datagrams, frame by frame, equal the bare encoder's packets.
bool same_packets(const Layout& layout) {
  const AudioPlan plan = plan_of(layout);
  Sound sound(plan);
  Ours path(plan, false);
  BareOpus opus(plan);
  for (std::size_t i = 0; i < sound_frames; ++i) {
    if (path.block(sound.block(i)) == 0) return false;
    auto packet = opus.encode(sound.frame(i));
    const Datagram& data = path.last().front();
    if (!std::equal(data.begin() + rtp_header_len, data.end(), packet.begin(), packet.end())) return false;
  }
  return true;
}

void register_all() {
  for (const Layout& layout : layouts) {
    if (!same_packets(layout)) {
      std::fprintf(stderr, "the pipeline's packets of %s differ from libopus's\n", layout.name);
      std::exit(1);
    }
    const std::string name = layout.name;
    benchmark::RegisterBenchmark(("audio/ours/" + name).c_str(), ours, layout, false)->UseRealTime();
    benchmark::RegisterBenchmark(("audio/ours-sealed/" + name).c_str(), ours, layout, true)->UseRealTime();
    benchmark::RegisterBenchmark(("audio/bare/" + name).c_str(), bare, layout)->UseRealTime();
    benchmark::RegisterBenchmark(("audio/vs/" + name).c_str(), side_by_side, layout)->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  register_all();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
