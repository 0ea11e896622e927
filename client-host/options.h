// The program's options from its environment, read once at start (the README's table) into one
// record that the start hands down: to the libraries' own option records, to the tasks it starts,
// and to the few process-wide settings a library keeps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client-vh/update/update.h"
#include "core/files/paths.h"
#include "platform/options.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "stream-contract/stream_parameters.h"
#include "stream-host/start/host_start.h"

namespace larkspool::client_host {

// The language variables, in the order they count (LC_ALL, LC_MESSAGES, LANG); empty is unset.
struct Locale {
  std::string all;
  std::string messages;
  std::string lang;
};

// The desktop session the program starts in, as its variables name it.
enum class DesktopSession { X, Wayland, None };

struct Options {
  core::DataPlaces data;               // LOCALAPPDATA, XDG_DATA_HOME, HOME, XDG_RUNTIME_DIR
  platform::PlatformOptions platform;  // XDG_CONFIG_HOME, DISPLAY, the displays, pads, tools and HTTPS
  std::uint16_t ui_port = 0;           // LARKSPOOL_UI_PORT (QV_UI_PORT)
  std::uint16_t usbip_port = 0;        // LARKSPOOL_USBIP_PORT (QV_USBIP_PORT)
  Locale locale;
  DesktopSession desktop_session = DesktopSession::None;  // XDG_SESSION_TYPE, WAYLAND_DISPLAY, DISPLAY
  std::string runtime_folder;                             // XDG_RUNTIME_DIR
  std::string account;                                    // USERDOMAIN\USERNAME, whom the display tasks run as
  client_vh::UpdateService update;                        // LARKSPOOL_UPDATE_URL
  bool announce_kick = false;                             // LARKSPOOL_ANNOUNCE_KICK (QV_ANNOUNCE_KICK)
  stream_host::RendezvousEndpoint rendezvous;             // LARKSPOOL_RENDEZVOUS
  std::vector<std::string> public_ip_services;            // LARKSPOOL_PUBLIC_IP_URLS
  stream_contract::VideoDiagnosis video;  // LARKSPOOL_DUMP_*, LARKSPOOL_NO_INTRA_REFRESH, LARKSPOOL_DITHER
  // Said in the log once it can be written: the obsolete names still in use.
  std::vector<std::string> notes;
};

// Reads the environment; nothing is made, written or logged.
Options read_options();

// Hands the settings a library keeps for the whole process to it: the data folder's places. Once,
// before the rest of the start; the platform options go to what needs them, handed in.
void apply_process_options(const Options& options);

// What the streaming host is started with: the rendezvous server, the echo services, the video's
// diagnosis switches.
stream_host::StartOptions host_start_options(const Options& options);

// A port from `value`, else from the obsolete `old_value` (with a note naming both), else the
// fallback. 0 is a port too: the system then chooses one.
struct PortRead {
  std::uint16_t port = 0;
  std::optional<std::string> note;
};
PortRead read_port(const char* name, const char* value, const char* old_name, const char* old_value,
                   std::uint16_t fallback);

// Wayland when XDG_SESSION_TYPE says "wayland", or when WAYLAND_DISPLAY is set and the session type
// is not "x11" (an X DISPLAY beside it is XWayland's); else X when DISPLAY is set; else none.
DesktopSession desktop_session_from(const platform::VariableLookup& lookup);

// The start's log line for a Wayland session; none for any other.
std::optional<std::string> desktop_session_note(DesktopSession session);

// Spanish when the first language variable set says so.
bool spanish_locale(const Locale& locale);

}  // namespace larkspool::client_host
