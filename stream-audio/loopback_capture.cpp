// Opening the loopback and keeping its volume compensation.
#include "stream-audio/loopback_capture.h"

#include <algorithm>
#include <cmath>

namespace larkspool::stream_audio {

// Opens a capture and maintains the gain stored in it. Opening decides whether the volume is
// compensated and records that by setting endpoint_volume, which the update and the volume setter
// both consult. The gain inverts the attenuation: −20 dB gives 10, −40 dB gives 100, and anything
// lower stays at 100.
float compensation_gain(double decibels, bool muted) {
  if (decibels >= 0 || muted) return 1.0f;
  return static_cast<float>(std::min(std::pow(10.0, -decibels / 20.0), 100.0));
}

AudioResult<LoopbackCapture> open_loopback_capture(const platform::SoundServer& server,
                                                   const std::optional<std::string>& id, std::uint32_t channels) {
  if (channels != 1 && channels != 2 && channels != 6 && channels != 8)
    return platform::audio_fail(AudioError::Kind::UnsupportedFormat);
  auto stream = platform::open_loopback(server, id.value_or(""), channels);
  if (!stream) return std::unexpected(stream.error());
  LoopbackCapture capture;
  capture.server = server;
  capture.channels = channels;
  // An output with hardware volume is captured before its volume: nothing to undo.
  auto reader = std::make_unique<platform::OutputVolumeReader>(server);
  // Asks about the output the stream reports, since the id may be empty.
  auto volume = reader->read((*stream)->output());
  // A failed read also leaves endpoint_volume unset, and later updates then keep the gain at 1.
  if (volume && volume->software) {
    capture.endpoint_volume = (*stream)->output();
    capture.volume_reader = std::move(reader);
  }
  capture.stream = std::move(*stream);
  update_volume_compensation(capture);
  return capture;
}

void update_volume_compensation(LoopbackCapture& capture) {
  capture.last_volume_check = std::chrono::steady_clock::now();
  if (capture.full_volume || !capture.endpoint_volume) {
    capture.gain = 1.0f;
    return;
  }
  if (!capture.volume_reader) capture.volume_reader = std::make_unique<platform::OutputVolumeReader>(capture.server);
  auto volume = capture.volume_reader->read(*capture.endpoint_volume);
  // A failed read falls back to 1, not to the previous gain.
  capture.gain = volume ? compensation_gain(volume->decibels, volume->muted) : 1.0f;
}

// The gain is not recomputed here; with full_volume cleared, the next update_volume_compensation
// reads the volume again.
void set_endpoint_volume(LoopbackCapture& capture, float level) {
  if (capture.endpoint_volume)
    (void)platform::set_output_volume(capture.server, *capture.endpoint_volume, std::clamp(level, 0.0f, 1.0f));
  capture.full_volume = false;
}

}  // namespace larkspool::stream_audio
