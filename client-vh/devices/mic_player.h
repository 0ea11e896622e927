// The phone's microphone on this PC: its Opus packets (link message 0x52, 20 ms of mono sound at
// 48 kHz each) decoded and played into the render end of a virtual audio cable (one the user set up,
// or the virtual microphone the program makes on the sound service), where any program records them
// from the cable's other end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "client-vh/attachment/mic_sequence.h"
#include "client-vh/attachment/phone_devices.h"
#include "client-vh/link/byte_stream.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "platform/audio/audio.h"

struct OpusDecoder;

namespace larkspool::client_vh {

constexpr std::uint8_t mic_frame_type = 0x52;
constexpr std::size_t mic_frame_head_size = 43;
constexpr std::size_t mic_max_packet = 1275;
constexpr std::size_t mic_frame_samples = 960;  // 20 ms at 48 kHz

namespace mic_flag {
constexpr std::uint8_t first = 0x01;
constexpr std::uint8_t last = 0x02;
}  // namespace mic_flag

// Where the decoded sound goes: the cable's render output with its 100 ms buffer.
class MicOutput {
 public:
  virtual ~MicOutput() = default;
  // The friendly name of the render device.
  virtual const std::string& device_name() const = 0;
  // Writes as many of the mono samples as fit now; the count written (0: no room).
  virtual platform::AudioResult<std::uint32_t> write(std::span<const std::int16_t> samples) = 0;
};

// The render end of the first virtual cable a user set up, else of the virtual microphone made now
// on the sound service (removed again when the output is destroyed), as mono at 48 kHz; none when
// neither can be opened. On the sound service handed in.
std::unique_ptr<MicOutput> open_virtual_cable_output(const platform::SoundServer& server,
                                                     const core::DataPlaces& places, const core::Log& log);

struct MicPlayerOptions {
  std::shared_ptr<core::AwaitingClock> clock = core::steady_awaiting_clock();  // "last packet at"
  std::function<std::unique_ptr<MicOutput>()> open_output;                     // empty: open_virtual_cable_output
  core::DataPlaces places;             // where the virtual microphone's witness goes: the bridge's
  platform::SoundServer sound_server;  // where open_virtual_cable_output plays: the bridge's
};

// One per context (the session loop's, the pump's), used by the one task that owns it.
class MicPlayer {
 public:
  // Its lines (the microphone opened, closed, failing) go to `log`.
  MicPlayer(MicPlayerOptions options, core::Log log);
  ~MicPlayer();
  MicPlayer(const MicPlayer&) = delete;
  MicPlayer& operator=(const MicPlayer&) = delete;

  bool playing() const { return output_ != nullptr; }
  MicCounts counts() const { return {lost_, dropped_}; }
  // When the last packet arrived; none while nothing plays.
  std::optional<core::AwaitingClock::time_point> last_packet_at() const;

 private:
  friend bool play_phone_mic(ByteView message, MicPlayer& player);
  friend void drop_mic_player(MicPlayer& player);
  bool open();
  void write(std::span<const std::int16_t> samples);

  MicPlayerOptions o_;
  core::Log log_;
  std::unique_ptr<MicOutput> output_;
  OpusDecoder* decoder_ = nullptr;
  std::int16_t samples_[mic_frame_samples] = {};
  MicSequence sequence_;
  core::AwaitingClock::time_point last_packet_at_{};
  std::uint64_t lost_ = 0;
  std::uint64_t dropped_ = 0;
};

// False when the message is not a 0x52 message; true otherwise, also when it was malformed and dropped.
bool play_phone_mic(ByteView message, MicPlayer& player);
// Ends a playing stream: the output closed, the decoder freed; nothing plays afterwards.
void drop_mic_player(MicPlayer& player);

}  // namespace larkspool::client_vh
