// What the local interface asks of subsystems that live elsewhere: the PC's audio outputs and
// file tags, the displays, the stage's output thread, the updater and the level rumble of the
// attached pad. Each is a function object, so tests put their own in place of the program's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client-vh/context/bridge_context.h"
#include "client-vh/context/haptic_command.h"
#include "core/result.h"
#include "platform/options.h"
#include "stream-audio/stage/stage_control.h"

namespace larkspool::client_vh {

struct AudioEndpointRow {
  std::string id;
  std::string name;
  std::uint32_t channels = 0;
  bool is_default = false;
};

struct DisplayRow {
  std::string device;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t refresh = 0;
  bool primary = false;
  bool active = false;
  bool virtual_name = false;  // the name is a virtual display's
  std::int32_t x = 0;         // its top-left corner on the desktop, for the drawing of the layout
  std::int32_t y = 0;
};

// Switches that cannot work on this PC as it is now; the page says why beside each one.
struct SwitchLimits {
  bool no_virtual_output = false;     // X, and no output free for a virtual display
  bool no_hdr = false;                // X, which carries no HDR picture
  std::string remote_never_resolves;  // the rendezvous server ("host:port") when its name never resolves
  std::string pad_unwritable;         // the uinput device the phone's gamepad needs, when it does not open for writing
};

struct AudioCover {
  std::string mime;
  std::string bytes;
};

struct AudioTags {
  std::string title;
  std::string artist;
  std::optional<AudioCover> cover;
};

// What the stage's output thread starts with.
struct StageStart {
  std::string endpoint;                    // empty: the default output
  std::optional<std::vector<float>> song;  // mono samples of a file source
  float song_rate = 48000.0f;
  bool file = false;  // the source is a file (adds the LFE share)
  bool sub = false;   // the source is the bass sweep (neither: pink noise)
  std::shared_ptr<stream_audio::StageControl> control;
};

// The /__update reply for the raw op: "check" starts a check, "apply" the installer of a ready
// update (blocking work, on the pool); the updater's status, with "warn" after a refusal. Empty:
// the interface runs without an updater and says so.
using UpdateReply = std::function<asio::awaitable<std::string>(std::string op)>;

// Continuous levels for the pad's motors, for the attachment in the slot; none when carried out,
// else why not.
using RumbleHook =
    std::function<asio::awaitable<std::optional<HapticFailure>>(std::shared_ptr<HapticCommandSlot>, LevelQuad)>;

// The system gamepad's rumble test, for when no pad of the phone's is attached: motor and pattern
// in; success or why not out. Blocking: callers run it on the blocking pool.
using RumbleTest = std::function<core::Expected<void, HapticFailure>(std::string, std::string)>;

struct WebNeighbours {
  std::function<std::vector<AudioEndpointRow>()> audio_endpoints;
  std::function<std::uint32_t(const std::string& endpoint)> endpoint_channels;  // 0 when unreadable
  // Body of the PC's own speaker test thread: device id, channel index, milliseconds, and the
  // flag that ends it early (a newer test takes its place).
  std::function<void(std::string, std::uint32_t, std::uint32_t, const std::atomic<bool>& stop)> speaker_test;
  std::function<std::optional<AudioTags>(const std::string& path)> read_tags;
  std::function<std::vector<DisplayRow>()> displays;
  // Blocking (it asks the X server): on the interface's own worker like `displays`.
  std::function<SwitchLimits()> switch_limits;
  // Body of the thread "larkspool-escenario"; it sets the control's finished flag when it ends.
  // Empty: no output thread can be made.
  std::function<void(StageStart)> stage_output;
  UpdateReply update;
  RumbleHook rumble;
  // The system gamepad's rumble test as it is now; none says there is none to test.
  std::function<std::shared_ptr<RumbleTest>()> system_rumble_test;
  // Brings the program's window forward (the page's activation); empty, or before the window
  // exists, nothing.
  std::function<void()> show_window;
  // The last lines of the log the bridge writes to, oldest first, for the technical report; empty:
  // the report lists none. Blocking: on the pool, with the report's other facts.
  std::function<std::vector<std::string>()> recent_log_lines;
};

// The running attachment's haptics executor takes the levels: the road /rumble has always had.
asio::awaitable<std::optional<HapticFailure>> rumble_through_attachment(std::shared_ptr<HapticCommandSlot> slot,
                                                                        LevelQuad levels);

// The program's own: the PC's audio, the displays of the display system `platform` chooses, the
// pad device it names, the stage's output and the attached pad (the updater, the system gamepad's
// rumble test, the window's Show and the log's last lines are the program's start to fill in).
WebNeighbours program_neighbours(platform::PlatformOptions platform);

class ProgramUpdater;
// The page's /__update answered by `updater`, which outlives the interface's server.
UpdateReply update_reply_of(ProgramUpdater& updater);

}  // namespace larkspool::client_vh
