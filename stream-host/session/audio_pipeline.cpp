// The audio thread's frames, from captured block to datagrams.
#include "stream-host/session/audio_pipeline.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <numbers>

namespace larkspool::stream_host {

namespace sa = stream_audio;
using Kind = sa::AudioError::Kind;

// Takes captured float blocks to Opus datagrams. `plan_audio` fixes the sizes and bitrate that
// `open` and the buffers rely on. Samples enter the queue through `append`, `trim` bounds the
// backlog, and `take_frame` moves one frame's worth into the frame buffer, or `clear_frame`
// silences that buffer instead. `pack_frame` then adds the tone, encodes and wraps whatever the
// buffer holds, so one of those two has to run before it for each new frame.
AudioPlan plan_audio(std::uint32_t requested_channels, std::uint32_t frame_ms, bool high_quality) {
  AudioPlan plan;
  switch (requested_channels) {
    case 1:
      plan.channels = 1;
      break;
    case 6:
      plan.channels = 6;
      // A coupled stream carries two channels and the others one, so streams plus coupled must
      // equal the channels: 4 + 2 = 6 here, 5 + 3 = 8 below.
      plan.streams = 4;
      plan.coupled = 2;
      break;
    case 8:
      plan.channels = 8;
      plan.streams = 5;
      plan.coupled = 3;
      break;
    default:
      plan.channels = 2;
  }
  plan.frame_ms = (frame_ms == 5 || frame_ms == 10 || frame_ms == 20) ? frame_ms : 5;
  // Rounds up to whole pairs, with mono paid as a full one: 1 and 2 channels give 1, 6 gives 3, 8
  // gives 4. Six channels in high quality thus get 1,536,000 bit/s.
  std::uint32_t pairs = (std::max<std::uint32_t>(plan.channels, 2) + 1) / 2;
  plan.bitrate = pairs * (high_quality ? 512000u : 96000u);
  // Counts samples over all channels, not per channel: 5 ms of stereo is 48 * 5 * 2 = 480.
  plan.frame_samples = std::size_t{48} * plan.frame_ms * plan.channels;
  // 40 ms at 48 kHz, and a multiple of the channel count.
  plan.queue_cap = std::size_t{1920} * plan.channels;
  return plan;
}

void TestTone::apply(AudioShared& shared, std::span<std::int16_t> frame, std::uint32_t channels, std::uint32_t units) {
  shared.tone_request.with([&](ToneRequest& tone) {
    // A finished request frees its channel and rewinds the phase, so the next tone starts at a
    // zero crossing.
    if (tone.remaining == 0) {
      tone.channel_plus_one = 0;
      phase_ = 0;
      return;
    }
    if (tone.channel_plus_one < 1 || tone.channel_plus_one > channels) return;  // left pending
    double total = std::max<std::uint32_t>(tone.length, 1);
    double fade = std::max<std::uint32_t>(std::max<std::uint32_t>(tone.length, 1) / 10, 1);
    double done = total - tone.remaining;
    // The smallest of the three ratios wins: rising, falling, or the flat 1.0. At length 100 the
    // fade is 10, so 5 remaining gives half of 0.22.
    double amplitude = 0.22 * std::min({done / fade, tone.remaining / fade, 1.0});
    std::fill(frame.begin(), frame.end(), std::int16_t{0});
    std::size_t slot = tone.channel_plus_one - 1;
    for (std::size_t i = slot; i < frame.size(); i += channels) {
      frame[i] = static_cast<std::int16_t>(std::clamp(32767.0 * amplitude * std::sin(phase_), -32768.0, 32767.0));
      phase_ += 2 * std::numbers::pi * 660.0 / 48000.0;
      // Wrapping by a full turn leaves the sine unchanged and keeps the phase small, so it loses
      // no precision over a long tone.
      if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
    }
    // The count is unsigned, so a plain subtraction would wrap when less than one frame's units
    // remain.
    tone.remaining = tone.remaining > units ? tone.remaining - units : 0;
  });
}

namespace {

// One captured sample as 16 bits. A NaN (what a misbehaving player may put into a float sink)
// becomes silence rather than whatever the conversion of NaN gives.
std::int16_t to_pcm16(float sample, double gain) {
  const double v = static_cast<double>(sample) * gain * 32767.0;
  // Only NaN differs from itself. The clamp comes before the cast because converting an
  // out-of-range double is undefined: 0.75 at gain 2 is 49150.5 and becomes 32767.
  return v == v ? static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)) : std::int16_t{0};
}

