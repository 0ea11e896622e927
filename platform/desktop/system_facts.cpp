// The system's facts for the technical report.
#include "platform/desktop/system_facts.h"

#include <sys/utsname.h>

#include <fstream>
#include <string_view>

#include <X11/extensions/Xrandr.h>
#include <fmt/format.h>

#include "platform/audio/detail/pulse_call.h"
#include "platform/detail/x_connection.h"
#include "platform/options.h"

namespace larkspool::platform {

std::string kernel_description() {
  utsname name{};
  if (::uname(&name) != 0) return "desconocido";
  return fmt::format("{} {} {}", name.sysname, name.release, name.machine);
}

std::string x_server_description(const std::string& x_display) {
  // A connection of ours, so a server lost meanwhile cannot end the process.
  auto x = x_display.empty() ? nullptr : detail::XConnection::open(x_display);
  if (!x) return "ninguno (no hay pantalla X o no contesta)";
  return fmt::format("{} {} en {}", ServerVendor(x->get()), VendorRelease(x->get()), x->name());
}

std::string x_server_description() { return x_server_description(platform_options().x_display); }

std::string os_description() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("PRETTY_NAME=")) continue;
      auto value = line.substr(std::string_view("PRETTY_NAME=").size());
      if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
      if (!value.empty()) return value;
    }
  }
  return "desconocido (no hay os-release)";
}

std::string session_description(const PlatformOptions& options) {
  std::string text = options.session_type.empty() ? std::string("sin declarar (XDG_SESSION_TYPE vacía)")
                                                  : options.session_type;
  if (!options.wayland_display.empty()) text += " · WAYLAND_DISPLAY=" + options.wayland_display;
  text += options.x_display.empty() ? " · sin DISPLAY" : " · DISPLAY=" + options.x_display;
  return text;
}

std::string session_description() { return session_description(platform_options()); }

std::string x_outputs_description() { return x_outputs_description(platform_options().x_display); }

std::string x_outputs_description(const std::string& x_display) {
  // A connection of ours: an output that changes meanwhile refuses a request, which must not end
  // the process.
  auto x = x_display.empty() ? nullptr : detail::XConnection::open(x_display);
  if (!x) return "ninguna (no hay pantalla X)";
  Display* d = x->get();
  int event_base = 0, error_base = 0;
  std::string text;
  if (!XRRQueryExtension(d, &event_base, &error_base)) {
    text = "el servidor X no tiene RandR";
  } else if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, DefaultRootWindow(d))) {
    RROutput primary = XRRGetOutputPrimary(d, DefaultRootWindow(d));
    for (int i = 0; i < res->noutput; ++i) {
      XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
      if (info == nullptr) continue;
      if (!text.empty()) text += '\n';
      text += std::string(info->name, static_cast<std::size_t>(info->nameLen));
      text += info->connection == RR_Connected ? " conectada" : " sin conectar";
      if (info->crtc != 0) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
          if (crtc->mode != 0) text += fmt::format(" {}×{}+{}+{}", crtc->width, crtc->height, crtc->x, crtc->y);
          XRRFreeCrtcInfo(crtc);
        }
      }
      if (res->outputs[i] == primary) text += " (principal)";
      XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(res);
    if (text.empty()) text = "el servidor X no da ninguna";
  } else {
    text = "el servidor X no las da";
  }
  return text;
}

std::string sound_sinks_description(const SoundServer& server) {
  auto call = detail::PulseCall::connect(server);
  if (!call) return "ninguna (no contesta ningún servicio PulseAudio)";
  auto defaults = (*call)->defaults();
  auto sinks = (*call)->sinks();
  if (!sinks) return "el servicio de sonido no las da";
  if (sinks->empty()) return "ninguna";
  std::string text;
  for (const auto& sink : *sinks) {
    if (!text.empty()) text += '\n';
    text += fmt::format("{} «{}» {} canales, {} Hz", sink.name, sink.description, sink.spec.channels, sink.spec.rate);
    if (defaults && defaults->sink == sink.name) text += " (predeterminada)";
  }
  return text;
}

std::string sound_server_description(const SoundServer& server) {
  auto call = detail::PulseCall::connect(server);
  if (!call) return "ningún servicio PulseAudio contesta";
  auto defaults = (*call)->defaults();
  if (!defaults || defaults->server.empty()) return "el servicio de sonido no dice su nombre";
  return defaults->server;
}

}  // namespace larkspool::platform
