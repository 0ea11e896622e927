// The session's display preparation and restore: one table of steps, each with its undo.
#include "stream-host/display/display_session.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iterator>
#include <tuple>

#include "core/async/pool_job.h"
#include "core/text/utf8.h"
#include "platform/process/thread.h"
#include "stream-contract/display_enumeration.h"
#include "stream-host/display/detail/session_steps.h"
#include "stream-host/display/display_switching.h"
#include "stream-host/display/host_displays.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/display/session_jobs.h"
#include "stream-host/state/host_config.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;

using detail::job;
using detail::joined;
using detail::say;
using detail::StepContext;
using detail::void_job;

// Prepares the PC's displays for a streaming session and puts them back when it ends. The plan
// sets the decision flags in a StepContext; if it allows changes, the prepare functions of the
// table run in order, hand later steps what they found and note in a DisplayRestore what was
// changed. After the session a new context is built around that record and the undos run from last
// to first, so an undo works from the record, the witness files and what the system answers.
// Blocking work goes to the pool while the coroutine waits. The two session slots at the end tie
// both halves to the runtime.
std::optional<std::string> default_capture_display(std::string_view x_display, const DisplayParts& parts) {
  // Without a display there is no output to capture.
  if (x_display.empty()) return std::nullopt;
  // A query that fails and a system that names no display both reach the caller as an empty
  // answer.
  return open_host_displays(parts)->first_captured_display().value_or(std::nullopt);
}