// The block into 16-bit samples; two lanes of doubles at a time, with the scalar's arithmetic.
void convert_block(const float* in, std::size_t n, double gain, std::int16_t* out) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128d g = _mm_set1_pd(gain), scale = _mm_set1_pd(32767.0);
  const __m128d low = _mm_set1_pd(-32768.0), high = _mm_set1_pd(32767.0);
  auto two = [&](__m128 pair) {
    __m128d v = _mm_mul_pd(_mm_mul_pd(_mm_cvtps_pd(pair), g), scale);
    v = _mm_and_pd(v, _mm_cmpord_pd(v, v));  // NaN to 0
    // Truncates toward zero as the scalar cast does, leaving two integers in the low half of the
    // register.
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, low), high));
  };
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_loadu_ps(in + i), b = _mm_loadu_ps(in + i + 4);
    // `movehl` brings the upper two floats down for the second call, and the unpack joins both
    // results in sample order.
    const __m128i lo = _mm_unpacklo_epi64(two(a), two(_mm_movehl_ps(a, a)));
    const __m128i hi = _mm_unpacklo_epi64(two(b), two(_mm_movehl_ps(b, b)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(lo, hi));
  }
#endif
  // Finishes the last samples that fill no group of eight, or the whole block without SSE2.
  for (; i < n; ++i) out[i] = to_pcm16(in[i], gain);
}

// Adds a frame to the levels: the largest magnitude and the exact sum of squares.
void measure(const std::int16_t* samples, std::size_t n, AudioLevels& levels) {
  std::int32_t top = 0, bottom = 0;
  std::uint64_t sum = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // A pair of squares is at most 2^31, which an unsigned 32-bit lane holds; sums go to 64 bits.
  __m128i most = _mm_setzero_si128(), least = _mm_setzero_si128(), wide = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= n; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + i));
    most = _mm_max_epi16(most, v);
    least = _mm_min_epi16(least, v);
    const __m128i pairs = _mm_madd_epi16(v, v);
    // Widened with zeros, not the sign: two samples of -32768 give 2^31, which would read as
    // negative in a signed lane.
    wide = _mm_add_epi64(wide, _mm_add_epi64(_mm_unpacklo_epi32(pairs, zero), _mm_unpackhi_epi32(pairs, zero)));
  }
  alignas(16) std::int16_t m[8], l[8];
  alignas(16) std::uint64_t w[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(m), most);
  _mm_store_si128(reinterpret_cast<__m128i*>(l), least);
  _mm_store_si128(reinterpret_cast<__m128i*>(w), wide);
  for (int k = 0; k < 8; ++k) {
    top = std::max<std::int32_t>(top, m[k]);
    bottom = std::min<std::int32_t>(bottom, l[k]);
  }
  sum = w[0] + w[1];
#endif
  for (; i < n; ++i) {
    const std::int32_t s = samples[i];
    top = std::max(top, s);
    bottom = std::min(bottom, s);
    sum += static_cast<std::uint64_t>(s * s);
  }
  // Negated in 32 bits, where -32768 becomes 32768; 16 bits could not hold it.
  levels.peak = std::max({levels.peak, top, -bottom});
  // A frame's sum is an integer below 2^53: exact in a double, so the running sum stays exact.
  levels.sum += static_cast<double>(sum);
  levels.samples += n;
}

}  // namespace

// The single-stream encoder up to two channels, the multistream one above.
struct AudioPipeline::Codec {
  // `open` sets one of the two pointers, and `ctl` and `encode` choose by whether this one is
  // null, so neither may run before the encoder exists.
  OpusEncoder* single = nullptr;
  OpusMSEncoder* multi = nullptr;

  // Also covers a set-up that fails halfway, when `open` returns and drops its unique_ptr.
  ~Codec() {
    if (single != nullptr) opus_encoder_destroy(single);
    if (multi != nullptr) opus_multistream_encoder_destroy(multi);
  }
  template <class... A>
  int ctl(int request, A... args) {
    return single != nullptr ? opus_encoder_ctl(single, request, args...)
                             : opus_multistream_encoder_ctl(multi, request, args...);
  }
  // The packet's length, or the library's (negative) code.
  int encode(const std::int16_t* pcm, int per_channel, std::uint8_t* out, std::size_t limit) {
    return single != nullptr
               ? opus_encode(single, pcm, per_channel, out, static_cast<opus_int32>(limit))
               : opus_multistream_encode(multi, pcm, per_channel, out, static_cast<opus_int32>(limit));
  }
};

