// The control record of one sound-stage scene, shared by the page's stage operations and the
// output thread that renders the scene: the page writes the position, volume and flags, the
// thread takes the rewind request, sets finished when it ends and publishes the speaker meters.
// Every field is a plain atomic word, so no lock is held by the rendering thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace larkspool::stream_audio {

constexpr std::uint32_t stage_full_scale = 1000;  // values in thousandths

struct StageControl {
  std::array<std::atomic<std::uint32_t>, 8> meters{};  // each speaker's current gain, thousandths
  std::atomic<std::uint32_t> x{500};                   // left 0 .. right 1000
  std::atomic<std::uint32_t> y{500};                   // front 0 .. back 1000
  std::atomic<std::uint32_t> gain{0};                  // master volume, thousandths
  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> rewind{false};    // one-shot: the thread exchanges it back to false
  std::atomic<bool> fixed{false};     // spread equally instead of placed
  std::atomic<bool> finished{false};  // written by the output thread only
};

// A fraction as thousandths: below 0 gives 0, above 1 gives 1000, not a number gives 0, else
// f × 1000 cut toward zero.
inline std::uint32_t stage_thousandths(float fraction) {
  if (!(fraction > 0.0f)) return 0;  // also nan
  if (fraction >= 1.0f) return stage_full_scale;
  return static_cast<std::uint32_t>(fraction * 1000.0f);
}

}  // namespace larkspool::stream_audio
