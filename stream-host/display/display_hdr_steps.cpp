// The session's HDR steps: HDR matched to what the client asked on the display it streams, and
// put back at the end.
#include <fmt/format.h>

#include "core/text/utf8.h"
#include "stream-host/display/detail/session_steps.h"
#include "stream-host/display/display_switching.h"

namespace larkspool::stream_host::detail {

namespace fs = std::filesystem;

namespace {

// After HDR switched on or off on the session's own virtual display, its mode may have gone back
// to another.
asio::awaitable<void> reapply_virtual_mode(StepContext& s, std::string device, bool after_on) {
  // Copied out so that the pool job holds its own values and does not reach into s from another
  // thread.
  const auto width = s.request.width, height = s.request.height, refresh = s.request.fps;
  auto reapply_job = job(
      s.pool, [=, parts = s.parts] { return reapply_session_mode_job(parts, device, width, height, refresh); });
  auto result = co_await std::move(reapply_job);
  // The job did not complete, so there is no outcome to tell the client about. The other outcomes
  // not handled below are passed over silently too.
  if (!result) co_return;
  std::string_view when = after_on ? "al encenderlo" : "al apagarlo";
  if (std::holds_alternative<ReapplyOutcome::Reapplied>(result->value)) {
    say(s.events, fmt::format("HDR: {}, {} había vuelto a otro modo; se ha vuelto a poner a {}×{}@{}", when, device,
                              width, height, refresh));
  } else if (auto* not_seen = std::get_if<ReapplyOutcome::NotSeen>(&result->value)) {
    say(s.events, fmt::format("HDR: {}, {} volvió a otro modo y no se pudo devolver a {}×{}@{} ({}); la imagen irá "
                              "escalada",
                              when, device, width, height, refresh, not_seen->text));
  }
}

// Asks for HDR on device and reports the answer. Only a real change is recorded for put_hdr_back,
// and only the session's virtual display then has its mode checked again.
asio::awaitable<void> switch_hdr_on(StepContext& s, std::string device, bool on_virtual) {
  auto hdr_job = job(s.pool, [device, witness = s.hdr_witness, parts = s.parts] {
    return hdr_for_session_job(parts, device, witness);
  });
  // A job that did not complete is turned into an error text, so it takes the same path as a
  // refusal by the display.
  auto result = (co_await std::move(hdr_job))
                    .value_or(std::variant<HdrOnStatus, std::string>{std::string("no se pudo consultar")});
  if (auto* error = std::get_if<std::string>(&result)) {
    say(s.events, fmt::format("HDR: el aparato lo pidió, pero en {} no se puede encender el HDR ({}); irá "
                              "contenido SDR dentro del contenedor HDR",
                              device, *error));
    co_return;
  }
  auto& status = std::get<HdrOnStatus>(result);
  say(s.events, fmt::format("HDR: el aparato lo pidió; el HDR en {}: {}", device, status.text));
  // Nothing was changed by the session, so nothing is recorded and put_hdr_back will leave this
  // display as it is.
  if (!status.switched) co_return;
  // Recorded before the next await, so the way back knows of the switch whatever comes of the mode
  // check.
  s.record.hdr_switched_on = device;
  if (!on_virtual) co_return;
  auto reapply = reapply_virtual_mode(s, device, true);
  co_await std::move(reapply);
}

// HDR switched off on the session's own virtual display goes with it; anywhere else a witness lets
// every road switch it back on.
asio::awaitable<void> switch_hdr_off(StepContext& s, std::string device, bool on_virtual) {
  std::optional<fs::path> witness = on_virtual ? std::nullopt : std::optional<fs::path>(s.hdr_witness);
  auto hdr_job = job(s.pool, [=, parts = s.parts] { return hdr_off_for_session_job(parts, device, witness); });
  auto result = (co_await std::move(hdr_job))
                    .value_or(std::variant<HdrOffStatus, std::string>{std::string("no se pudo consultar")});
  if (auto* error = std::get_if<std::string>(&result)) {
    say(s.events, fmt::format("HDR: el aparato NO lo pidió y el HDR está encendido en {}, pero no se pudo apagar "
                              "({}); la imagen puede salir lavada",
                              device, *error));
    co_return;
  }
  // Without a switch there is nothing to say, to record or to put back.
  if (!std::get<HdrOffStatus>(result).switched) co_return;
  say(s.events, fmt::format("HDR: el aparato NO lo pidió y el HDR estaba encendido en {}: apagado para la "
                            "sesión{}",
                            device, on_virtual ? "" : " (se vuelve a encender al terminar)"));
  // The two kinds of display part here. An ordinary one is recorded so that put_hdr_back switches
  // HDR on again, and its mode is left alone. The virtual one is not recorded, but its mode may
  // need to be set again.
  if (!on_virtual) {
    s.record.hdr_switched_off = device;
    co_return;
  }
  auto reapply = reapply_virtual_mode(s, device, false);
  co_await std::move(reapply);
}

}  // namespace

// HDR on the display the session streams, as the client asked.
asio::awaitable<void> match_hdr(StepContext& s) {
  // The display is chosen in order: the session's virtual one, then the configured one, then the
  // default capture display found by an earlier step. That step must therefore have filled s
  // before this runs.
  std::optional<std::string> hdr_display = s.session_virtual;
  if (!hdr_display) {
    // Trimmed first, so a setting of nothing but spaces counts as unset and falls through to the
    // default.
    auto configured = std::string(core::trim_unicode_space(s.config.capture_display));
    if (!configured.empty())
      hdr_display = configured;
    else
      hdr_display = s.capture_default;
  }
  // With no display known, HDR is left untouched.
  if (!hdr_display) co_return;
  bool on_virtual = s.session_virtual && *hdr_display == *s.session_virtual;
  // Both conditions are needed to switch on. A client that asks for HDR while ten_bit_encoder is
  // false takes the other branch, so HDR is switched off if it was on.
  if (s.request.hdr && s.config.ten_bit_encoder) {
    auto on = switch_hdr_on(s, *hdr_display, on_virtual);
    co_await std::move(on);
  } else {
    auto off = switch_hdr_off(s, *hdr_display, on_virtual);
    co_await std::move(off);
  }
}

// HDR back the way it was, its witness removed: on where the session switched it off, off where
// it switched it on.
asio::awaitable<void> put_hdr_back(StepContext& s) {
  // The flag is the state to return to, hence the crossed fields: true reads hdr_switched_off and
  // false reads hdr_switched_on. If the session switched HDR off on one display, the first pass
  // switches it on there and the second finds nothing to do. A failure in the first pass does not
  // stop the second.
  for (bool on : {true, false}) {
    const auto& switched = on ? s.record.hdr_switched_off : s.record.hdr_switched_on;
    if (!switched) continue;
    auto device = *switched;
    auto hdr_job = job(s.pool, [device, on, witness = s.hdr_witness, parts = s.parts] {
      // The witness is removed only after this call returns, so a crash before then still leaves
      // it on disk. It is removed even when the call reports an error. The error_code form keeps a
      // failed removal from throwing, and its result is ignored.
      auto done = set_display_hdr(parts, device, on);
      std::error_code ec;
      fs::remove(witness, ec);
      return done;
    });
    auto result = co_await std::move(hdr_job);
    // Two layers are tested: result is empty when the job did not complete, and *result is false
    // when the display refused the change.
    if (result && *result) {
      say(s.events, on ? fmt::format("HDR: el HDR en {} encendido de nuevo (lo apagó la sesión porque el aparato no lo "
                                     "quería)",
                                     device)
                       : fmt::format("HDR: el HDR en {} apagado de nuevo (lo encendió la sesión)", device));
      continue;
    }
    // Only a completed job carries an error text, so the other case gets a fixed one.
    std::string why = result ? result->error() : std::string("no se pudo");
    say(s.events, on ? fmt::format("HDR: no se pudo volver a encender el HDR en {} ({}); enciéndelo en los ajustes de "
                                   "pantalla del escritorio",
                                   device, why)
                     : fmt::format("HDR: no se pudo apagar el HDR en {} ({}); si tu escritorio se ve distinto, apágalo "
                                   "en los ajustes de pantalla",
                                   device, why));
  }
}

}  // namespace larkspool::stream_host::detail
