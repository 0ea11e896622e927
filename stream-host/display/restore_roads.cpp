// Restore at start, the guardian and the desktop at rest.
#include "stream-host/display/restore_roads.h"

#include <unistd.h>

#include <fmt/format.h>

#include "core/log/log_sink.h"
#include "platform/process/process.h"
#include "stream-contract/display_enumeration.h"
#include "stream-host/display/display_switching.h"
#include "stream-host/display/host_displays.h"
#include "stream-host/display/witness_files.h"

namespace larkspool::stream_host {

namespace {

// Puts the displays back after a session that did not do it itself, at the next start or from the
// guardian and the restore option. Both roads go the same way first: kept modes, then the attach
// witness, then the HDR witness, with a line for each thing really undone. The start then brings
// the desktop to rest and only reports a leftover virtual display, while the immediate restore
// switches it off itself. The guardian is this same restore reached through another process,
// started at most once per shared flag. A failed restore of kept modes counts as none put back.
std::vector<std::string> kept_modes_put_back(const DisplayParts& parts) {
  return open_host_displays(parts)->restore_kept_modes().value_or(std::vector<std::string>{});
}

bool has_active_primary_physical(const DisplayParts& parts) {
  for (const auto& display : stream_contract::enumerate_displays(parts.platform))
    if (display.active && display.primary && !display.virtual_display) return true;
  return false;
}

}  // namespace

// Works from what is attached now, not from a witness. It lights one of the PC's own monitors
// before it detaches the virtual ones, so the desktop is not left without a screen in between. The
// results of the single steps are dropped: true means that work was tried, not that each step
// succeeded.
bool restore_desktop_at_rest(const DisplayParts& parts) {
  std::vector<std::string> to_detach;
  // A PC without any display has no desktop to bring to rest.
  if (stream_contract::list_monitors(parts.platform).empty() &&
      stream_contract::enumerate_displays(parts.platform).empty())
    return false;
  for (const auto& monitor : stream_contract::list_monitors(parts.platform))
    if (monitor.active && monitor.virtual_display) to_detach.push_back(monitor.friendly_name);
  // Both halves are needed: with no virtual monitor to detach, a desktop whose primary is missing
  // or virtual still has to be put right.
  if (to_detach.empty() && has_active_primary_physical(parts)) return false;

  bool physical_on = false;
  for (const auto& display : stream_contract::enumerate_displays(parts.platform))
    physical_on = physical_on || (display.active && !display.virtual_display);
  // Only when no physical display is lit is one attached, and only one: the loop stops at the
  // first monitor whose attach changed a path. An error or a count of 0 moves on to the next
  // monitor.
  if (!physical_on) {
    for (const auto& monitor : stream_contract::list_monitors(parts.platform)) {
      if (monitor.active || monitor.virtual_display) continue;
      auto changed = set_display_active(parts, monitor.friendly_name, true);
      if (changed && *changed > 0) {
        parts.pause(std::chrono::milliseconds(900));
        break;
      }
    }
  }
  for (const auto& name : to_detach) (void)set_display_active(parts, name, false);
  if (!to_detach.empty()) parts.pause(std::chrono::milliseconds(900));

  // The displays are read again because the steps above may have changed them. The first active
  // physical display becomes the primary unless it already is, and the break leaves the others
  // alone.
  for (const auto& display : stream_contract::enumerate_displays(parts.platform)) {
    if (!display.active || display.virtual_display) continue;
    if (!display.primary) (void)set_primary_display(parts, display.device);
    break;
  }
  return true;
}

// `on` also decides whether the system is watched: only switching on can leave something lit after
// this process, so switching off needs no guardian. The reason for a failure is dropped; the
// caller learns just yes or no.
bool run_vdd_task(const DisplayParts& parts, bool on, const platform::DisplayMode& size) {
  return open_host_displays(parts, on)->switch_virtual_display(on, size).has_value();
}

void spawn_guardian(const DisplayParts& parts) {
  if (parts.restore_program.empty()) return;  // the bridge start's restore says so
  // Parts without the flag start no guardian at all, as nothing could then keep a second one from
  // starting.
  if (!parts.guardian_started) return;
  // One guardian per owner of the parts, not per session or job: it watches this process,
  // whichever asked first.
  std::call_once(*parts.guardian_started, [&parts] {
    // Its own session: a terminal's hang-up or the program's group ending does not take it along.
    (void)platform::spawn_process_group(parts.restore_program,
                                        {std::string(guardian_option), std::to_string(::getpid())});
  });
}

// Says nothing when the switch fails, so a missing line in the log does not mean that no virtual
// display was there.
void remove_leftover_virtual_display(const DisplayParts& parts, const core::Log& log) {
  if (run_vdd_task(parts, false))
    log.line("pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema");
}

bool restore_displays_at_start(const DisplayParts& parts, const core::Log& log) {
  if (parts.restore_program.empty())
    log.line(
        "pantalla: no se ha dado el programa que devuelve las pantallas; ninguna sesión dejará un guardián ni una "
        "entrada para el próximo inicio de sesión");
  // X keeps a session's mode after a crash; the mode kept for each output comes back first.
  for (const auto& put_back : kept_modes_put_back(parts))
    log.line(
        fmt::format("pantalla: se ha devuelto el modo de {} (lo cambió una sesión anterior que no llegó a "
                    "devolverlo)",
                    put_back));
  // An empty result means there was nothing to report as undone, so an ordinary start adds no line
  // here.
  if (auto undone = undo_display_attach(parts))
    log.line(fmt::format(
        "pantalla: se ha devuelto el escritorio a su sitio (la sesión anterior no llegó a hacerlo; «{}»)", *undone));
  // `switched_on` tells what the undo did, not what the session did: true means HDR was lit again
  // after a session had turned it off.
  if (auto hdr = undo_hdr_switch(parts)) {
    log.line(hdr->switched_on
                 ? fmt::format("pantalla: se ha vuelto a encender el HDR en {} (lo apagó una sesión anterior "
                               "que no llegó a encenderlo)",
                               hdr->device)
                 : fmt::format("pantalla: se ha apagado el HDR en {} (lo encendió una sesión anterior que no "
                               "llegó a apagarlo)",
                               hdr->device));
  }
  // Comes after the witnesses, which know the earlier layout. This step knows only the present
  // one, and would otherwise choose a monitor and a primary by itself.
  if (restore_desktop_at_rest(parts))
    log.line(
        "pantalla: se ha apagado una pantalla virtual que quedó encendida y se ha devuelto la principal a tu monitor");
  // Any listed virtual display counts, lit or dark: one detached a moment ago by the rest step is
  // still to be removed.
  bool leftover = false;
  for (const auto& display : stream_contract::enumerate_displays(parts.platform))
    leftover = leftover || display.virtual_display;
  return leftover;
}

// Does the whole restore in one call, the removal of the virtual display included, and sends its
// text to `line` instead of a log. `by_guardian` changes the wording only; the steps and their
// order stay the same.
void restore_displays_now(const DisplayParts& parts, bool by_guardian,
                          const std::function<void(const std::string&)>& line) {
  for (const auto& put_back : kept_modes_put_back(parts))
    line(by_guardian ? fmt::format("el host terminó sin devolver el modo de la pantalla; devuelto por el guardián ({})",
                                   put_back)
                     : fmt::format("modo de la pantalla devuelto ({})", put_back));
  if (auto undone = undo_display_attach(parts))
    line(by_guardian
             ? fmt::format("el host terminó sin devolver las pantallas; devueltas por el guardián ({})", *undone)
             : fmt::format("pantallas devueltas ({})", *undone));
  if (auto hdr = undo_hdr_switch(parts)) {
    if (hdr->switched_on)
      line(by_guardian ? fmt::format("el host terminó con el HDR apagado en {}; encendido por el guardián", hdr->device)
                       : fmt::format("el HDR encendido de nuevo en {}", hdr->device));
    else
      line(by_guardian ? fmt::format("el host terminó con el HDR encendido en {}; apagado por el guardián", hdr->device)
                       : fmt::format("el HDR apagado en {}", hdr->device));
  }
  // Presence is asked first, so a PC without a virtual display is not put through the switch and
  // gets no line about it.
  if (stream_contract::virtual_monitor_present(parts.platform) && run_vdd_task(parts, false))
    line(by_guardian ? "pantalla virtual retirada por el guardián" : "pantalla virtual retirada");
}

}  // namespace larkspool::stream_host
