// The local interface's neighbours in the program.
#include "client-vh/web/web_neighbours.h"

#include "client-vh/update/program_updater.h"
#include "platform/display/display_system.h"
#include "platform/input/pad_setup.h"
#include "stream-audio/audio_endpoints.h"
#include "stream-audio/render_output.h"
#include "stream-audio/stage/stage_output.h"
#include "stream-audio/stage/tags.h"
#include "stream-contract/display_enumeration.h"

namespace larkspool::client_vh {

// Each failure has its own reason: no sender in the slot, a send the attachment no longer takes, a
// reply channel that closes unanswered, or the executor's own error. The slot comes by value, so
// the coroutine frame keeps it alive across the wait.
asio::awaitable<std::optional<HapticFailure>> rumble_through_attachment(std::shared_ptr<HapticCommandSlot> slot,
                                                                        LevelQuad levels) {
  using Why = HapticFailure::Why;
  auto sender = haptic_command_sender(*slot);
  if (!sender) co_return haptic_failure(Why::NoPad);
  auto [reply, answer] = core::oneshot_channel<HapticReply>();
  if (!sender->send(HapticCommand{"", "", std::move(reply), levels})) co_return haptic_failure(Why::AttachmentEnded);
  // Let go before the wait, so this coroutine does not hold on to the attachment's command channel
  // while it is suspended.
  sender.reset();
  auto outcome = co_await answer.recv();
  // Two layers: an empty outcome means the reply end went away without answering, while an outcome
  // holding an error is an answer and is passed on unchanged.
  if (!outcome) co_return haptic_failure(Why::BridgeSilent);
  if (!*outcome) co_return outcome->error();
  co_return std::nullopt;
}

// The hooks run long after this returns, so each captures its own copy of the settings it needs,
// never a reference to the parameter.
WebNeighbours program_neighbours(platform::PlatformOptions platform) {
  WebNeighbours n;
  n.audio_endpoints = [server = platform.sound_server] {
    std::vector<AudioEndpointRow> rows;
    for (auto& e : stream_audio::audio_endpoints_for_ui(server))
      rows.push_back({e.id, e.name, e.channels, e.is_default});
    return rows;
  };
  n.endpoint_channels = [server = platform.sound_server](const std::string& endpoint) {
    return stream_audio::default_endpoint_channels(server, endpoint.empty() ? std::nullopt : std::optional(endpoint));
  };
  // The renderer gets the flag's address, not a copy, so a stop set during the noise can reach it;
  // the flag must outlive the call.
  n.speaker_test = [server = platform.sound_server](std::string endpoint, std::uint32_t channel, std::uint32_t ms,
                                                    const std::atomic<bool>& stop) {
    stream_audio::speaker_noise_render(
        server, {endpoint.empty() ? std::nullopt : std::optional(std::move(endpoint)), channel, ms, &stop});
  };
  n.read_tags = [](const std::string& path) -> std::optional<AudioTags> {
    auto found = stream_audio::read_audio_tags(path);
    if (!found) return std::nullopt;
    AudioTags tags{found->title, found->artist, std::nullopt};
    if (found->cover)
      tags.cover = AudioCover{found->cover->first,
                              std::string(found->cover->second.begin(), found->cover->second.end())};
    return tags;
  };
  n.stage_output = [server = platform.sound_server](StageStart start) {
    stream_audio::run_stage_output(server, {std::move(start.endpoint), std::move(start.song), start.song_rate,
                                            start.file, start.sub, std::move(start.control)});
  };
  n.displays = [platform] {
    std::vector<DisplayRow> rows;
    // The row is filled by position, so this order must match DisplayRow's fields: swapping x and
    // y, or two of the flags, would still compile.
    for (auto& d : stream_contract::enumerate_displays(platform))
      rows.push_back(
          {d.device, d.name, d.width, d.height, d.refresh, d.primary, d.active, d.virtual_display, d.x, d.y});
    return rows;
  };
  n.switch_limits = [platform] {
    SwitchLimits limits;
    // Opened afresh on each call, so the limits describe the display system as it is now.
    auto displays = platform::open_display_system({.platform = platform});
    limits.no_hdr = displays->hdr_control() == nullptr;
    limits.no_virtual_output = !displays->virtual_display_place().has_value();
    // The phone's gamepad is a uinput pad: without the device's write right it is refused.
    if (auto problem = platform::uinput_problem(platform.uinput)) limits.pad_unwritable = problem->path;
    return limits;
  };
  n.rumble = rumble_through_attachment;
  return n;
}

// The reference sits in the function object, not in the coroutine's frame, so that object must
// still exist when the reply starts to run. The op is a parameter and lives in the frame until the
// reply is done.
UpdateReply update_reply_of(ProgramUpdater& updater) {
  return [&updater](std::string op) -> asio::awaitable<std::string> {
    co_return co_await updater.update_request_reply(op);
  };
}

}  // namespace larkspool::client_vh
