// The sound stage.
#include "client-vh/web/stage.h"

#include <sndfile.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "core/files/regular_file.h"
#include "core/log/panic.h"
#include "core/settings/settings.h"
#include "core/text/json_writer.h"
#include "platform/process/thread.h"

namespace larkspool::client_vh {

namespace {

// Plays sound on threads of its own, so that callers return while it sounds. SpeakerTestPlayer has
// one thread and one waiting request; a newer request replaces the waiting one and stops the one
// playing. Stage prepares a source, hands it to the output callable on a scene thread, and steers
// it through a StageControl of atomics shared with that thread. jobs_ lets one start or stop run
// at a time, while slot_ holds the current scene's record, so pausing or moving need not wait for
// a song to decode.
constexpr std::string_view output_thread_name = "larkspool-escenario";

// The page's answer: the sound error's key, which the page words itself.
std::string failed(const platform::AudioError& error) {
  return "{\"ok\":false,\"error\":" + core::json_escape_into(error.key()) + "}";
}
std::string failed(platform::AudioError::Kind kind) { return failed(platform::AudioError{kind, 0}); }

std::unexpected<platform::AudioError> unsupported() {
  return platform::audio_fail(platform::AudioError::Kind::UnsupportedFormat);
}

}  // namespace

SpeakerTestPlayer::SpeakerTestPlayer(Body body, core::Log log)
    : shared_(std::make_shared<Shared>(std::move(body), std::move(log))) {}

SpeakerTestPlayer::~SpeakerTestPlayer() {
  std::unique_lock lock(shared_->mutex);
  // Cleared under the same lock as the stop: with the flag alone, run would go on to the waiting
  // request and the wait below would last through it.
  shared_->waiting.reset();
  if (shared_->playing_stop) shared_->playing_stop->store(true);
  shared_->ended.wait(lock, [&] { return !shared_->running; });
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

// False means only that no thread could be started; with no body set, nothing plays and the answer
// is true.
bool SpeakerTestPlayer::play(std::string endpoint, std::uint32_t channel, std::uint32_t ms) {
  if (!shared_->body) return true;
  std::lock_guard lock(shared_->mutex);
  // One slot, not a queue: if B and then C arrive while A plays, and B has not been taken yet, C
  // overwrites it and B is never heard.
  shared_->waiting = Request{std::move(endpoint), channel, std::min(ms, speaker_test_max_ms)};
  if (shared_->running) {
    // The thread takes the new request as soon as the playing one has stopped.
    if (shared_->playing_stop) shared_->playing_stop->store(true);
    return true;
  }
  try {
    // The last test's thread has let go of the lock for good: only its return is left.
    if (thread_.joinable()) thread_.join();
    thread_ = std::thread([shared = shared_] {
      platform::set_current_thread_name("larkspool-prueba-altavoz");
      run(shared);
    });
  } catch (const std::system_error&) {
    shared_->waiting.reset();
    return false;
  }
  // Setting this after the thread starts is sound because run first needs the mutex held here. A
  // failed start leaves it false, so the destructor does not wait for a thread that never ran.
  shared_->running = true;
  return true;
}

// Holds the mutex except while the body plays. Finding no waiting request and clearing running
// happen in one locked stretch, so play either has its request taken by this loop or starts a new
// thread.
void SpeakerTestPlayer::run(const std::shared_ptr<Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  while (shared->waiting) {
    Request request = std::move(*shared->waiting);
    shared->waiting.reset();
    // A fresh flag for each request, so a stop meant for one test cannot silence the next.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    shared->playing_stop = stop;
    lock.unlock();
    core::run_guarded(shared->log,
                      [&] { shared->body(std::move(request.endpoint), request.channel, request.ms, *stop); });
    lock.lock();
    shared->playing_stop.reset();
  }
  shared->running = false;
  shared->ended.notify_all();
}

// Gives the file as mono samples at the file's own rate; every failure is reported as an
// unsupported format.
platform::AudioResult<DecodedSong> decode_stage_file(const std::string& path) {
  if (path.empty()) return unsupported();
  // Opened by us: a FIFO or device refused without waiting, and the descriptor close-on-exec.
  auto opened = core::RegularFile::open(path);
  if (!opened) return unsupported();
  SF_INFO info{};
  // SF_FALSE leaves the descriptor to opened, which must therefore outlive file.
  SNDFILE* file = sf_open_fd(opened->descriptor(), SFM_READ, &info, SF_FALSE);
  if (file == nullptr) return unsupported();
  DecodedSong song;
  int channels = info.channels > 0 ? info.channels : 1;
  // A missing rate becomes 48000 and a low one is raised: 4000 gives 8000, 44100 stays.
  song.rate = info.samplerate <= 0 ? 48000.0f : static_cast<float>(std::max(info.samplerate, 8000));
  constexpr sf_count_t frames_per_read = 4096;
  std::vector<float> block(static_cast<std::size_t>(frames_per_read * channels));
  bool read_failed = false;
  // The cap is tested between blocks, so a long song is cut, not refused, and may exceed the cap
  // by up to 4095 samples.
  while (song.samples.size() < stage_sample_cap) {
    sf_count_t got = sf_readf_float(file, block.data(), frames_per_read);
    if (got <= 0) {
      // No frames can mean the end or an error; an error discards what was already decoded.
      read_failed = sf_error(file) != SF_ERR_NO_ERROR;
      break;
    }
    for (sf_count_t frame = 0; frame < got; ++frame) {
      float sum = 0.0f;
      // Channels are averaged: 0.5 and -0.1 in stereo give 0.2.
      for (int c = 0; c < channels; ++c) sum += block[static_cast<std::size_t>(frame * channels + c)];
      song.samples.push_back(sum / static_cast<float>(channels));
    }
  }
  sf_close(file);
  if (read_failed || song.samples.empty()) return unsupported();
  return song;
}

Stage::~Stage() {
  std::lock_guard one_at_a_time(jobs_);
  stop_scene();
}

// The caller holds jobs_, which guards scene_thread_. The stop is stored before the join, which
// would otherwise last until the scene ended by itself.
void Stage::stop_scene() {
  auto taken = slot_.with(
      [](std::shared_ptr<stream_audio::StageControl>& held) { return std::exchange(held, nullptr); });
  if (taken && *taken) (*taken)->stop.store(true);
  // A record taken out of the slot elsewhere was told to stop there: its thread ends all the same.
  if (scene_thread_.joinable()) scene_thread_.join();
}

std::string Stage::stop_job() {
  std::lock_guard one_at_a_time(jobs_);
  stop_scene();
  return "{\"ok\":true}";
}

// The old scene is stopped before anything can fail, so a start that fails leaves silence.
std::string Stage::start_job(const StageSource& source, float gain, bool fixed, const std::string& device) {
  std::lock_guard one_at_a_time(jobs_);
  stop_scene();

  StageStart start;
  start.endpoint = device;
  start.file = source.kind == StageSourceKind::File;
  start.sub = source.kind == StageSourceKind::Sub;
  if (start.file) {
    auto song = decode_stage_file(source.path);
    if (!song) return failed(song.error());
    start.song_rate = song->rate;
    start.song = std::move(song->samples);
  }
  if (!output_) {
    // The flag makes this log line appear once per Stage, however often a start is tried.
    if (!std::exchange(said_no_output_, true))
      log_.line("audio: no hay hilo de salida para el escenario; la escena no arranca");
    return failed(platform::AudioError::Kind::Unavailable);
  }

  auto control = std::make_shared<stream_audio::StageControl>();
  control->gain.store(stream_audio::stage_thousandths(gain));
  control->fixed.store(fixed);
  start.control = control;
  try {
    // Output and log are captured by copy, so the thread uses no member of Stage.
    scene_thread_ = std::thread([output = output_, log = log_, start = std::move(start)]() mutable {
      platform::set_current_thread_name(std::string(output_thread_name));
      // Kept apart because start is moved into the output, and finished is still to be set
      // afterwards.
      auto control = start.control;
      core::run_guarded(log, [&] { output(std::move(start)); });
      control->finished.store(true);
    });
  } catch (const std::system_error&) {
    return failed(platform::AudioError::Kind::Unavailable);
  }
  // Any record found here belongs to a scene that must not play on.
  auto displaced = slot_.with(
      [&](std::shared_ptr<stream_audio::StageControl>& held) { return std::exchange(held, control); });
  if (displaced && *displaced) (*displaced)->stop.store(true);
  return "{\"ok\":true,\"paused\":false}";
}

// False when no scene is held, or when slot_.with gives no result; fn is then not run.
template <class F>
bool Stage::with_scene(F&& fn) {
  auto done = slot_.with([&](std::shared_ptr<stream_audio::StageControl>& held) {
    if (!held) return false;
    fn(*held);
    return true;
  });
  return done.value_or(false);
}

std::optional<bool> Stage::pause(std::optional<float> value) {
  bool now = false;
  bool done = with_scene([&](stream_audio::StageControl& scene) {
    // Without a value the state flips; with one, only above 0.5 pauses, so 0.5 itself resumes.
    now = value ? *value > 0.5f : !scene.paused.load();
    scene.paused.store(now);
  });
  if (!done) return std::nullopt;
  return now;
}

// Also lifts a pause, so the scene does not stay silent after going back.
bool Stage::rewind() {
  return with_scene([](stream_audio::StageControl& scene) {
    scene.rewind.store(true);
    scene.paused.store(false);
  });
}

bool Stage::move(float x, float y) {
  return with_scene([&](stream_audio::StageControl& scene) {
    scene.x.store(stream_audio::stage_thousandths(x));
    scene.y.store(stream_audio::stage_thousandths(y));
  });
}

bool Stage::set_gain(float value) {
  return with_scene(
      [&](stream_audio::StageControl& scene) { scene.gain.store(stream_audio::stage_thousandths(value)); });
}

bool Stage::point(bool fixed) {
  return with_scene([&](stream_audio::StageControl& scene) { scene.fixed.store(fixed); });
}

// The pair is still playing, then paused. A scene that ended by itself keeps its record until the
// next start or stop, so it gives false first rather than no value.
std::optional<std::pair<bool, bool>> Stage::state() {
  std::optional<std::pair<bool, bool>> seen;
  with_scene([&](stream_audio::StageControl& scene) { seen = std::pair{!scene.finished.load(), scene.paused.load()}; });
  return seen;
}

}  // namespace larkspool::client_vh
