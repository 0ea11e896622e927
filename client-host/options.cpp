// The one reader of the program's environment.
#include "client-host/options.h"

#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "client-host/startup.h"
#include "client-vh/attachment/announce_replay.h"
#include "core/text/decimal.h"
#include "stream-capture/stream_colour.h"
#include "stream-host/media/dump.h"
#include "stream-host/service/display_list.h"
#include "stream-host/start/public_ip.h"

namespace larkspool::client_host {

namespace {

// Its signature lets it be passed as the lookup that platform_options_from and
// desktop_session_from take. The pointer is null for an unset variable and belongs to the
// environment, so text() copies what it keeps.
const char* raw(const char* name) { return std::getenv(name); }

// Unset and empty variables both come back as an empty string; code that must tell them apart
// calls raw() instead.
std::string text(const char* name) {
  const char* value = raw(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The 65535 bound given to the parser is what lets the narrowing cast keep the value. Null and
// unparsable text give the same nullopt, so read_port can move on to its next source.
std::optional<std::uint16_t> port_text(const char* value) {
  if (value == nullptr) return std::nullopt;
  auto port = core::parse_decimal(value, 65535);
  if (!port) return std::nullopt;
  return static_cast<std::uint16_t>(*port);
}

platform::PlatformOptions read_platform() { return platform::platform_options_from(raw); }

stream_contract::VideoDiagnosis read_video() {
  stream_contract::VideoDiagnosis video;
  video.dump_folder = text("LARKSPOOL_DUMP_FRAMES");
  // Parsed only when set, so otherwise the field keeps the default of VideoDiagnosis.
  if (const char* seconds = raw("LARKSPOOL_DUMP_SESSION"))
    video.dump_session_seconds = stream_host::parse_dump_seconds(seconds);
  // Exactly "1" counts: "true" or "yes" leaves this false.
  video.intra_refresh_off = text("LARKSPOOL_NO_INTRA_REFRESH") == "1";
  video.dither_amplitude = stream_capture::parse_dither_amplitude(raw("LARKSPOOL_DITHER"));
  return video;
}

}  // namespace

// The first value that parses wins: current name, old name, then fallback. An unusable current
// value is passed over without a note: "70000" with an old value of "5000" gives 5000 and the
// rename notice. The notice appears only when the old variable supplied the port.
PortRead read_port(const char* name, const char* value, const char* old_name, const char* old_value,
                   std::uint16_t fallback) {
  if (auto port = port_text(value)) return {*port, std::nullopt};
  if (auto port = port_text(old_value))
    return {*port, fmt::format("aviso: la variable {} está obsoleta; renómbrala a {}", old_name, name)};
  return {fallback, std::nullopt};
}

// The order matters: a Wayland session commonly sets DISPLAY too, for XWayland, so DISPLAY is
// asked last. Empty variables count as unset.
DesktopSession desktop_session_from(const platform::VariableLookup& lookup) {
  auto set = [&](const char* name) {
    const char* value = lookup(name);
    return value != nullptr && *value != '\0';
  };
  const char* type = lookup("XDG_SESSION_TYPE");
  std::string_view session_type = type == nullptr ? "" : type;
  if (session_type == "wayland") return DesktopSession::Wayland;
  // An explicit "x11" outranks a WAYLAND_DISPLAY that is also set; with any other type, such as
  // "tty" or none, that variable decides.
  if (set("WAYLAND_DISPLAY") && session_type != "x11") return DesktopSession::Wayland;
  if (set("DISPLAY")) return DesktopSession::X;
  return DesktopSession::None;
}

std::optional<std::string> desktop_session_note(DesktopSession session) {
  if (session != DesktopSession::Wayland) return std::nullopt;
  return "pantalla: la sesión es Wayland; el host de streaming captura la pantalla, inyecta la entrada y cambia las "
         "pantallas solo en una sesión X (aquí solo llegaría a XWayland). Para usarlo, cierra la sesión y al entrar "
         "elige «GNOME on Xorg» (la rueda bajo tu nombre). El mando del móvil (mandos uinput, micrófono virtual, "
         "USB/IP) funciona igual";
}

bool spanish_locale(const Locale& locale) {
  // The first non-empty value decides alone, in the POSIX order of precedence: LC_ALL=en_US.UTF-8
  // with LANG=es_ES.UTF-8 is not Spanish.
  for (const auto* value : {&locale.all, &locale.messages, &locale.lang}) {
    if (value->empty()) continue;
    return value->starts_with("es");
  }
  return false;
}

Options read_options() {
  Options o;
  o.platform = read_platform();
  // Read once, with the platform options: the driver's folder is found in the data folder where the
  // rest of the program finds it.
  o.data = *o.platform.data;
  auto ui = read_port("LARKSPOOL_UI_PORT", raw("LARKSPOOL_UI_PORT"), "QV_UI_PORT", raw("QV_UI_PORT"), default_ui_port);
  auto usbip = read_port("LARKSPOOL_USBIP_PORT", raw("LARKSPOOL_USBIP_PORT"), "QV_USBIP_PORT", raw("QV_USBIP_PORT"),
                         default_usbip_port);
  o.ui_port = ui.port;
  o.usbip_port = usbip.port;
  // Notes are collected for the caller, the interface port's first; the ports were already copied,
  // so moving the texts out is harmless.
  for (auto* read : {&ui, &usbip})
    if (read->note) o.notes.push_back(std::move(*read->note));
  o.locale = {text("LC_ALL"), text("LC_MESSAGES"), text("LANG")};
  o.desktop_session = desktop_session_from(raw);
  o.runtime_folder = text("XDG_RUNTIME_DIR");
  // Never empty: with both variables unset it is a lone backslash.
  o.account = text("USERDOMAIN") + "\\" + text("USERNAME");
  o.update = client_vh::update_service_from(raw("LARKSPOOL_UPDATE_URL"));
  // Must follow the assignment above, which replaces the whole of o.update.
  o.update.ca_file = o.platform.https_ca_file;
  o.announce_kick = client_vh::announce_kick_from(raw("LARKSPOOL_ANNOUNCE_KICK"), raw("QV_ANNOUNCE_KICK"));
  o.rendezvous = stream_host::rendezvous_endpoint_from(raw("LARKSPOOL_RENDEZVOUS"));
  o.public_ip_services = stream_host::public_ip_services_from(raw("LARKSPOOL_PUBLIC_IP_URLS"));
  o.video = read_video();
  return o;
}

// Copies out of the options, which stay whole for other users; fields not set here keep the
// defaults of StartOptions.
stream_host::StartOptions host_start_options(const Options& options) {
  stream_host::StartOptions start;
  start.rendezvous.endpoint = options.rendezvous;
  start.public_ip_services = options.public_ip_services;
  start.video_diagnosis = options.video;
  start.search_path = options.platform.search_path;
  start.https_ca_file = options.platform.https_ca_file;
  start.computer_name = options.platform.computer_name;
  start.nvhttp.routes.displays = stream_host::system_display_source(options.platform);
  return start;
}

// Kept apart from read_options, which only builds a value: this is the step that hands the data
// places to core.
void apply_process_options(const Options& options) { core::set_data_places(options.data); }

}  // namespace larkspool::client_host
