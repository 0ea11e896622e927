// The system's facts for the technical report.
#include "platform/desktop/system_facts.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "platform/audio/detail/pulse_call.h"
#include "platform/detail/x_connection.h"

namespace larkspool::platform {

std::string kernel_description() {
  utsname name{};
  if (::uname(&name) != 0) return "desconocido";
  return fmt::format("{} {} {}", name.sysname, name.release, name.machine);
}

std::string x_server_description() {
  // A connection of ours, so a server lost meanwhile cannot end the process.
  auto x = detail::XConnection::open("");
  if (!x) return "ninguno (no hay pantalla X o no contesta)";
  return fmt::format("{} {} en {}", ServerVendor(x->get()), VendorRelease(x->get()), x->name());
}

std::string sound_server_description() {
  auto call = detail::PulseCall::connect();
  if (!call) return "ningún servicio PulseAudio contesta";
  auto defaults = (*call)->defaults();
  if (!defaults || defaults->server.empty()) return "el servicio de sonido no dice su nombre";
  return defaults->server;
}

}  // namespace larkspool::platform
