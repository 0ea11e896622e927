// Audio endpoints, the default output, loopback capture and playback streams, shaped after what
// the program asks of the system's audio service. The backend talks to PulseAudio: every call
// connects to the service it is handed.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/audio/sound_server.h"

namespace larkspool::platform {

// The error of every audio operation: a kind and one signed 32-bit value.
struct AudioError {
  enum class Kind { Unavailable, DeviceLost, UnsupportedFormat, Encoder, System };
  Kind kind = Kind::System;
  std::int32_t value = 0;  // the codec's code for Encoder, the audio service's code for System

  // "audio.error.…", what the page translates; a constant text.
  std::string_view key() const;
  // What the kind is in words, the log's language; a constant text.
  std::string_view words() const;
  // What went wrong in words (the log's language), with the value in parentheses for Encoder and
  // System; what logs and notices carry. Never the key: the page's keys stay on the page.
  std::string display_text() const;

  bool operator==(const AudioError&) const = default;
};

template <class T>
using AudioResult = core::Expected<T, AudioError>;

inline std::unexpected<AudioError> audio_fail(AudioError::Kind kind, std::int32_t value = 0) {
  return std::unexpected(AudioError{kind, value});
}

enum class AudioFlow { Render = 0, Capture = 1 };

enum class SampleFormat { Float32, Int16, Int24, Int32, Other };

// One active endpoint: a sink (render) or a source that is not a monitor (capture).
struct AudioDevice {
  std::string id;    // the sink's or source's name
  std::string name;  // its description; the id when it has none
  std::uint32_t channels = 0;
  std::uint32_t rate = 0;
  SampleFormat format = SampleFormat::Other;
  bool is_default = false;
  bool is_virtual = false;  // a sink with no hardware behind it (a null sink), so sound sent there is not heard
};

// Endpoints of one flow in the service's order; an error when the service cannot be reached.
AudioResult<std::vector<AudioDevice>> list_audio_devices(const SoundServer& server, AudioFlow flow);

// The phone's microphone as a device of the sound service: a null sink the phone's sound is played
// into and a source remapped over its monitor that any program records from, under a name a user
// recognises in the sound settings. Both names begin with virtual_mic_prefix.
inline constexpr std::string_view virtual_mic_prefix = "larkspool_phone_mic";
inline constexpr std::string_view virtual_mic_sink = "larkspool_phone_mic_sink";
inline constexpr std::string_view virtual_mic_source = "larkspool_phone_mic";
inline constexpr std::string_view virtual_mic_description = "Micrófono del móvil (Larkspool)";
inline constexpr std::string_view virtual_mic_sink_description = "Larkspool: salida al micrófono del móvil";
struct VirtualMicrophone {
  std::string sink;         // play here
  std::string source;       // record here
  std::string description;  // the source's name in the sound settings
};
// Loads both modules at 48 kHz mono (any left from an earlier run unloaded first); when the source
// cannot be made, the sink is unloaded again.
AudioResult<VirtualMicrophone> make_virtual_microphone(const SoundServer& server);
// Unloads every module that made them, the source first; how many it unloaded.
AudioResult<std::uint32_t> remove_virtual_microphone(const SoundServer& server);

// The streaming host's own output: a null sink the PC's sound moves to while a client streams and
// the PC must be silent (or the client wants more channels than the PC's output has), at the
// session's channel layout, under a name a user recognises in the sound settings.
inline constexpr std::string_view stream_sink_name = "larkspool_stream_sink";
inline constexpr std::string_view stream_sink_description = "Larkspool: sonido del PC hacia el cliente de streaming";
// Loads it at 48 kHz with 1, 2, 6 or 8 channels (map FL FR FC LFE RL RR SL SR; else
// UnsupportedFormat); one left from an earlier session is unloaded first. Its id.
AudioResult<std::string> make_stream_sink(const SoundServer& server, std::uint32_t channels);
// Unloads every module that made it; how many it unloaded.
AudioResult<std::uint32_t> remove_stream_sink(const SoundServer& server);
inline bool is_stream_sink(std::string_view id) { return id == stream_sink_name; }
// A silent sink that holds the default output while a default sink is remounted, so the PC's own
// speakers never take over in between; removed with the host's own sink when one is left.
inline constexpr std::string_view remount_hold_sink_name = "larkspool_remount_hold";

// Makes the sink the default output for one role (0 console, 1 multimedia, 2 communications).
// The service has one default for all roles, so each call sets the same default.
AudioResult<void> set_default_output_for_role(const SoundServer& server, const std::string& id, int role);

// An output's volume as the service keeps it.
struct OutputVolume {
  bool software = false;  // no hardware volume control: the service scales the samples itself
  double decibels = 0;    // of the loudest channel
  double scalar = 0;      // volume / normal volume
  bool muted = false;
};
AudioResult<OutputVolume> read_output_volume(const SoundServer& server, const std::string& id);

namespace detail {
class PulseCall;
}

// read_output_volume over one connection kept between reads, for a thread that asks often (the
// audio thread, four times a second): connecting each time costs the service a client and this
// thread a round of handshakes. A connection found lost is made again at the next read. Owned by
// one thread.
class OutputVolumeReader {
 public:
  explicit OutputVolumeReader(SoundServer server);
  ~OutputVolumeReader();
  OutputVolumeReader(const OutputVolumeReader&) = delete;
  OutputVolumeReader& operator=(const OutputVolumeReader&) = delete;
  AudioResult<OutputVolume> read(const std::string& id);