namespace {

using StepRun = asio::awaitable<void> (*)(StepContext&);

// One thing a session changes: how it is done on the way in and undone on the way back. Either
// may be none (a line said, or a change another step's undo covers).
struct DisplayStep {
  std::string_view name;  // for the reader of the table
  // Null for a step with nothing to do on the way in; the preparation loop skips it.
  StepRun prepare;
  // Runs on a context made for the restore, where the flags the plan set are not carried over. An
  // undo must therefore decide from the record or by asking the system, not from use_virtual or
  // found_device.
  StepRun restore;
};

// The PC's own display, and whether a change may be made at all. False when none may: without
// the witness a crash would leave the PC's monitors parked with no road back, so the session then
// changes nothing and streams the desktop as it is.
asio::awaitable<bool> plan(StepContext& s) {
  const auto width = s.request.width, height = s.request.height;
  // The closure takes copies of the parts and of both numbers, so the pool thread does not read
  // the step context while the coroutine is suspended.
  auto own_job = job(s.pool, [=, parts = s.parts] { return check_own_display_mode_job(parts, width, height); });
  auto own = co_await std::move(own_job);
  // With no answer from the job both flags are false. If a change is wanted, that counts as a size
  // the monitor lacks.
  std::tie(s.already_at_size, s.size_offered) = own.value_or(std::pair{false, false});
  s.wanted = s.request.change_resolution || s.config.match_client_resolution;
  // With 2560×1440 asked of a monitor that offers at most 1920×1080, both flags are false and a
  // virtual display is needed. If the monitor offers the size, change_own_mode switches the
  // monitor itself.
  s.virtual_needed = s.wanted && !s.already_at_size && !s.size_offered;

  // On X the virtual display is an output without a monitor: a server with none has no place for
  // it, and the session streams the desktop scaled.
  if (s.virtual_needed && s.config.virtual_display) {
    // The answer is inverted: empty means there is a place, and text is the reason there is none,
    // ready to be said to the user.
    auto place_job = job(s.pool, [parts = s.parts]() -> std::optional<std::string> {
      auto place = open_host_displays(parts)->virtual_display_place();
      if (place) return std::nullopt;
      return std::move(place.error().detail);
    });
    // This folds two levels into one, so a job that gave no answer also reads as a place found and
    // the session goes on to try.
    s.no_place = (co_await std::move(place_job)).value_or(std::nullopt);
    if (s.no_place) {
      say(s.events, *s.no_place);
      stream_contract::send_host_event(
          s.events,
          stream_contract::HostEvent{stream_contract::HostEvent::DisplayNotice{"host.live.why.noFreeXOutput"}});
    }
  }
  s.use_virtual = s.virtual_needed && s.config.virtual_display && !s.no_place;
  // Without a virtual display no monitor is parked and the primary stays put, so the witness need
  // not be tested. The steps still run: the decision is said and the monitor's own mode may
  // change.
  if (!s.use_virtual) co_return true;

  const auto witness = s.attach_witness;
  auto writable_job = job(s.pool, [=] { return witness_writable_job(witness); });
  auto writable = co_await std::move(writable_job);
  // Two levels are checked: whether the job answered at all, and whether the witness can be
  // written. Only a yes to both lets the steps run.
  if (writable && *writable) co_return true;
  std::string why = writable ? core::describe_error(writable->error()) : "no se pudo comprobar";
  say(s.events, fmt::format("pantalla: no se puede escribir el testigo que devuelve las pantallas ({}); no se cambia "
                            "ninguna y se transmite el escritorio tal cual",
                            why));
  // The caller then returns an empty record, with which the undos that look at the record do
  // nothing.
  co_return false;
}

// The virtual display device, with the size in its list.
asio::awaitable<void> bring_virtual_device(StepContext& s) {
  if (!s.use_virtual) co_return;
  const auto width = s.request.width, height = s.request.height;
  const auto refresh = s.request.fps;
  auto prep_job = job(s.pool,
                      [=, parts = s.parts] { return reload_virtual_display_job(parts, width, height, refresh); });
  auto prep = co_await std::move(prep_job);
  // Without an answer the step says nothing, and the attach step still looks for a virtual
  // display.
  if (!prep) co_return;
  const auto& shown = prep->shown;
  // The order of the branches matters, as the first match speaks. With 2560×1440 asked and
  // 1920×1080 shown, the second branch speaks if the size is not listed; if it is listed and the
  // device was switched on, the third does, since set_virtual_mode can still choose it. A device
  // that was already present is mentioned only when the size had to be added.
  if (!prep->was_present && shown && shown->width == width && shown->height == height)
    say(s.events, fmt::format("pantalla virtual: {} encendida para la sesión a {}×{}, junto a las pantallas del PC",
                              shown->device, width, height));
  else if (!prep->was_present && shown && !prep->size_listed)
    say(s.events, fmt::format("pantalla virtual: {} encendida para la sesión a {}×{}, no a {}×{}", shown->device,
                              shown->width, shown->height, width, height));
  else if (!prep->was_present && prep->switched_on)
    say(s.events,
        fmt::format("pantalla virtual: dispositivo traído para la sesión, ya con {}×{} en su lista", width, height));
  else if (!prep->was_present) {
    // Of these branches only this one also sends the client a notice, because the others leave a
    // device to work with.
    say(s.events, fmt::format("pantalla virtual: no se pudo encender ({}); la imagen irá escalada", prep->why));
    stream_contract::send_host_event(
        s.events,
        stream_contract::HostEvent{stream_contract::HostEvent::DisplayNotice{"host.live.why.virtualSizeRefused"}});
  } else if (prep->resolution_added && prep->reloaded)
    say(s.events, fmt::format("pantalla virtual: {}×{} no estaba en su lista; se ha añadido y recargado, así que esta "
                              "sesión ya sale exacta",
                              width, height));
  // A system that makes each size when its mode is asked (X) has no list to reload: the mode
  // change that follows says what it shows.
  else if (prep->resolution_added && !prep->sizes_on_demand)
    say(s.events,
        fmt::format("pantalla virtual: {}×{} no estaba en su lista y se ha apuntado, pero no se pudo recargar "
                    "el dispositivo (¿falta la tarea de recarga?); esta sesión va encajada",
                    width, height));
}

// Whatever the session did, a virtual display device still present goes.
asio::awaitable<void> remove_virtual_device(StepContext& s) {
  // The answer has three outcomes: empty when no device is present, true when it was removed,
  // false when the removal failed. As the first entry of the table, this undo runs last, after the
  // monitors are back and the desktop is at rest.
  auto off_job = job(s.pool, [parts = s.parts]() -> std::optional<bool> {
    if (!stream_contract::virtual_monitor_present(parts.platform)) return std::nullopt;
    return run_vdd_task(parts, false);
  });
  auto off = co_await std::move(off_job);
  if (!off || !*off) co_return;
  if (**off)
    say(s.events, "pantalla virtual retirada del sistema: tu lista de pantallas vuelve a tener solo las tuyas");
  else
    say(s.events,
        "aviso: no se pudo retirar el dispositivo de pantalla virtual (¿falta la tarea de apagado?); seguirá "
        "apareciendo en tu lista de pantallas");
}

// The decision.
asio::awaitable<void> say_decision(StepContext& s) {
  // The first true condition gives the reason. A monitor that already shows the size asked may
  // also offer it, so the "already" case is tested before the "offered" one.
  std::string_view reason = !s.wanted           ? "nadie ha pedido cambiar la resolución del PC"
                            : s.already_at_size ? "tu pantalla YA está a esa resolución"
                            : s.size_offered ? "tu propia pantalla admite esa resolución, así que se le cambia el modo"
                                             : "tu pantalla no admite esa resolución";
  // Follows the tests of the plan in the same order, so the last case is reached exactly when
  // use_virtual is true. With the setting off, the plan never looked for a free output, which is
  // why that case comes before no_place.
  std::string_view decision =
      !s.virtual_needed ? "NO hace falta pantalla virtual"
      : !s.config.virtual_display
          ? "haría falta pantalla virtual, pero está apagada en los ajustes; la imagen irá escalada"
      : s.no_place ? "haría falta pantalla virtual, pero este servidor X no tiene salida libre para ella; la "
                     "imagen irá escalada"
                   : "se usa pantalla virtual";
  say(s.events,
      fmt::format("pantalla: el aparato pide {}×{} · {} → {}", s.request.width, s.request.height, reason, decision));
  co_return;
}

// The virtual display path: switched on and found.
asio::awaitable<void> attach_virtual_display(StepContext& s) {
  if (!s.use_virtual) co_return;
  auto attach_job = job(s.pool, [parts = s.parts] { return attach_virtual_displays_job(parts); });
  auto attached = co_await std::move(attach_job);
  // An empty list does not end the step: a virtual display may have been on already, and the
  // search below still runs. Only displays switched on here go in the record, where
  // put_desktop_at_rest and give_primary_back look for them.
  if (attached && !attached->empty()) {
    say(s.events, fmt::format("pantalla virtual encendida para la sesión: {}", joined(*attached, ", ")));
    s.record.attached = *attached;
  }
  auto configured = s.config.virtual_display_device;
  auto find_job = job(s.pool, [configured, parts = s.parts] { return find_virtual_display_job(parts, configured); });
  auto found = co_await std::move(find_job);
  // Leaving found_device empty makes the parking, mode, primary and ready steps return at once.
  // session_virtual then stays empty too, so change_own_mode can still try the PC's own monitor.
  if (!found || !*found) {
    say(s.events, "pantalla virtual pedida, pero no hay ninguna en este PC; se transmite la de siempre");
    co_return;
  }
  s.found_device = (*found)->first;
}

// The desktop at rest once a virtual display was on it: what covers its mode too.
asio::awaitable<void> put_desktop_at_rest(StepContext& s) {
  // Any of the three marks is enough. The last covers a virtual display that was already on and
  // was only used by the session.
  if (s.record.attached.empty() && s.record.parked.empty() && !s.record.virtual_display_used) co_return;
  auto rest_job = job(s.pool, [witness = s.attach_witness, parts = s.parts] {
    // The desktop is put back before the witness is deleted. If the process ended between the two,
    // the roads back would still find the file.
    bool changed = restore_desktop_at_rest(parts);
    std::error_code ec;
    // The form with an error code does not throw, so a witness that is already gone does not
    // matter.
    fs::remove(witness, ec);
    return changed;
  });
  auto rested = co_await std::move(rest_job);
  if (rested && *rested)
    say(s.events, "escritorio en reposo: pantalla virtual apagada y la principal de vuelta en tu monitor");
}

// The PC's own monitors parked behind the witness, unless the client asked for them to stay on.
asio::awaitable<void> park_own_monitors(StepContext& s) {
  if (!s.found_device) co_return;
  // Returning here keeps record.parked empty, so the restore has no monitor to reattach and the
  // ready line says the display stands beside the PC's own.
  if (s.request.display_mode == 1) {
    say(s.events, "modo extendido: el monitor del PC se queda encendido (lo pidió el aparato)");
    co_return;
  }
  auto park_job = job(s.pool, [witness = s.attach_witness, device = *s.found_device, parts = s.parts] {
    return write_runonce_restore_job(parts, witness, device);
  });
  auto parked = co_await std::move(park_job);
  // Three levels: whether the job answered, whether the witness was written, and the list of
  // parked monitors. A failed write does not stop the session, which goes on with the monitors
  // lit.
  if (parked && !*parked) {
    say(s.events, fmt::format("pantalla: no se pudo escribir el testigo que devuelve los monitores del PC ({}); se "
                              "quedan encendidos",
                              core::describe_error(parked->error())));
  } else if (parked && !(*parked)->empty()) {
    std::vector<std::string> names;
    for (const auto& p : **parked) names.push_back(p.name);
    say(s.events, fmt::format("monitor(es) del PC apartados mientras dura la sesión: {} (las ventanas se mudan a "
                              "la virtual; vuelven al terminar)",
                              joined(names, ", ")));
    // This list is all that reattach_own_monitors works from, so a monitor that is parked but not
    // noted here would not be asked back by the session's own restore.
    s.record.parked = **parked;
    auto single_job = void_job(s.pool, [parts = s.parts] { wait_single_display_job(parts); });
    (void)co_await std::move(single_job);
  }
}

// Undoes the parking. In the reverse order it runs before put_desktop_at_rest, so the PC's
// monitors are asked back while the virtual display is still on and the desktop is not left
// without a screen.
asio::awaitable<void> reattach_own_monitors(StepContext& s) {
  if (s.record.parked.empty()) co_return;
  auto reattach_job = void_job(s.pool, [parked = s.record.parked, parts = s.parts] {
    reattach_parked_displays(parts, parked);
    // The pause is part of the job, so the next undo starts only after it. It goes through the
    // clock of the parts, which lets a test run it without real waiting.
    parts.pause(std::chrono::milliseconds(900));
  });
  (void)co_await std::move(reattach_job);
  say(s.events, "pantalla(s) del PC devueltas");
}

// The virtual display at the client's size.
asio::awaitable<void> set_virtual_mode(StepContext& s) {
  if (!s.found_device) co_return;
  const auto width = s.request.width, height = s.request.height, refresh = s.request.fps;
  auto active_job = job(s.pool,
                        [found = *s.found_device, parts = s.parts] { return active_virtual_device_job(parts, found); });
  // From here on the steps use this name and not found_device: for the mode change, the primary,
  // the ready line and the display to capture. It is asked for after attaching and parking, when
  // the set of active displays may have changed.
  s.virtual_device = (co_await std::move(active_job)).value_or("");
  auto change_job = job(s.pool, [=, device = s.virtual_device, parts = s.parts] {
    return change_display_mode_job(parts, device, width, height, refresh);
  });
  auto changed = co_await std::move(change_job);
  // A job with no answer is treated as a refused size with nothing shown, so say_virtual_ready
  // reports a scaled image.
  s.virtual_mode = changed.value_or(
      std::pair{stream_contract::ModeChange{stream_contract::ModeChange::NoSuchMode{}}, ShownSize{}});
}

// In extended mode the client's display becomes the primary.
asio::awaitable<void> make_virtual_primary(StepContext& s) {
  // Only extended mode keeps the PC's monitors on by request, so only there does the primary have
  // to be moved over to the virtual display.
  if (!s.found_device || s.request.display_mode != 1) co_return;
  auto primary_job = job(s.pool, [device = s.virtual_device, witness = s.attach_witness, parts = s.parts] {
    return set_virtual_primary_job(parts, device, witness);
  });
  auto previous = co_await std::move(primary_job);
  // As with the parking, a witness that could not be written is an error of its own and ends the
  // step with the session still running. An answer without a name means no other display lost the
  // primary.
  if (previous && !*previous) {
    say(s.events, fmt::format("pantalla: no se pudo escribir el testigo que devuelve la principal ({}); la principal "
                              "sigue donde estaba",
                              core::describe_error(previous->error())));
  } else if (auto taken_from = previous ? **previous : std::nullopt) {
    say(s.events, fmt::format("la pantalla del aparato es ahora la principal (antes lo era {}; se devuelve al "
                              "terminar)",
                              *taken_from));
    // Recorded only when another display really was the primary; otherwise give_primary_back has
    // nothing to do.
    s.record.primary = *taken_from;
  }
}

// The witness goes with the primary unless a virtual display attached for the session still
// needs it for the desktop at rest.
asio::awaitable<void> give_primary_back(StepContext& s) {
  if (!s.record.primary) co_return;
  // The device and the keep flag are read from the record now, before the job is queued. When the
  // witness is kept, put_desktop_at_rest deletes it later in the same restore.
  auto primary_job = void_job(s.pool, [device = *s.record.primary, witness = s.attach_witness,
                                       keep = !s.record.attached.empty(), parts = s.parts] {
    (void)set_primary_display(parts, device);
    std::error_code ec;
    if (!keep) fs::remove(witness, ec);
  });
  (void)co_await std::move(primary_job);
}

// The virtual display the session streams, and how it came out.
asio::awaitable<void> say_virtual_ready(StepContext& s) {
  if (!s.found_device) co_return;
  const auto& device = s.virtual_device;
  const auto width = s.request.width, height = s.request.height;
  // Set even if the size was refused, since the virtual display is streamed anyway, only scaled.
  // The record's field becomes the capture display of the outcome, and session_virtual tells
  // change_own_mode to leave the PC's monitor alone.
  s.record.virtual_display_used = device;
  s.session_virtual = device;
  const auto& [outcome, shown] = s.virtual_mode;
  // Judged by the size shown and not by the outcome, so a mode that was already there counts as
  // well. The refresh is not compared: 1920×1080 asked at 120 and shown at 60 is still ready.
  if (shown && shown->width == width && shown->height == height) {
    bool beside = s.request.display_mode == 1 || s.record.parked.empty();
    // The refresh its mode has: a mode made for it keeps its own, whatever rate the client asked.
    say(s.events,
        fmt::format("pantalla virtual «{}» lista a {}×{}@{} (la que pide el aparato); {}", device, width, height,
                    shown->refresh, beside ? "junto al monitor del PC" : "es la única del escritorio"));
  } else {
    say(s.events,
        fmt::format("pantalla virtual «{}»: se pidió {}×{} y se quedó en {} porque {}; la imagen irá escalada", device,
                    width, height, shown_size_text(shown), stream_contract::mode_change_text(outcome)));
    stream_contract::send_host_event(
        s.events,
        stream_contract::HostEvent{stream_contract::HostEvent::DisplayNotice{"host.live.why.virtualSizeRefused"}});
  }
  co_return;
}

// The own display line.
asio::awaitable<void> say_own_display_request(StepContext& s) {
  say(s.events,
      fmt::format("pantalla: el aparato pide cambiar la resolución del PC: {} · el interruptor de este PC: {}",
                  s.request.change_resolution ? "SÍ" : "no",
                  s.config.match_client_resolution ? "encendido" : "apagado"));
  co_return;
}

// The own-mode change, when no virtual display took the session.
asio::awaitable<void> change_own_mode(StepContext& s) {
  // Asked only now, after the virtual display steps, because those can change which display comes
  // first. An unset callback gives no display and so no mode change.
  s.capture_default = s.default_capture ? s.default_capture() : std::nullopt;
  // The size_offered flag is deliberately not needed here. With virtual displays turned off in the
  // settings, a size the monitor lacks is still tried, and the NoSuchMode branch below then tells
  // the user what the monitor does offer.
  if (!s.wanted || s.session_virtual || !s.capture_default) co_return;
  const auto device = *s.capture_default;
  const auto width = s.request.width, height = s.request.height, refresh = s.request.fps;
  auto apply_job = job(s.pool,
                       [=, parts = s.parts] { return apply_display_mode_job(parts, device, width, height, refresh); });
  auto outcome =
      (co_await std::move(apply_job)).value_or(stream_contract::ModeChange{stream_contract::ModeChange::NoSuchMode{}});
  if (auto* changed = std::get_if<stream_contract::ModeChange::Changed>(&outcome.value)) {
    // The earlier mode may be unknown. The change still stands, and the undo then falls back to
    // the display's saved mode.
    if (changed->previous) {
      const auto& p = *changed->previous;
      say(s.events,
          fmt::format("pantalla: {} pasa de {}×{}@{} a {}×{}@{} para la sesión; volverá a {}×{}@{} al terminar", device,
                      p.width, p.height, p.refresh, changed->width, changed->height, changed->refresh, p.width,
                      p.height, p.refresh));
    } else {
      say(s.events,
          fmt::format("pantalla: {} pasa a {}×{}@{} para la sesión (no se pudo leer el modo anterior; volverá "
                      "a su modo guardado)",
                      device, changed->width, changed->height, changed->refresh));
    }
    // Recorded only for a real change, so a mode that was already there or was refused leaves
    // nothing to undo.
    s.record.mode = std::pair{device, changed->previous};
  } else if (std::holds_alternative<stream_contract::ModeChange::NoSuchMode>(outcome.value)) {
    auto largest_job = job(s.pool, [=, parts = s.parts] { return largest_display_modes_job(parts, device); });
    auto sizes = (co_await std::move(largest_job)).value_or(std::vector<std::pair<std::uint32_t, std::uint32_t>>{});
    std::vector<std::string> texts;
    for (const auto& [w, h] : sizes) texts.push_back(fmt::format("{}×{}", w, h));
    say(s.events, fmt::format("la pantalla {} no tiene el modo {}×{}; los mayores que ofrece son: {}. Para tener ese "
                              "modo hace falta añadirlo a la pantalla (o una pantalla virtual que ya lo traiga)",
                              device, width, height, joined(texts, " · ")));
  }
  // Sent for every outcome, including the two that get no line above: already there and refused.
  stream_contract::send_host_event(
      s.events, stream_contract::HostEvent{stream_contract::HostEvent::DisplayNote{outcome, device}});
}

asio::awaitable<void> put_own_mode_back(StepContext& s) {
  if (!s.record.mode) co_return;
  auto [device, previous] = *s.record.mode;
  // The closure owns its device name and earlier mode, so it does not depend on the record while
  // it runs on the pool.
  auto mode_job = void_job(s.pool, [device, previous, parts = s.parts] {
    std::optional<platform::DisplayMode> mode;
    // An earlier mode of 1920×1080@60 is passed as those three numbers. With none known, the empty
    // value asks for the saved mode.
    if (previous) mode = platform::DisplayMode{previous->width, previous->height, previous->refresh, 0};
    (void)open_host_displays(parts)->put_mode_back(device, mode);
  });
  (void)co_await std::move(mode_job);
  if (previous)
    say(s.events,
        fmt::format("pantalla: {} devuelta a {}×{}@{}", device, previous->width, previous->height, previous->refresh));
  else
    say(s.events, fmt::format("pantalla: {} devuelta a su modo guardado", device));
}

// The display the session streams: its mode, then HDR on it. One entry, whose undo also puts the
// mode back before HDR: the roads back do the same, and the session's restore keeps in step.
asio::awaitable<void> prepare_streamed_display(StepContext& s) {
  // The mode change is awaited to its end before HDR is touched, so the two never work on the
  // display at once.
  auto mode = change_own_mode(s);
  co_await std::move(mode);
  auto hdr = match_hdr(s);
  co_await std::move(hdr);
}

asio::awaitable<void> restore_streamed_display(StepContext& s) {
  auto mode = put_own_mode_back(s);
  co_await std::move(mode);
  auto hdr = put_hdr_back(s);
  co_await std::move(hdr);
}

// Settle.
asio::awaitable<void> settle(StepContext& s) {
  const auto& r = s.record;
  // The primary is not in this list because it moves only when a virtual display was found, and
  // say_virtual_ready has then already set virtual_display_used.
  bool changed = r.virtual_display_used || r.mode || r.hdr_switched_on || r.hdr_switched_off || !r.attached.empty() ||
                 !r.parked.empty();
  if (!changed) {
    say(s.events, "pantalla lista para la sesión (sin cambios)");
    co_return;
  }
  auto settle_job = job(s.pool, [parts = s.parts] { return wait_displays_settled_job(parts); });
  // No answer counts as 0 ms. The time only picks the wording below: 2499 says settled, 2500 says
  // the system was still changing, and the session goes on either way.
  auto waited = (co_await std::move(settle_job)).value_or(std::chrono::milliseconds(0));
  auto ms = waited.count();
  if (ms < 2500)
    say(s.events, fmt::format("pantalla lista para la sesión (asentada en {} ms)", ms));
  else
    say(s.events,
        fmt::format(
            "pantalla lista para la sesión (el sistema de pantallas seguía cambiando cosas tras {} ms; se sigue igual)",
            ms));
}

// The preparation runs these in order; the restore runs their undos the other way round, so each
// change is undone after everything done on top of it. Each step is one or more jobs on the pool,
// awaited before the next, so no two display changes overlap.
constexpr DisplayStep display_steps[] = {
    {"virtual display device", bring_virtual_device, remove_virtual_device},
    {"decision", say_decision, nullptr},
    {"virtual display on", attach_virtual_display, put_desktop_at_rest},
    {"own monitors parked", park_own_monitors, reattach_own_monitors},
    {"virtual display mode", set_virtual_mode, nullptr},  // the desktop at rest covers it
    {"virtual display primary", make_virtual_primary, give_primary_back},
    {"virtual display ready", say_virtual_ready, nullptr},
    {"own display request", say_own_display_request, nullptr},
    {"streamed display mode and HDR", prepare_streamed_display, restore_streamed_display},
    {"settle", settle, nullptr},
};

// The steps write through the context into the caller's record, so that record must outlive the
// context. Both callers hold it in their own coroutine frame.
StepContext step_context(const DisplayRequest& request, const HostConfig& config,
                         const stream_contract::HostEventSender& events, core::BlockingPool& pool,
                         const DisplayParts& parts, DisplayRestore& record) {
  return StepContext{.request = request,
                     .config = config,
                     .events = events,
                     .pool = pool,
                     .parts = parts,
                     .record = record,
                     // Where the roads back read them.
                     .attach_witness = parts.host_folder / attach_witness_name,
                     .hdr_witness = parts.host_folder / hdr_witness_name};
}

}  // namespace

