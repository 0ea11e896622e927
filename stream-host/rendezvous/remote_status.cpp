// Remote-access reports as log lines.
#include "stream-host/rendezvous/remote_status.h"

#include <fmt/format.h>

namespace larkspool::stream_host {

// Turns the rendezvous client's reports into Spanish log lines and builds the callback that writes
// them. That callback takes a report by value, formats it here, logs it and only then passes it
// on. The switch names each enumerator and has no default, so the last return serves just a value
// outside them.
std::string remote_status_line(const RemoteStatus& status) {
  switch (status.kind) {
    case RemoteStatus::Kind::Off: return "fuera de casa: apagado";
    case RemoteStatus::Kind::Connecting: return "fuera de casa: conectando con el punto de encuentro\u2026";
    case RemoteStatus::Kind::Ready:
      return fmt::format("fuera de casa: listo; desde la calle este PC se ve como {}", status.text);
    case RemoteStatus::Kind::Offline: return fmt::format("fuera de casa: sin enlace ({}); se reintenta", status.text);
    case RemoteStatus::Kind::NoServer:
      return fmt::format(
          "fuera de casa: no hay punto de encuentro: {} es un nombre bajo .invalid, que nunca se resuelve; no se "
          "intenta. Hace falta un larkspool-rendezvous al alcance del móvil y LARKSPOOL_RENDEZVOUS=host:puerto",
          status.text);
    case RemoteStatus::Kind::Log: return status.text;
  }
  return status.text;
}

StatusCallback log_remote_access_status(core::Log log, std::function<void(const RemoteStatus&)> observer) {
  return std::make_shared<const std::function<void(RemoteStatus)>>(
      [log = std::move(log), observer = std::move(observer)](RemoteStatus status) {
        log.line(remote_status_line(status));
        // The observer may be left empty, and calling an empty std::function throws
        // std::bad_function_call.
        if (observer) observer(status);
      });
}

}  // namespace larkspool::stream_host