sa::AudioResult<AudioPipeline> AudioPipeline::open(const AudioPlan& plan, std::optional<AudioCipher> cipher) {
  auto codec = std::make_unique<Codec>();
  int error = OPUS_OK;
  if (plan.channels <= 2) {
    codec->single = opus_encoder_create(48000, static_cast<int>(plan.channels), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  } else {
    // Channels keep their order. Opus gives the first indices to the coupled streams, so with six
    // channels 0-1 and 2-3 are pairs while 4 and 5 stand alone.
    unsigned char mapping[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    codec->multi = opus_multistream_encoder_create(48000, static_cast<int>(plan.channels), plan.streams, plan.coupled,
                                                   mapping, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  }
  if (error != OPUS_OK) return platform::audio_fail(Kind::Encoder, error);
  // In this order, the bitrate first; the first refusal ends the set-up.
  const int codes[] = {codec->ctl(OPUS_SET_BITRATE(static_cast<opus_int32>(plan.bitrate))), codec->ctl(OPUS_SET_VBR(0)),
                       codec->ctl(OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND)), codec->ctl(OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)),
                       codec->ctl(OPUS_SET_COMPLEXITY(10)), codec->ctl(OPUS_SET_INBAND_FEC(0)),
                       codec->ctl(OPUS_SET_PACKET_LOSS_PERC(0))};
  // The braced list has already made every call, left to right; this loop reports the earliest
  // refusal.
  for (int code : codes)
    if (code != OPUS_OK) return platform::audio_fail(Kind::Encoder, code);
  return AudioPipeline(plan, std::move(codec), std::move(cipher));
}

AudioPipeline::AudioPipeline(const AudioPlan& plan, std::unique_ptr<Codec> codec, std::optional<AudioCipher> cipher)
    : plan_(plan),
      codec_(std::move(codec)),
      cipher_(std::move(cipher)),
      fec_(make_audio_fec(plan.frame_ms)),
      tone_units_(std::max<std::uint32_t>(plan.frame_ms / 5, 1)),
      frame_(plan.frame_samples),
      packet_(4000) {
  // A round brings at most the capped queue and what one drain delivers on top.
  queue_.reserve(2 * plan.queue_cap);
}

// Defaulted here, where Codec is complete, because unique_ptr needs the full type to destroy it.
AudioPipeline::AudioPipeline(AudioPipeline&&) noexcept = default;
AudioPipeline& AudioPipeline::operator=(AudioPipeline&&) noexcept = default;
AudioPipeline::~AudioPipeline() = default;

void AudioPipeline::append(std::span<const float> block, float gain) {
  // Consumed samples are erased only here, once per block; `trim` and `take_frame` just advance
  // `head_`, which avoids shifting the queue for every frame.
  if (head_ > 0) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  const std::size_t at = queue_.size();
  queue_.resize(at + block.size());
  convert_block(block.data(), block.size(), static_cast<double>(gain), queue_.data() + at);
}

std::size_t AudioPipeline::trim() {
  if (queued() <= plan_.queue_cap) return 0;
  const std::size_t thrown = queued() - plan_.queue_cap;
  // Skips the oldest samples, so the newest sound survives and delay stays bounded: in stereo the
  // cap is 3840, and 4000 queued throws 160.
  head_ += thrown;
  return thrown;
}

bool AudioPipeline::take_frame(AudioLevels& levels) {
  const std::size_t f = plan_.frame_samples;
  // A partial frame stays queued until later blocks complete it, and the frame buffer keeps its
  // old content.
  if (queued() < f) return false;
  std::copy_n(queue_.data() + head_, f, frame_.begin());
  head_ += f;
  // Measured before the tone goes in, so the levels describe captured sound only.
  measure(frame_.data(), f, levels);
  return true;
}

// Leaves the queue and the levels alone, so filler silence does not lower the reported mean.
void AudioPipeline::clear_frame() { std::fill(frame_.begin(), frame_.end(), std::int16_t{0}); }

core::Expected<std::span<const Datagram>, FrameFailure> AudioPipeline::pack_frame(AudioShared& shared) {
  tone_.apply(shared, frame_, plan_.channels, tone_units_);
  // Opus wants the length per channel, 240 for 5 ms, whatever the channel count.
  const int n = codec_->encode(frame_.data(), static_cast<int>(48 * plan_.frame_ms), packet_.data(), packet_.size());
  if (n < 0) return std::unexpected(FrameFailure{sa::AudioError{Kind::Encoder, n}, {}});
  // Only the first n bytes belong to this packet; the rest of the buffer is stale.
  auto built = build_audio_datagrams(fec_, cipher_ ? &*cipher_ : nullptr,
                                     ByteView(packet_.data(), static_cast<std::size_t>(n)));
  if (!built) return std::unexpected(FrameFailure{sa::AudioError{Kind::System, 0}, std::move(built.error().detail)});
  datagrams_ = std::move(*built);
  return std::span<const Datagram>(datagrams_);
}

}  // namespace larkspool::stream_host
