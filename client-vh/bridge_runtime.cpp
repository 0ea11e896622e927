// The bridge runtime task. The phone connection loop is not built yet: the task publishes what it
// knows, says so in the log, and ends at the next server or device switch so the supervisor
// starts it again with the new choice.
#include "client-vh/bridge_runtime.h"

#include <fmt/format.h>

#include "client-vh/ui_events.h"
#include "core/cells.h"
#include "core/json_writer.h"
#include "core/log.h"

namespace larkspool::client_vh {

std::string info_payload(std::string_view server, std::uint16_t usbip_port) {
  return fmt::format("{{\"addr\":{},\"usbipPort\":{}}}", core::json_escape_into(server), usbip_port);
}

asio::awaitable<core::Result<void>> bridge_runtime_task(BridgeContext context, std::uint16_t usbip_port) {
  auto generation = core::switch_generation();
  core::log_line("puente: la restauración de lo que dejó una sesión de streaming aún no está construida; nada que devolver");
  publish_kept(context.events, *context.info, "info", info_payload(core::current_server(), usbip_port));
  core::log_line("puente: la conexión con el móvil aún no está construida; espero un cambio de servidor o de mando");
  co_await core::wait_for_switch(generation);
  co_return core::Result<void>{};
}

}  // namespace larkspool::client_vh