// Takes its arguments by value so that they live in the coroutine frame across every wait. The
// pool is a reference and must outlive the coroutine.
asio::awaitable<DisplayRestore> session_display_prepare(DisplayRequest request,
                                                        std::shared_ptr<const HostConfig> config,
                                                        stream_contract::HostEventSender events,
                                                        DefaultCaptureDisplay default_capture, core::BlockingPool& pool,
                                                        DisplayParts parts) {
  DisplayRestore record;
  auto steps = step_context(request, *config, events, pool, parts, record);
  steps.default_capture = std::move(default_capture);
  auto planned = plan(steps);
  bool may_change = co_await std::move(planned);
  // Returning the empty record tells the restore that nothing was changed.
  if (!may_change) co_return record;
  for (const auto& step : display_steps) {
    if (step.prepare == nullptr) continue;
    auto run = step.prepare(steps);
    co_await std::move(run);
  }
  co_return record;
}

asio::awaitable<void> restore_after_session(DisplayRestore restore, std::shared_ptr<const HostConfig> config,
                                            stream_contract::HostEventSender events, core::BlockingPool& pool,
                                            DisplayParts parts) {
  // The undos run from the record, not from what a client asked, so an empty request is enough to
  // fill the context.
  const DisplayRequest none{};
  auto steps = step_context(none, *config, events, pool, parts, restore);
  // From last to first this gives the streamed display's mode and HDR, the primary, the parked
  // monitors, the desktop at rest and finally the virtual device.
  for (auto step = std::rbegin(display_steps); step != std::rend(display_steps); ++step) {
    if (step->restore == nullptr) continue;
    auto run = step->restore(steps);
    co_await std::move(run);
  }
  say(events, "pantallas del PC recogidas; el escritorio queda como estaba");
}

