// The running session as the host's other parts see it: what was launched and the runtime's
// command channel, the stream's figures and sound, and its UDP sockets.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/ip/udp.hpp>

#include "core/async/watched.h"
#include "core/locked.h"
#include "stream-contract/stream_shared.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/launch_record.h"
#include "stream-host/state/session_command.h"

namespace larkspool::stream_host {

// The launch the session runtime serves, and the channel its commands go by. The services
// launch and cancel through it; the session side ends it. A change of the running launch wakes
// those waiting on it (the RTSP requests that wait for a launch's session).
struct LaunchDesk {
  explicit LaunchDesk(SessionCommandSender commands) : commands(std::move(commands)) {}

  // Numbers this host's launches, so the end of one session never takes a later launch's record
  // for its own.
  std::uint64_t next_serial() { return ++serials_; }

  SessionCommandSender commands;
  core::Watched<std::optional<LaunchRecord>> running;

 private:
  std::atomic<std::uint64_t> serials_{0};
};

// Figures of the running stream; the session side writes all but audio_channels.
struct SessionRecord {
  std::string peer;
  std::string host_audio;
  std::optional<std::chrono::steady_clock::time_point> last_input;
  std::uint64_t since = 0;
  std::uint32_t bitrate_kbps = 0;
  std::uint32_t encoder_kbps = 0;
  std::uint32_t fps = 0;
  std::uint32_t audio_channels = 0;
  stream_contract::EncoderTuning encoder;
  bool active = false;

  bool operator==(const SessionRecord&) const = default;
};

// The stream's figures and its sound, which the speaker test plays into.
struct SessionFigures {
  core::Locked<SessionRecord> record;
  core::Locked<std::shared_ptr<stream_contract::AudioShared>> audio;
};

// Replaces the stream's audio handle, then records its channel count.
void set_session_audio_handle(SessionFigures& figures, std::shared_ptr<stream_contract::AudioShared> audio,
                              std::uint32_t channels);
SessionRecord session_record_snapshot(SessionFigures& figures);

// The running session's UDP sockets: video, control, audio. The session writes them; the hole
// punch sends from them.
using MediaSockets = std::array<std::shared_ptr<asio::ip::udp::socket>, 3>;
using MediaSocketsSlot = core::Locked<std::optional<MediaSockets>>;

}  // namespace larkspool::stream_host
