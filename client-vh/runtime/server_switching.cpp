// Switch waits and the preferred-server watcher.
#include "client-vh/runtime/server_switching.h"

#include <fmt/format.h>

#include "client-vh/context/cells.h"
#include "client-vh/link/link_handshake.h"
#include "core/log/log.h"
#include "core/settings/settings.h"

namespace larkspool::client_vh {

core::Result<ServerAddress> link_endpoint(std::string_view server, bool encryption) {
  auto address = parse_server_address(server);
  if (!address) return address;
  // The encrypted link listens one port up: probing the configured port would test a port the
  // bridge never dials.
  if (encryption) address->port = encrypted_link_port(address->port);
  return address;
}

asio::awaitable<void> preferred_server_watcher(WatcherParts parts, std::shared_ptr<core::AwaitingClock> clock) {
  for (;;) {
    co_await clock->sleep_for(watcher_period);
    auto settings = parts.settings->load();
    std::string preferred(core::trim_unicode_space(settings.server));
    std::string current = parts.cells->current_server();
    if (preferred.empty() || preferred == current || parts.signals->usbip_attached.load()) continue;

    auto target = link_endpoint(preferred, settings.encryption);
    if (!target) continue;
    auto probe = co_await connect_tcp(target->host, target->port, probe_limit);
    if (!probe) continue;
    asio::error_code ignored;
    probe->close(ignored);
    // Until the user names a phone the setting holds the built-in address: nobody chose it.
    if (preferred == core::default_server)
      parts.log.line(fmt::format(
          "puente: {} (la dirección de fábrica; aún no has elegido ningún móvil) contesta; se deja {} y se vuelve a ella",
          preferred, current));
    else
      parts.log.line(
          fmt::format("puente: {} ha vuelto; se deja {} y se vuelve al aparato que elegiste", preferred, current));
    parts.cells->switch_server(preferred);
  }
}

}  // namespace larkspool::client_vh