SessionServices& with_display_services(SessionServices& services, DefaultCaptureDisplay default_capture,
                                       core::BlockingPool& pool, DisplayParts parts) {
  // The captures live in the stored closure and not in the coroutine frame, so the slot must stay
  // in place until a started coroutine has read them. The pool is held by reference, the rest by
  // copy.
  services.prepare_displays = [default_capture, &pool, parts](
                                  DisplayRequest request, std::optional<AppEntry>,
                                  std::shared_ptr<const HostConfig> config,
                                  stream_contract::HostEventSender events) -> asio::awaitable<DisplayPrepOutcome> {
    auto task = session_display_prepare(std::move(request), std::move(config), std::move(events), default_capture, pool,
                                        parts);
    auto record = co_await std::move(task);
    DisplayPrepOutcome outcome;
    // Copied before the record is moved into the outcome on the next line; the other way round it
    // would read a moved-from record.
    outcome.capture_display = record.virtual_display_used;
    outcome.changes = std::move(record);
    co_return outcome;
  };
  services.restore_displays = [&pool, parts](DisplayPrepOutcome outcome, std::shared_ptr<const HostConfig> config,
                                             stream_contract::HostEventSender events) -> asio::awaitable<void> {
    auto task = restore_after_session(std::move(outcome.changes), std::move(config), std::move(events), pool, parts);
    co_await std::move(task);
  };
  return services;
}

}  // namespace larkspool::stream_host
