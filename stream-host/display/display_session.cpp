// The session's display preparation and restore.
#include "stream-host/display/display_session.h"

#include <fmt/format.h>

#include <cstdlib>

#include "stream-host/display/display_clock.h"
#include "stream-host/contract/display_enumeration.h"
#include "stream-host/display/display_switching.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/display/session_jobs.h"
#include "stream-host/session/detail/pool_job.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/host_shared.h"
#include "core/text/utf8.h"
#include "platform/options.h"
#include "platform/process/thread.h"

namespace larkspool::stream_host {

namespace fs = std::filesystem;

namespace {

// A job's answer, or none when it did not complete. Each step is one job on the pool, awaited
// before the next, so no two display changes overlap and none runs on a runtime worker. Callers
// name the job before awaiting it (core/async/coroutine_rules.h).
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> job(core::BlockingPool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  auto answer = [fn = std::move(fn)]() mutable -> std::optional<R> { return fn(); };
  auto work = detail::run_on_pool(pool, std::move(answer));
  auto value = co_await std::move(work);
  co_return value;
}

template <class F>
asio::awaitable<bool> void_job(core::BlockingPool& pool, F fn) {
  auto done = [fn = std::move(fn)]() mutable {
    fn();
    return true;
  };
  auto work = job(pool, std::move(done));
  auto value = co_await std::move(work);
  co_return value.has_value();
}

void say(const HostEventSender& events, std::string text) {
  send_host_event(events, HostEvent{HostEvent::Log{std::move(text)}});
}

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

fs::path state_folder(const HostShared& shared) {
  auto folder = shared.config.paired_path.parent_path();
  return folder.empty() ? host_state_dir() : folder;
}

}  // namespace

std::optional<std::string> default_capture_display() {
  // Without a display there is no output to capture.
  if (platform::platform_options().x_display.empty()) return std::nullopt;
  // With XRandR the capture's outputs are the displays on the desktop, the primary first.
  if (platform::display_backend().backend == platform::DisplayBackend::XRandr) {
    std::optional<std::string> first;
    for (const auto& shown : enumerate_displays()) {
      if (!shown.active || is_virtual_display_name(shown.name)) continue;
      if (shown.primary) return shown.device;
      if (!first) first = shown.device;
    }
    return first;
  }
  // Otherwise the capture side's first output is the X display's first screen.
  return std::string("\\\\.\\DISPLAY1");
}

asio::awaitable<DisplayRestore> session_display_prepare(DisplayRequest request, std::shared_ptr<HostShared> shared,
                                                        HostEventSender events, DefaultCaptureDisplay default_capture,
                                                        core::BlockingPool& pool) {
  DisplayRestore record;
  const HostConfig& config = shared->config;
  const auto width = request.width, height = request.height, refresh = request.fps;
  const auto attach_witness = state_folder(*shared) / attach_witness_name;
  const auto hdr_witness = state_folder(*shared) / hdr_witness_name;

  // 2. The PC's own display.
  auto own_job = job(pool, [=] { return check_own_display_mode_job(width, height); });
  auto own = co_await std::move(own_job);
  auto [already_at_size, size_offered] = own.value_or(std::pair{false, false});
  bool wanted = request.change_resolution || config.match_client_resolution;
  bool virtual_needed = wanted && !already_at_size && !size_offered;
  bool extended = request.display_mode == 1;

  // On X the virtual display is an output without a monitor: a server with none has no place for
  // it, and the session streams the desktop scaled.
  std::optional<std::string> no_place;
  if (virtual_needed && config.virtual_display) {
    auto place_job = job(pool, [] { return platform::virtual_display_unavailable(); });
    no_place = (co_await std::move(place_job)).value_or(std::nullopt);
    if (no_place) {
      say(events, *no_place);
      send_host_event(events, HostEvent{HostEvent::DisplayNotice{"host.live.why.noFreeXOutput"}});
    }
  }
  const bool use_virtual = virtual_needed && config.virtual_display && !no_place;

  // Without the witness a crash would leave the PC's monitors parked with no road back: the
  // session then changes nothing and streams the desktop as it is.
  if (use_virtual) {
    auto writable_job = job(pool, [=] { return witness_writable_job(attach_witness); });
    auto writable = co_await std::move(writable_job);
    if (!writable || !*writable) {
      std::string why = writable ? core::describe_error(writable->error()) : "no se pudo comprobar";
      say(events, fmt::format("pantalla: no se puede escribir el testigo que devuelve las pantallas ({}); no se cambia "
                              "ninguna y se transmite el escritorio tal cual",
                              why));
      co_return record;
    }
  }

  // 3. The virtual display device, with the size in its list.
  if (use_virtual) {
    auto prep_job = job(pool, [=] { return reload_virtual_display_job(width, height); });
    if (auto prep = co_await std::move(prep_job)) {
      if (!prep->was_present && prep->switched_on)
        say(events, fmt::format("pantalla virtual: dispositivo traído para la sesión, ya con {}×{} en su lista", width, height));
      else if (!prep->was_present)
        say(events, "pantalla virtual: no se pudo traer el dispositivo (¿falta la tarea de encendido?); la imagen irá escalada");
      else if (prep->resolution_added && prep->reloaded)
        say(events, fmt::format("pantalla virtual: {}×{} no estaba en su lista; se ha añadido y recargado, así que esta "
                                "sesión ya sale exacta",
                                width, height));
      else if (prep->resolution_added)
        say(events, fmt::format("pantalla virtual: {}×{} no estaba en su lista y se ha apuntado, pero no se pudo recargar "
                                "el dispositivo (¿falta la tarea de recarga?); esta sesión va encajada",
                                width, height));
    }
  }

  // 4. The decision.
  std::string_view reason = !wanted           ? "nadie ha pedido cambiar la resolución del PC"
                            : already_at_size ? "tu pantalla YA está a esa resolución"
                            : size_offered    ? "tu propia pantalla admite esa resolución, así que se le cambia el modo"
                                              : "tu pantalla no admite esa resolución";
  std::string_view decision =
      !virtual_needed           ? "NO hace falta pantalla virtual"
      : !config.virtual_display ? "haría falta pantalla virtual, pero está apagada en los ajustes; la imagen irá escalada"
      : no_place                ? "haría falta pantalla virtual, pero este servidor X no tiene salida libre para ella; la "
                                  "imagen irá escalada"
                                : "se usa pantalla virtual";
  say(events, fmt::format("pantalla: el aparato pide {}×{} · {} → {}", width, height, reason, decision));

  // 6. The virtual display path.
  std::optional<std::string> session_virtual;
  if (use_virtual) {
    auto attach_job = job(pool, [] { return attach_virtual_displays_job(); });
    auto attached = co_await std::move(attach_job);
    if (attached && !attached->empty()) {
      say(events, fmt::format("pantalla virtual encendida para la sesión: {}", joined(*attached, ", ")));
      record.attached = *attached;
    }
    auto configured = config.virtual_display_device;
    auto find_job = job(pool, [configured] { return find_virtual_display_job(configured); });
    auto found = co_await std::move(find_job);
    if (!found || !*found) {
      say(events, "pantalla virtual pedida, pero no hay ninguna en este PC; se transmite la de siempre");
    } else {
      std::string found_device = (*found)->first;
      if (extended) {
        say(events, "modo extendido: el monitor del PC se queda encendido (lo pidió el aparato)");
      } else {
        auto park_job = job(pool, [=] { return write_runonce_restore_job(attach_witness, found_device); });
        auto parked = co_await std::move(park_job);
        if (parked && !*parked) {
          say(events, fmt::format("pantalla: no se pudo escribir el testigo que devuelve los monitores del PC ({}); se "
                                  "quedan encendidos",
                                  core::describe_error(parked->error())));
        } else if (parked && !(*parked)->empty()) {
          std::vector<std::string> names;
          for (const auto& p : **parked) names.push_back(p.name);
          say(events, fmt::format("monitor(es) del PC apartados mientras dura la sesión: {} (las ventanas se mudan a "
                                  "la virtual; vuelven al terminar)",
                                  joined(names, ", ")));
          record.parked = **parked;
          auto single_job = void_job(pool, [] { wait_single_display_job(); });
          (void)co_await std::move(single_job);
        }
      }
      auto active_job = job(pool, [=] { return active_virtual_device_job(found_device); });
      auto device = (co_await std::move(active_job)).value_or("");
      auto change_job = job(pool, [=] { return change_display_mode_job(device, width, height, refresh); });
      auto changed = co_await std::move(change_job);
      auto [outcome, shown] = changed.value_or(std::pair{ModeChange{ModeChange::NoSuchMode{}}, ShownSize{}});
      if (extended) {
        auto primary_job = job(pool, [=] { return set_virtual_primary_job(device, attach_witness); });
        auto previous = co_await std::move(primary_job);
        if (previous && !*previous) {
          say(events, fmt::format("pantalla: no se pudo escribir el testigo que devuelve la principal ({}); la principal "
                                  "sigue donde estaba",
                                  core::describe_error(previous->error())));
        } else if (auto taken_from = previous ? **previous : std::nullopt) {
          say(events, fmt::format("la pantalla del aparato es ahora la principal (antes lo era {}; se devuelve al "
                                  "terminar)",
                                  *taken_from));
          record.primary = *taken_from;
        }
      }
      record.virtual_display_used = device;
      session_virtual = device;
      if (shown && shown->first == width && shown->second == height) {
        say(events, fmt::format("pantalla virtual «{}» lista a {}×{}@{} (la que pide el aparato); {}", device, width,
                                height, refresh,
                                extended || record.parked.empty() ? "junto al monitor del PC" : "es la única del escritorio"));
      } else {
        say(events, fmt::format("pantalla virtual «{}»: se pidió {}×{} y quedó en {} ({}); la imagen irá escalada",
                                device, width, height, shown_size_text(shown), mode_change_text(outcome)));
      }
    }
  }

  // 7. The own display line.
  say(events, fmt::format("pantalla: el aparato pide cambiar la resolución del PC: {} · el interruptor de este PC: {}",
                          request.change_resolution ? "SÍ" : "no",
                          config.match_client_resolution ? "encendido" : "apagado"));

  // 8. The own-mode change.
  std::optional<std::string> capture_default = default_capture ? default_capture() : std::nullopt;
  if (wanted && !session_virtual && capture_default) {
    auto device = *capture_default;
    auto apply_job = job(pool, [=] { return apply_display_mode_job(device, width, height, refresh); });
    auto outcome = (co_await std::move(apply_job)).value_or(ModeChange{ModeChange::NoSuchMode{}});
    if (auto* changed = std::get_if<ModeChange::Changed>(&outcome.value)) {
      if (changed->previous) {
        const auto& p = *changed->previous;
        say(events, fmt::format("pantalla: {} pasa de {}×{}@{} a {}×{}@{} para la sesión; volverá a {}×{}@{} al terminar",
                                device, p.width, p.height, p.refresh, changed->width, changed->height, changed->refresh,
                                p.width, p.height, p.refresh));
      } else {
        say(events, fmt::format("pantalla: {} pasa a {}×{}@{} para la sesión (no se pudo leer el modo anterior; volverá "
                                "al guardado en el registro)",
                                device, changed->width, changed->height, changed->refresh));
      }
      record.mode = std::pair{device, changed->previous};
    } else if (std::holds_alternative<ModeChange::NoSuchMode>(outcome.value)) {
      auto largest_job = job(pool, [=] { return largest_display_modes_job(device); });
      auto sizes = (co_await std::move(largest_job)).value_or(std::vector<std::pair<std::uint32_t, std::uint32_t>>{});
      std::vector<std::string> texts;
      for (const auto& [w, h] : sizes) texts.push_back(fmt::format("{}×{}", w, h));
      say(events, fmt::format("la pantalla {} no tiene el modo {}×{}; los mayores que ofrece son: {}. Para tener ese "
                              "modo hace falta añadirlo a la pantalla (o una pantalla virtual que ya lo traiga)",
                              device, width, height, joined(texts, " · ")));
    }
    send_host_event(events, HostEvent{HostEvent::DisplayNote{outcome, device}});
  }

  // 9. HDR.
  std::optional<std::string> hdr_display = session_virtual;
  if (!hdr_display) {
    auto configured = std::string(core::trim_unicode_space(config.capture_display));
    if (!configured.empty()) hdr_display = configured;
    else hdr_display = capture_default;
  }
  if (hdr_display) {
    auto device = *hdr_display;
    bool on_virtual = session_virtual && device == *session_virtual;
    auto reapply = [&](bool after_on) -> asio::awaitable<void> {
      auto reapply_job = job(pool, [=] { return reapply_session_mode_job(device, width, height, refresh); });
      auto result = co_await std::move(reapply_job);
      if (!result) co_return;
      std::string_view when = after_on ? "al encenderlo" : "al apagarlo";
      if (std::holds_alternative<ReapplyOutcome::Reapplied>(result->value)) {
        say(events, fmt::format("HDR: {}, {} había vuelto a otro modo; se ha vuelto a poner a {}×{}@{}", when, device,
                                width, height, refresh));
      } else if (auto* not_seen = std::get_if<ReapplyOutcome::NotSeen>(&result->value)) {
        say(events, fmt::format("HDR: {}, {} volvió a otro modo y no se pudo devolver a {}×{}@{} ({}); la imagen irá "
                                "escalada",
                                when, device, width, height, refresh, not_seen->text));
      }
    };
    if (request.hdr && config.ten_bit_encoder) {
      auto hdr_job = job(pool, [=] { return hdr_for_session_job(device, hdr_witness); });
      auto result = (co_await std::move(hdr_job))
                        .value_or(std::variant<HdrOnStatus, std::string>{std::string("no se pudo consultar")});
      if (auto* error = std::get_if<std::string>(&result)) {
        say(events, fmt::format("HDR: el aparato lo pidió, pero en {} no se puede encender el HDR ({}); irá "
                                "contenido SDR dentro del contenedor HDR",
                                device, *error));
      } else {
        auto& status = std::get<HdrOnStatus>(result);
        say(events, fmt::format("HDR: el aparato lo pidió; el HDR en {}: {}", device, status.text));
        if (status.switched) {
          record.hdr_switched_on = device;
          if (on_virtual) co_await reapply(true);
        }
      }
    } else {
      // HDR switched off on the session's own virtual display goes with it; anywhere else a
      // witness lets every road switch it back on.
      std::optional<fs::path> witness = on_virtual ? std::nullopt : std::optional<fs::path>(hdr_witness);
      auto hdr_job = job(pool, [=] { return hdr_off_for_session_job(device, witness); });
      auto result = (co_await std::move(hdr_job))
                        .value_or(std::variant<HdrOffStatus, std::string>{std::string("no se pudo consultar")});
      if (auto* error = std::get_if<std::string>(&result)) {
        say(events, fmt::format("HDR: el aparato NO lo pidió y el HDR está encendido en {}, pero no se pudo apagar "
                                "({}); la imagen puede salir lavada",
                                device, *error));
      } else if (std::get<HdrOffStatus>(result).switched) {
        say(events, fmt::format("HDR: el aparato NO lo pidió y el HDR estaba encendido en {}: apagado para la "
                                "sesión{}",
                                device, on_virtual ? "" : " (se vuelve a encender al terminar)"));
        if (on_virtual) co_await reapply(false);
        else record.hdr_switched_off = device;
      }
    }
  }

  // 10. Settle.
  bool changed = record.virtual_display_used || record.mode || record.hdr_switched_on || record.hdr_switched_off ||
                 !record.attached.empty() || !record.parked.empty();
  if (!changed) {
    say(events, "pantalla lista para la sesión (sin cambios)");
  } else {
    auto settle_job = job(pool, [] { return wait_displays_settled_job(); });
    auto waited = (co_await std::move(settle_job)).value_or(std::chrono::milliseconds(0));
    auto ms = waited.count();
    if (ms < 2500) say(events, fmt::format("pantalla lista para la sesión (asentada en {} ms)", ms));
    else say(events, fmt::format("pantalla lista para la sesión (el sistema de pantallas seguía cambiando cosas tras {} ms; se sigue igual)", ms));
  }
  co_return record;
}

asio::awaitable<void> restore_after_session(DisplayRestore restore, std::shared_ptr<HostShared> shared,
                                            HostEventSender events, core::BlockingPool& pool) {
  const auto attach_witness = state_folder(*shared) / attach_witness_name;
  const auto hdr_witness = state_folder(*shared) / hdr_witness_name;

  // 1. Mode.
  if (restore.mode) {
    auto [device, previous] = *restore.mode;
    auto mode_job = void_job(pool, [device, previous] {
      if (previous) {
        platform::DevMode mode;
        mode.fields = platform::dm_pelswidth | platform::dm_pelsheight | platform::dm_displayfrequency;
        mode.width = previous->width;
        mode.height = previous->height;
        mode.refresh = previous->refresh;
        if (platform::change_display_settings_ex(device, &mode, 0) == platform::disp_change_successful) return;
      }
      (void)platform::change_display_settings_ex(device, nullptr, 0);
    });
    (void)co_await std::move(mode_job);
    if (previous)
      say(events, fmt::format("pantalla: {} devuelta a {}×{}@{}", device, previous->width, previous->height,
                              previous->refresh));
    else
      say(events, fmt::format("pantalla: {} devuelta al modo guardado en el registro", device));
  }

  // 2. HDR the session switched off.
  if (restore.hdr_switched_off) {
    auto device = *restore.hdr_switched_off;
    auto hdr_job = job(pool, [device, hdr_witness] {
      auto switched = set_display_hdr(device, true);
      std::error_code ec;
      fs::remove(hdr_witness, ec);
      return switched;
    });
    auto result = co_await std::move(hdr_job);
    if (result && *result)
      say(events, fmt::format("HDR: el HDR en {} encendido de nuevo (lo apagó la sesión porque el aparato no lo "
                              "quería)",
                              device));
    else
      say(events, fmt::format("HDR: no se pudo volver a encender el HDR en {} ({}); enciéndelo en los ajustes de "
                              "pantalla del escritorio",
                              device, result ? result->error() : std::string("no se pudo")));
  }

  // 3. HDR the session switched on.
  if (restore.hdr_switched_on) {
    auto device = *restore.hdr_switched_on;
    auto hdr_job = job(pool, [device, hdr_witness] {
      auto switched = set_display_hdr(device, false);
      std::error_code ec;
      fs::remove(hdr_witness, ec);
      return switched;
    });
    auto result = co_await std::move(hdr_job);
    if (result && *result)
      say(events, fmt::format("HDR: el HDR en {} apagado de nuevo (lo encendió la sesión)", device));
    else
      say(events, fmt::format("HDR: no se pudo apagar el HDR en {} ({}); si tu escritorio se ve distinto, apágalo "
                              "en los ajustes de pantalla",
                              device, result ? result->error() : std::string("no se pudo")));
  }

  // 4. Parked monitors.
  bool had_parked = !restore.parked.empty();
  if (had_parked) {
    auto parked = std::move(restore.parked);
    auto reattach_job = void_job(pool, [parked] {
      reattach_parked_displays(parked);
      display_pause(std::chrono::milliseconds(900));
    });
    (void)co_await std::move(reattach_job);
    say(events, "pantalla(s) del PC devueltas");
  }

  // 5. Primary.
  if (restore.primary) {
    auto device = *restore.primary;
    bool keep = !restore.attached.empty();
    auto primary_job = void_job(pool, [device, attach_witness, keep] {
      (void)set_primary_display(device);
      std::error_code ec;
      if (!keep) fs::remove(attach_witness, ec);
    });
    (void)co_await std::move(primary_job);
  }

  // 6. Desktop at rest.
  if (!restore.attached.empty() || had_parked || restore.virtual_display_used) {
    auto rest_job = job(pool, [attach_witness] {
      bool changed = restore_desktop_at_rest();
      std::error_code ec;
      fs::remove(attach_witness, ec);
      return changed;
    });
    auto rested = co_await std::move(rest_job);
    if (rested && *rested) say(events, "escritorio en reposo: pantalla virtual apagada y la principal de vuelta en tu monitor");
  }

  // 7. Virtual display off.
  auto off_job = job(pool, []() -> std::optional<bool> {
    if (!virtual_monitor_present()) return std::nullopt;
    return run_vdd_task(false);
  });
  auto off = co_await std::move(off_job);
  if (off && *off) {
    if (**off) say(events, "pantalla virtual retirada del sistema: tu lista de pantallas vuelve a tener solo las tuyas");
    else say(events, "aviso: no se pudo retirar el dispositivo de pantalla virtual (¿falta la tarea de apagado?); seguirá "
                     "apareciendo en tu lista de pantallas");
  }

  say(events, "pantallas del PC recogidas; el escritorio queda como estaba");
}

SessionServices& with_display_services(SessionServices& services, DefaultCaptureDisplay default_capture) {
  static core::BlockingPool pool(4, [] { platform::set_current_thread_name("pantallas-bloq"); });
  services.prepare_displays = [default_capture](DisplayRequest request, std::optional<AppEntry>,
                                                std::shared_ptr<HostShared> host,
                                                HostEventSender events) -> asio::awaitable<DisplayPrepOutcome> {
    auto task = session_display_prepare(std::move(request), std::move(host), std::move(events), default_capture, pool);
    auto record = co_await std::move(task);
    DisplayPrepOutcome outcome;
    outcome.capture_display = record.virtual_display_used;
    outcome.changes = std::make_shared<DisplayRestore>(std::move(record));
    co_return outcome;
  };
  services.restore_displays = [](DisplayPrepOutcome outcome, std::shared_ptr<HostShared> host,
                                 HostEventSender events) -> asio::awaitable<void> {
    DisplayRestore record;
    if (auto changes = std::static_pointer_cast<DisplayRestore>(outcome.changes)) record = std::move(*changes);
    auto task = restore_after_session(std::move(record), std::move(host), std::move(events), pool);
    co_await std::move(task);
  };
  return services;
}

}  // namespace larkspool::stream_host
