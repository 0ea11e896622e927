// Placing the stage's source over the speakers and rendering it.
#include "stream-audio/stage/stage_output.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>

#include "platform/audio/audio.h"
#include "stream-audio/render_output.h"

namespace larkspool::stream_audio {

namespace {

// Renders one sound-stage scene until it is told to stop or a stream call fails. For each buffer
// the output thread reads the control record, turns the position into eight target gains, and
// multiplies one mono source sample per frame by gains that glide toward those targets. The source
// keeps its place between buffers, so a rewind request has to be applied before a buffer is
// filled. The gains reached are published as meters, which are cleared before the scene is marked
// finished.
struct SpeakerPlace {
  double x, y;
};
// Entry 3 is a filler that keeps indices equal to channel numbers; placed_speakers leaves it out.
constexpr SpeakerPlace places[8] = {{0.20, 0.15}, {0.80, 0.15}, {0.50, 0.11}, {0, 0},
                                    {0.23, 0.66}, {0.77, 0.66}, {0.11, 0.41}, {0.89, 0.41}};

// Indices of the placed speakers an output of c channels has.
std::vector<std::size_t> placed_speakers(std::uint32_t channels) {
  // Channel 3 is skipped: 4 channels give 0, 1, 2 and 6 give 0, 1, 2, 4, 5.
  std::vector<std::size_t> out = {0, 1, 2};
  if (channels >= 5)
    for (std::size_t k = 4; k < std::min<std::uint32_t>(channels, 8); ++k) out.push_back(k);
  return out;
}

}  // namespace

// The bass sweep wins over the equal spread, which wins over placement. Entries past the output's
// channel count may be set; render_scene doesn't write them.
std::array<double, 8> stage_target_gains(const StagePlacement& p) {
  std::array<double, 8> g{};
  std::uint32_t c = p.channels;
  if (p.sub) {
    if (c < 4) {
      g[0] = g[1] = 0.7;
    } else {
      g[3] = 1.0;
    }
    return g;
  }
  if (p.fixed) {
    if (c <= 2) {
      g[0] = g[1] = 0.70710677;
    } else {
      auto speakers = placed_speakers(c);
      // The squares sum to 1, so total power doesn't depend on the speaker count: five speakers
      // get 0.447 each.
      for (auto k : speakers) g[k] = 1.0 / std::sqrt(static_cast<double>(speakers.size()));
    }
  } else if (c <= 2) {
    double x = std::clamp(p.x, 0.0, 1.0);
    // Square roots keep the two powers summing to 1: x = 0.25 gives 0.866 left and 0.5 right.
    g[0] = std::sqrt(1 - x);
    g[1] = std::sqrt(x);
  } else {
    auto speakers = placed_speakers(c);
    std::vector<std::pair<double, std::size_t>> weights;
    for (auto k : speakers) {
      double dy = p.y - places[k].y, dx = p.x - places[k].x;
      // The 0.02 keeps the weight finite, at most 50, when the source sits exactly on a speaker.
      weights.push_back({1.0 / (dy * dy + dx * dx + 0.02), k});
    }
    // Stable, so speakers at equal distance keep index order and the choice of three is
    // repeatable.
    std::stable_sort(weights.begin(), weights.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::size_t kept = std::min<std::size_t>(3, weights.size());
    double sum = 0;
    for (std::size_t i = 0; i < kept; ++i) sum += weights[i].first * weights[i].first;
    double r = sum > 0 ? std::sqrt(sum) : 1.0;
    // With 6 channels and the source at (0.20, 0.15), the weights 50, 8.96 and 3.56 become 0.982,
    // 0.176 and 0.070 on channels 0, 2 and 4.
    for (std::size_t i = 0; i < kept; ++i) g[weights[i].second] = weights[i].first / r;
  }
  if (p.lfe_share && c != 3 && c >= 3) g[3] = 0.45;
  return g;
}

// Keeps a pointer into start.song, so start must outlive this object. A 44100 Hz song on a 48000
// Hz output advances 0.91875 samples per frame.
StageSource::StageSource(const StageStart& start, std::uint32_t rate)
    : song_(start.song ? &*start.song : nullptr),
      step_(static_cast<double>(start.song_rate) / rate),
      sub_(start.sub),
      rate_(rate) {}

void StageSource::rewind() {
  position_ = 0;
  phase_ = 0;
  sweep_clock_ = 0;
}

float StageSource::next() {
  if (song_ != nullptr) {
    const auto& song = *song_;
    if (song.empty()) return 0.0f;
    auto i = static_cast<std::size_t>(position_);
    if (i >= song.size()) {
      position_ = 0;
      i = 0;
    }
    // The last sample blends into the first, so the loop has no jump at its seam.
    std::size_t j = i + 1 == song.size() ? 0 : i + 1;
    double frac = position_ - static_cast<double>(i);
    float s = static_cast<float>(frac * song[j] + (1 - frac) * song[i]);
    position_ += step_;
    return s;
  }
  if (sub_) {
    double t = (static_cast<double>(sweep_clock_) / rate_) / 9.0;
    if (t >= 1) {
      t = 0;
      // This frame is already frame 0 of the new sweep, so the next one is 1.
      sweep_clock_ = 1;
    } else {
      ++sweep_clock_;
    }
    // Over 9 seconds the pitch climbs from 20 Hz toward 140 Hz, by equal ratios in equal times.
    double frequency = 20 * std::pow(7.0, t);
    // Phase is accumulated because computing it from time and the current frequency would distort
    // the sweep.
    phase_ += 2 * std::numbers::pi * frequency / rate_;
    if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
    // Fades over the first 6 % and last 8 % bring the level to zero where the sweep restarts.
    return static_cast<float>(0.85 * std::sin(phase_) * std::min({t / 0.06, (1 - t) / 0.08, 1.0}));
  }
  random_ = random_ * 1664525u + 1013904223u;
  // The top 24 bits scale to the range from -1 up to, but not including, 1.
  double w = static_cast<double>(random_ >> 8) * std::ldexp(1.0, -23) - 1.0;
  b0_ = 0.99765 * b0_ + 0.099046 * w;
  b1_ = 0.963 * b1_ + 0.2965164 * w;
  b2_ = 0.57 * b2_ + 1.0526913 * w;
  return static_cast<float>(0.22 * (b0_ + b1_ + b2_ + 0.1848 * w));
}

namespace {

void render_scene(const platform::SoundServer& server, const StageStart& start, stream_audio::StageControl& shared) {
  // An empty song has nothing to play: the scene ends before anything is rendered.
  if (start.song && start.song->empty()) return;
  auto stream = open_float_render(server, start.endpoint);
  if (!stream) return;
  const auto spec = (*stream)->spec();
  std::uint32_t c = spec.channels;
  StageSource source(start, spec.rate);
  std::array<double, 8> current{};
  std::vector<float> block;
  for (;;) {
    if (shared.stop.load(std::memory_order_relaxed)) break;
    auto space = (*stream)->free_frames();
    if (!space) break;
    if (*space == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
      continue;
    }
    // Exchange takes the request and clears it in one step, so one raised meanwhile isn't lost.
    if (shared.rewind.exchange(false)) source.rewind();
    block.assign(std::size_t{*space} * c, 0.0f);
    if (shared.paused.load(std::memory_order_relaxed)) {
      if (!(*stream)->write(block.data(), *space)) break;
      // Resuming then ramps up from silence; the source isn't advanced while paused.
      current.fill(0);
      for (auto& m : shared.meters) m.store(0, std::memory_order_relaxed);
      std::this_thread::sleep_for(std::chrono::milliseconds(12));
      continue;
    }
    double master = shared.gain.load(std::memory_order_relaxed) / 1000.0;
    StagePlacement placement{c,
                             start.sub,
                             shared.fixed.load(std::memory_order_relaxed),
                             start.lfe_share,
                             shared.x.load(std::memory_order_relaxed) / 1000.0,
                             shared.y.load(std::memory_order_relaxed) / 1000.0};
    auto target = stage_target_gains(placement);
    std::size_t written = std::min<std::uint32_t>(c, 8);
    for (std::uint32_t f = 0; f < *space; ++f) {
      // Each frame closes 5 % of the gap, about half of it in 14 frames, which avoids clicks when
      // the position jumps.
      for (std::size_t k = 0; k < 8; ++k) current[k] += (target[k] - current[k]) * 0.05;
      double s = source.next();
      for (std::size_t k = 0; k < written; ++k)
        if (current[k] > 0.0001) block[std::size_t{f} * c + k] = static_cast<float>(current[k] * s * master);
    }
    if (!(*stream)->write(block.data(), *space)) break;
    for (std::size_t k = 0; k < 8; ++k)
      shared.meters[k].store(static_cast<std::uint32_t>(std::clamp(current[k], 0.0, 1.0) * 1000),
                             std::memory_order_relaxed);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
}

}  // namespace

// Taking start by value keeps the song alive for the source that points into it.
void run_stage_output(const platform::SoundServer& server, StageStart start) {
  auto shared = start.shared;
  if (!shared) return;
  render_scene(server, start, *shared);
  for (auto& m : shared->meters) m.store(0, std::memory_order_relaxed);
  // Stored after the meters, so a reader that loads finished as true with default ordering also
  // sees them at zero.
  shared->finished.store(true);
}

}  // namespace larkspool::stream_audio
