// Neighbours of the local interface that are not built yet.
#include "client-vh/web/web_neighbours.h"

#include <mutex>

#include "client-vh/update/updater.h"
#include "core/text/json_writer.h"
#include "core/log.h"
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
    static std::once_flag said;
    log_once(said, "audio: la lista de salidas de sonido aún no está construida; la página la verá vacía");
    return std::vector<AudioEndpointRow>{};
  };
  n.endpoint_channels = [](const std::string&) -> std::uint32_t {
    static std::once_flag said;
    log_once(said, "audio: la lectura de canales de la salida aún no está construida; se informan 0 canales");
    return 0;
  };
  n.speaker_test = [](std::string, std::uint32_t, std::uint32_t) {
    static std::once_flag said;
    log_once(said, "audio: la prueba de altavoces del PC aún no está construida; no suena nada");
  };
  n.read_tags = [](const std::string&) -> std::optional<AudioTags> {
    static std::once_flag said;
    log_once(said, "audio: la lectura de etiquetas de archivos de sonido aún no está construida");
    return std::nullopt;
  };
  n.displays = [] {
    static std::once_flag said;
    log_once(said, "pantalla: la lista de pantallas aún no está construida; la página la verá vacía");
    return std::vector<DisplayRow>{};
  };
  // stage_output stays empty: the stage start says once that it is not built.
  n.update = unbuilt_update_reply;
  n.rumble = rumble_through_attachment;
  return n;
}

}  // namespace larkspool::client_vh
