// The display capture probe.
#include "stream-host/service/display_probe.h"

#include <fmt/format.h>

#include "core/text/utf8.h"
#include "stream-contract/display_enumeration.h"
#include "stream-host/service/display_list.h"
#include "stream-host/service/service_host.h"

namespace larkspool::stream_host {

namespace {

// Works out whether HDR can be offered and reports a finding when it changes. The probe picks the
// display that would be captured, asks the source about its HDR state and settles on one outcome,
// with a reason in Spanish when there is no HDR; the ten-bit encoder setting is added from the
// configuration. The result is compared with the last one kept in the host, and a difference goes
// out as a note. A configured display that is not lit yields no display, without falling back to
// the primary one.
std::optional<platform::DisplayInfo> captured_display(const DisplaySource& source, std::string_view configured) {
  auto displays = source.displays();
  configured = core::trim_unicode_space(configured);
  if (!configured.empty()) {
    for (const auto& display : displays)
      if (display.active && core::equal_ignoring_ascii_case(display.device, configured)) return display;
    return std::nullopt;
  }
  for (const auto& display : displays)
    if (display.active && display.primary) return display;
  for (const auto& display : displays)
    if (display.active) return display;
  return std::nullopt;
}

std::string note_text(const HdrProbe& probe) {
  std::string finding = std::visit(
      [](const auto& o) -> std::string {
        using O = std::decay_t<decltype(o)>;
        // The last branch stands for NoHdr: a new outcome type without a `reason` would fail to
        // compile here instead of being worded wrongly.
        if constexpr (std::is_same_v<O, HdrProbe::AlreadyOn>)
          return fmt::format("la pantalla {} ya está en HDR", o.device);
        else if constexpr (std::is_same_v<O, HdrProbe::WillSwitchOn>)
          return fmt::format("la pantalla {} admite HDR (la sesión lo encenderá)", o.device);
        else if constexpr (std::is_same_v<O, HdrProbe::VirtualDisplay>)
          return "se encenderá la pantalla virtual, que declara HDR";
        else
          return fmt::format("sin pantalla HDR: {}", o.reason);
      },
      probe.outcome);
  return fmt::format("HDR: {} · codificador de 10 bits {} · {}", finding, probe.ten_bit_encoder ? "sí" : "NO",
                     probe.announced() ? "SE ANUNCIA" : "no se anuncia");
}

}  // namespace

HdrProbe probe_display_capture(const ServiceHost& host, const DisplaySource& displays) {
  const auto& config = *host.config;
  HdrProbe probe;
  // With an error code, a path that cannot be examined counts as a missing file instead of
  // throwing out of the probe.
  std::error_code ec;
  if (!config.hdr_capture) {
    // Whatever the displays can do, no frame would carry it.
    probe.outcome = HdrProbe::NoHdr{"la captura de este escritorio (X) no entrega imágenes HDR, solo de 8 bits"};
  } else if (config.virtual_display &&
             (displays.virtual_monitor() ||
              (!displays.virtual_driver_file.empty() && std::filesystem::exists(displays.virtual_driver_file, ec)))) {
    // Chosen before any real display is looked at, so a PC with no lit monitor can still offer HDR
    // through the virtual one.
    probe.outcome = HdrProbe::VirtualDisplay{};
  } else if (auto display = captured_display(displays, config.capture_display); !display) {
    probe.outcome = HdrProbe::NoHdr{"no hay ninguna pantalla encendida"};
  } else if (!displays.hdr_control()) {
    probe.outcome = HdrProbe::NoHdr{std::string(platform::no_hdr_control)};
  } else if (auto state = displays.hdr(display->device); !state) {
    probe.outcome = HdrProbe::NoHdr{fmt::format("el sistema de pantallas no dice si {} admite HDR", display->device)};
  } else if (state->enabled) {
    // What is on now wins over the other two flags; they matter just for a display whose HDR is
    // off.
    probe.outcome = HdrProbe::AlreadyOn{display->device};
  } else if (state->supported && !state->forced_off) {
    probe.outcome = HdrProbe::WillSwitchOn{display->device};
  } else if (state->forced_off) {
    probe.outcome = HdrProbe::NoHdr{
        fmt::format("el sistema de pantallas tiene el HDR bloqueado en {}", display->device)};
  } else {
    probe.outcome = HdrProbe::NoHdr{
        fmt::format("{} no admite HDR (el sistema de pantallas no ofrece el HDR en ella)", display->device)};
  }
  probe.ten_bit_encoder = config.ten_bit_encoder;
  // Comparing and storing in one step keeps two requests with the same finding from both noting
  // it. If the stored value cannot be reached, nothing is noted and the probe is still returned.
  bool fresh = host.last_hdr_probe
                   ->with([&](std::optional<HdrProbe>& last) {
                     if (last && *last == probe) return false;
                     last = probe;
                     return true;
                   })
                   .value_or(false);
  if (fresh) send_server_event(*host.notices, ServerEvent{ServerEvent::Note{note_text(probe)}});
  return probe;
}

}  // namespace larkspool::stream_host
