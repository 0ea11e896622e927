// The sound stage's output: a source placed in the room (pink noise, a bass sweep or a song)
// rendered onto the PC's speakers, steered live through its control record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/sound_server.h"
#include "stream-audio/stage/stage_control.h"

namespace larkspool::stream_audio {

struct StageStart {
  std::string endpoint;                    // empty: the default output
  std::optional<std::vector<float>> song;  // mono samples
  float song_rate = 48000.0f;
  bool lfe_share = false;  // a song: a fixed share on the LFE channel
  bool sub = false;        // the bass sweep
  std::shared_ptr<stream_audio::StageControl> shared;
};

struct StagePlacement {
  std::uint32_t channels = 2;
  bool sub = false;
  bool fixed = false;
  bool lfe_share = false;
  double x = 0.5, y = 0.5;
};

// The eight target gains of one buffer.
std::array<double, 8> stage_target_gains(const StagePlacement& placement);

// The scene's samples, one per output frame.
class StageSource {
 public:
  StageSource(const StageStart& start, std::uint32_t rate);
  float next();
  void rewind();

 private:
  const std::vector<float>* song_;
  double step_;
  double position_ = 0;
  bool sub_;
  double rate_;
  std::uint32_t random_ = 0x12345678u;
  double b0_ = 0, b1_ = 0, b2_ = 0;
  std::uint64_t sweep_clock_ = 0;
  double phase_ = 0;
};

// The thread body: renders on the sound service handed in until stop, an empty song or a failed
// call; sets `finished` at the end.
void run_stage_output(const platform::SoundServer& server, StageStart start);

}  // namespace larkspool::stream_audio
