// The sound stage: one scene at a time (a sweep, the sub, or a music file decoded to memory)
// played by its own output thread and steered through its control record. The start and stop
// jobs run on the blocking pool one after the other, and every record taken out of the slot is
// told to stop, so no displaced scene keeps playing.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client-vh/web/web_neighbours.h"
#include "core/locked.h"
#include "core/log/log_sink.h"
#include "core/result.h"
#include "platform/audio/audio.h"
#include "stream-audio/stage/stage_control.h"

namespace larkspool::client_vh {

enum class StageSourceKind { Sweep, Sub, File };

struct StageSource {
  StageSourceKind kind = StageSourceKind::Sweep;
  std::string path;  // File only; empty when the page gave none
};

constexpr std::size_t stage_sample_cap = 28'800'000;  // 600 s at 48 kHz

struct DecodedSong {
  std::vector<float> samples;  // mono: the average of each frame's channels
  float rate = 48000.0f;       // at least 8000
};

// The whole file as mono floats (WAV, FLAC, Ogg, MP3), reading stopping once the cap is reached;
// UnsupportedFormat when it cannot be opened, read, or holds nothing.
platform::AudioResult<DecodedSong> decode_stage_file(const std::string& path);

// The longest speaker test, in milliseconds: the same bound as a tone into a running stream.
constexpr std::uint32_t speaker_test_max_ms = 4000;

// The PC's own speaker test, one at a time on a short-lived thread. A request while one plays
// takes its place: the playing test ends at its next buffer fill and the new one starts, as the
// page expects when the user taps speaker after speaker or the sweep steps on. A flood of requests
// holds one thread and one waiting request; the last one plays.
class SpeakerTestPlayer {
 public:
  using Body = std::function<void(std::string, std::uint32_t, std::uint32_t, const std::atomic<bool>& stop)>;
  // `body` empty: nothing plays. A test's panic is logged to `log`.
  SpeakerTestPlayer(Body body, core::Log log);
  // Ends the playing test and waits for its thread.
  ~SpeakerTestPlayer();
  SpeakerTestPlayer(const SpeakerTestPlayer&) = delete;
  SpeakerTestPlayer& operator=(const SpeakerTestPlayer&) = delete;

  // The duration is cut to speaker_test_max_ms. False when no thread could be started.
  bool play(std::string endpoint, std::uint32_t channel, std::uint32_t ms);

 private:
  struct Request {
    std::string endpoint;
    std::uint32_t channel = 0;
    std::uint32_t ms = 0;
  };
  struct Shared {
    Body body;
    core::Log log;
    std::mutex mutex;
    std::condition_variable ended;
    std::optional<Request> waiting;
    std::shared_ptr<std::atomic<bool>> playing_stop;  // the playing test's; none between tests
    bool running = false;                             // the thread is there
  };
  static void run(const std::shared_ptr<Shared>& shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;  // the latest test's; under shared_->mutex
};

class Stage {
 public:
  using Output = std::function<void(StageStart)>;

  // The output thread's body; empty: no output thread (a test's). Its lines go to `log`.
  Stage(Output output, core::Log log) : output_(std::move(output)), log_(std::move(log)) {}
  // Stops the scene and joins its output thread.
  ~Stage();
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // Blocking jobs. Start: the previous scene is stopped first (also when this start fails), then
  // the file decoded, the record made and the output thread started on `device` (the settings'
  // output; empty: the default one). The reply text.
  std::string start_job(const StageSource& source, float gain, bool fixed, const std::string& device = {});
  std::string stop_job();

  // Route operations on the current scene, under the slot's lock; none or false without a scene.
  std::optional<bool> pause(std::optional<float> value);  // the new paused flag
  bool rewind();
  bool move(float x, float y);
  bool set_gain(float value);
  bool point(bool fixed);
  // (playing, paused); none without a scene.
  std::optional<std::pair<bool, bool>> state();

  core::Locked<std::shared_ptr<stream_audio::StageControl>>& slot() { return slot_; }

 private:
  void stop_scene();
  template <class F>
  bool with_scene(F&& fn);

  Output output_;
  core::Log log_;
  std::mutex jobs_;              // one start or stop at a time
  bool said_no_output_ = false;  // under jobs_
  core::Locked<std::shared_ptr<stream_audio::StageControl>> slot_;
  std::thread scene_thread_;  // the latest scene's output thread; under jobs_
};

}  // namespace larkspool::client_vh
