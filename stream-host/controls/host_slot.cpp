// The slot's accessors and the verbs that ask the host's life; a poisoned lock gives an empty answer.
#include "stream-host/controls/host_slot.h"

#include <algorithm>

#include <fmt/format.h>

namespace larkspool::stream_host {

// Passes requests between those who ask and the host's life through the shared slot. Changes
// follow one pattern: record the wish in the slot, then notify, so that the woken side finds it.
// PIN calls instead go straight to the running host's controls, held by a shared pointer of their
// own for the length of the call, so a host replaced meanwhile does not take them away.
std::shared_ptr<HostControls> running_host_controls(HostSlot& slot) { return slot.running.get().value_or(nullptr); }

void set_running_host(HostSlot& slot, std::shared_ptr<HostControls> host) { slot.running.set(std::move(host)); }

std::optional<std::string> cached_host_json(HostSlot& slot) { return slot.host_json.get().value_or(std::nullopt); }

void switch_host(HostSlot& slot, bool on) {
  slot.enabled.store(on);
  slot.restart.notify_one();
}

void stop_host_life(HostSlot& slot) {
  slot.stopping.store(true);
  slot.restart.notify_one();
}

void restart_for_setting(HostSlot& slot, std::string_view key) {
  slot.later_keys.with([&](std::vector<std::string>& keys) {
    // A key saved twice before the restart is listed once.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
  });
  slot.restart_requested.store(true);
  slot.restart.notify_one();
}

bool host_pin_submit(HostSlot& slot, std::uint64_t attempt, std::string_view code) {
  auto host = running_host_controls(slot);
  return host && host->enter_pin(attempt, code);
}

bool host_pin_refuse(HostSlot& slot, std::uint64_t attempt, const core::Log& log) {
  auto host = running_host_controls(slot);
  // Attempt 0 is turned down before the host is asked, and without a wake-up.
  if (!host || attempt == 0) return false;
  bool refused = host->refuse_pin(attempt);
  if (refused) {
    log.line(
        "host de streaming: el emparejado que esperaba un PIN se ha rechazado desde la interfaz; ese certificado "
        "queda rechazado mientras el programa siga abierto, y su dirección no puede volver a pedirlo durante un rato");
  }
  slot.restart.notify_one();  // the host's life publishes the status without the prompt
  return refused;
}

std::size_t host_pin_refuse_others(HostSlot& slot, std::uint64_t kept, const core::Log& log) {
  auto host = running_host_controls(slot);
  // Passing 0 on would spare only an attempt numbered 0 and refuse the others, so it refuses none
  // instead.
  if (!host || kept == 0) return 0;
  auto refused = host->refuse_pins_except(kept);
  if (refused > 0) {
    log.line(
        fmt::format("host de streaming: se rechazan desde la interfaz, de una vez, los otros {} emparejados que "
                    "esperaban un PIN; solo sigue esperando el elegido",
                    refused));
  }
  // Wakes the life even when nothing was refused, so the status is published anew either way.
  slot.restart.notify_one();
  return refused;
}

}  // namespace larkspool::stream_host
