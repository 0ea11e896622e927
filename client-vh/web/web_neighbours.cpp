// Neighbours of the local interface: the sound ones on the audio pipeline, the rest not built yet.
#include "client-vh/web/web_neighbours.h"

#include <mutex>

#include "client-vh/update/updater.h"
#include "core/text/json_writer.h"
#include "core/log.h"
#include "stream-audio/audio_endpoints.h"
#include "stream-audio/render_output.h"
#include "stream-audio/stage/stage_output.h"
#include "stream-audio/stage/tags.h"
#include "stream-host/contract/display_enumeration.h"
#include "stream-host/state/host_shared.h"

namespace larkspool::client_vh {

namespace {

// One line per neighbour for the life of the process: the page polls, the log should not.
void log_once(std::once_flag& flag, const char* line) {
  std::call_once(flag, [line] { core::log_line(line); });
}

}  // namespace

asio::awaitable<std::optional<std::string>> rumble_through_attachment(BridgeContext context, LevelQuad levels) {
  auto sender = haptic_command_sender(*context.haptic_commands);
  if (!sender) co_return std::string("sin mando adjunto");
  auto [reply, answer] = core::oneshot_channel<HapticReply>();
  if (!sender->send(HapticCommand{"", "", std::move(reply), levels})) co_return std::string("el adjunto terminó");
  sender.reset();
  auto outcome = co_await answer.recv();
  if (!outcome) co_return std::string("sin respuesta del puente");
  if (!*outcome) co_return outcome->error();
  co_return std::nullopt;
}

std::string unbuilt_update_status_json(bool session_running) {
  return std::string("{\"current\":") + core::json_escape_into(program_version) +
         ",\"ready\":\"\",\"mandatory\":false,\"checking\":false,\"lastCheck\":0,\"error\":" +
         core::json_escape_into("el actualizador aún no está construido") +
         ",\"session\":" + (session_running ? "true" : "false") + ",\"dev\":false}";
}

asio::awaitable<std::string> unbuilt_update_reply(BridgeContext context, std::string op) {
  static std::once_flag said;
  log_once(said, "update: el actualizador aún no está construido; la página lo muestra como error");
  bool session = false;
  if (auto host = running_host(*context.host_slot)) session = stream_host::session_record_snapshot(*host->shared).active;
  auto status = unbuilt_update_status_json(session);
  if (op == "apply") co_return with_warning(std::move(status), "nada que instalar");
  co_return status;
}

WebNeighbours unbuilt_neighbours() {
  WebNeighbours n;
  n.audio_endpoints = [] {
    std::vector<AudioEndpointRow> rows;
    for (auto& e : stream_audio::audio_endpoints_for_ui()) rows.push_back({e.id, e.name, e.channels, e.is_default});
    return rows;
  };
  n.endpoint_channels = [](const std::string& endpoint) {
    return stream_audio::default_endpoint_channels(endpoint.empty() ? std::nullopt : std::optional(endpoint));
  };
  n.speaker_test = [](std::string endpoint, std::uint32_t channel, std::uint32_t ms, const std::atomic<bool>& stop) {
    stream_audio::speaker_noise_render(
        {endpoint.empty() ? std::nullopt : std::optional(std::move(endpoint)), channel, ms, &stop});
  };
  n.read_tags = [](const std::string& path) -> std::optional<AudioTags> {
    auto found = stream_audio::read_audio_tags(path);
    if (!found) return std::nullopt;
    AudioTags tags{found->title, found->artist, std::nullopt};
    if (found->cover)
      tags.cover = AudioCover{found->cover->first, std::string(found->cover->second.begin(), found->cover->second.end())};
    return tags;
  };
  n.stage_output = [](StageStart start) {
    stream_audio::run_stage_output({std::move(start.endpoint), std::move(start.song), start.song_rate, start.file,
                                    start.sub, std::move(start.control)});
  };
  n.displays = [] {
    std::vector<DisplayRow> rows;
    for (auto& d : stream_host::enumerate_displays())
      rows.push_back({d.device, d.name, d.width, d.height, d.refresh, d.primary, d.active,
                      stream_host::is_virtual_display_name(d.name)});
    return rows;
  };
  n.update = unbuilt_update_reply;
  n.rumble = rumble_through_attachment;
  return n;
}

}  // namespace larkspool::client_vh