 private:
  SoundServer server_;
  std::unique_ptr<detail::PulseCall> call_;
};
// Sets every channel to scalar × normal volume.
AudioResult<void> set_output_volume(const SoundServer& server, const std::string& id, double scalar);
AudioResult<void> set_output_mute(const SoundServer& server, const std::string& id, bool muted);

// What a surround mount gave the sink, as the service reports it afterwards.
struct SurroundMount {
  std::uint32_t rate = 0;  // samples per second: the sink's own, kept
  std::uint32_t bits = 0;  // 16 or 24
};

// Reloads a null sink with the same name, description and rate at `channels` channels (6 or 8),
// first 16-bit, then 24-bit samples. Any other sink is refused with UnsupportedFormat. A sink that is
// the default output stays the default, a silent one holding it meanwhile.
AudioResult<SurroundMount> mount_output_surround(const SoundServer& server, const std::string& id,
                                                 std::uint32_t channels);

// Loopback of an output: its monitor, recorded as 32-bit float at 48 kHz. Owned by one thread.
class LoopbackStream {
 public:
  virtual ~LoopbackStream() = default;
  // Appends every sample waiting now (interleaved; holes as zeros); DeviceLost when the output
  // vanished or the stream was killed.
  virtual AudioResult<std::size_t> read_available(std::vector<float>& out) = 0;
  // Blocks until samples wait to be read (true) or `deadline` passes (false); DeviceLost as soon
  // as the output vanishes or the stream is killed, not at the deadline.
  virtual AudioResult<bool> wait_readable(std::chrono::steady_clock::time_point deadline) = 0;
  virtual std::uint32_t channels() const = 0;
  // The output being captured (its id).
  virtual const std::string& output() const = 0;
};
// `id` empty: the default output. Channels 1, 2, 6 or 8 (else UnsupportedFormat); map FL FR FC
// LFE RL RR SL SR. The stream never follows the output elsewhere: a vanished output is DeviceLost.
AudioResult<std::unique_ptr<LoopbackStream>> open_loopback(const SoundServer& server, const std::string& id,
                                                           std::uint32_t channels);

// The sample layout of a playback stream.
struct RenderSpec {
  SampleFormat format = SampleFormat::Float32;
  std::uint32_t channels = 2;
  std::uint32_t rate = 48000;
};

// Playback on an output with a 100 ms buffer. Owned by one thread.
class RenderStream {
 public:
  virtual ~RenderStream() = default;
  virtual const RenderSpec& spec() const = 0;
  // The buffer size in sample frames.
  virtual std::uint32_t buffer_frames() const = 0;
  // Sample frames that fit into the buffer now; DeviceLost when the stream is gone.
  virtual AudioResult<std::uint32_t> free_frames() = 0;
  // Writes interleaved float frames (the stream's sample format must be Float32); at most free_frames() of them.
  virtual AudioResult<void> write(const float* samples, std::uint32_t frames) = 0;
  // Waits until everything written has been played.
  virtual AudioResult<void> drain() = 0;
};
// `id` empty: the default output. `spec` none: the output's own sample layout.
AudioResult<std::unique_ptr<RenderStream>> open_render(const SoundServer& server, const std::string& id,
                                                       std::optional<RenderSpec> spec);

}  // namespace larkspool::platform
