// Conversion, queue and frames of the captured sound.
#include "stream-audio/framing/sample_framer.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

namespace larkspool::stream_audio {

namespace {

// One captured sample as 16 bits. A NaN (what a misbehaving player may put into a float sink)
// becomes silence rather than whatever the conversion of NaN gives.
std::int16_t to_pcm16(float sample, double gain) {
  const double v = static_cast<double>(sample) * gain * 32767.0;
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
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_max_pd(v, low), high));
  };
  for (; i + 8 <= n; i += 8) {
    const __m128 a = _mm_loadu_ps(in + i), b = _mm_loadu_ps(in + i + 4);
    const __m128i lo = _mm_unpacklo_epi64(two(a), two(_mm_movehl_ps(a, a)));
    const __m128i hi = _mm_unpacklo_epi64(two(b), two(_mm_movehl_ps(b, b)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(lo, hi));
  }
#endif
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
  levels.peak = std::max({levels.peak, top, -bottom});
  // A frame's sum is an integer below 2^53: exact in a double, so the running sum stays exact.
  levels.sum += static_cast<double>(sum);
  levels.samples += n;
}

}  // namespace

SampleFramer::SampleFramer(const AudioPlan& plan)
    : frame_samples_(plan.frame_samples), queue_cap_(plan.queue_cap), frame_(plan.frame_samples) {
  // A round brings at most the capped queue and what one drain delivers on top.
  queue_.reserve(2 * plan.queue_cap);
}

void SampleFramer::append(std::span<const float> block, float gain) {
  if (head_ > 0) {
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  const std::size_t at = queue_.size();
  queue_.resize(at + block.size());
  convert_block(block.data(), block.size(), static_cast<double>(gain), queue_.data() + at);
}

std::size_t SampleFramer::trim() {
  if (queued() <= queue_cap_) return 0;
  const std::size_t thrown = queued() - queue_cap_;
  head_ += thrown;
  return thrown;
}

bool SampleFramer::take_frame(AudioLevels& levels) {
  const std::size_t f = frame_samples_;
  if (queued() < f) return false;
  std::copy_n(queue_.data() + head_, f, frame_.begin());
  head_ += f;
  measure(frame_.data(), f, levels);
  return true;
}

void SampleFramer::clear_frame() { std::fill(frame_.begin(), frame_.end(), std::int16_t{0}); }

}  // namespace larkspool::stream_audio
