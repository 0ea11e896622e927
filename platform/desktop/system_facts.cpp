// The system's facts for the technical report.
#include "platform/desktop/system_facts.h"

#include <sys/utsname.h>

#include <fmt/format.h>

#include "platform/audio/detail/pulse_call.h"
#include "platform/detail/x_start.h"

namespace larkspool::platform {

std::string kernel_description() {
  utsname name{};
  if (::uname(&name) != 0) return "desconocido";
  return fmt::format("{} {} {}", name.sysname, name.release, name.machine);
}

std::string x_server_description() {
  Display* d = detail::open_x_display(nullptr);
  if (d == nullptr) return "ninguno (no hay pantalla X o no contesta)";
  auto text = fmt::format("{} {} en {}", ServerVendor(d), VendorRelease(d), DisplayString(d));
  XCloseDisplay(d);
  return text;
}

std::string sound_server_description() {
  auto call = detail::PulseCall::connect();
  if (!call) return "ningún servicio PulseAudio contesta";
  auto defaults = (*call)->defaults();
  if (!defaults || defaults->server.empty()) return "el servicio de sonido no dice su nombre";
  return defaults->server;
}

}  // namespace larkspool::platform
