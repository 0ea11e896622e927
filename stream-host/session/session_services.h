// What the session runtime uses of its neighbours: the display preparation and restore, the input
// injector's clean-up, the PC sound's routing and the media pipelines. Each is a slot the owning
// subsystem fills; an empty slot does nothing, and what that leaves out is said in the log.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "stream-contract/host_event.h"
#include "stream-host/session/media_thread.h"
#include "stream-host/state/apps/app_store.h"
#include "stream-host/state/display_restore.h"

namespace larkspool::stream_host {

struct HostConfig;

// What a session's display preparation changed and, when it chose one, the display to capture.
// `changes` is the display side's: the runtime hands it back to the restore unread.
struct DisplayPrepOutcome {
  std::optional<std::string> capture_display;
  DisplayRestore changes;
};

// The display request of a launch.
struct DisplayRequest {
  std::string client;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t display_mode = 0;  // 1 asks for the PC's monitors to stay on beside the virtual display
  bool hdr = false;
  bool change_resolution = false;  // the client asked the host to change the PC's resolution
};

using DisplayPrepare = std::function<asio::awaitable<DisplayPrepOutcome>(
    DisplayRequest request, std::optional<AppEntry> app, std::shared_ptr<const HostConfig> config,
    stream_contract::HostEventSender events)>;
using DisplayRestoreTask = std::function<asio::awaitable<void>(
    DisplayPrepOutcome outcome, std::shared_ptr<const HostConfig> config, stream_contract::HostEventSender events)>;

// Puts the PC's default sound output back when a stream moved it.
class OutputRestoreGuard {
 public:
  virtual ~OutputRestoreGuard() = default;
  virtual void release() = 0;
};

// What one stream start asks of the PC's sound.
struct SoundRequest {
  std::uint32_t requested_channels = 2;  // 1, 2, 6 or 8
  std::uint32_t host_channels = 2;
  bool keep_sound_on_pc = false;  // the client asked to hear the PC as well
  // The host's "Mute the PC" setting: off, the PC's default output is never moved.
  bool may_move_default_output = true;
  std::optional<std::string> audio_device;  // the host's capture device, none for the default output
};

// What the sound routing decided for one stream start.
struct SoundRouting {
  stream_contract::PcSound pc_sound = stream_contract::PcSound::Playing;
  std::optional<std::string> capture_device;
  std::unique_ptr<OutputRestoreGuard> guard;  // when the default output was moved
};

struct SessionServices {
  DisplayPrepare prepare_displays;      // empty: the displays stay as they are
  DisplayRestoreTask restore_displays;  // empty: nothing to put back
  // Lifts the touch contacts and the pen the client left down on the PC.
  std::function<void()> release_held_input;
  // Routes the PC's sound for a stream with audio.
  std::function<SoundRouting(const SoundRequest&, stream_contract::HostEventSender&)> route_sound;
  MediaEntryPoints media;
  MediaThreadStarter start_thread = MediaThread::start;
  // Whether the injector can inject touch and pen input (a feature flag of the stream description).
  bool touch_and_pen_available = false;
};

}  // namespace larkspool::stream_host
