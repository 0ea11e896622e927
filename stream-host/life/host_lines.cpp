// The host's events in the status and in the log.
#include "stream-host/life/host_lines.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/clocks/unix_clock.h"
#include "core/net/endpoint_text.h"
#include "stream-contract/mode_change.h"
#include "stream-host/state/private_address.h"

namespace larkspool::stream_host {

namespace contract = stream_contract;

namespace {

// Turns host events into state and text along two separate paths. Session events go through
// apply_host_event, which changes the HostStatus it is given and writes at most one log line per
// event. Server events change no state here: server_event_log_text builds the line and
// server_event_fold_kind names the group it may be folded under, and both leave the writing to the
// caller. The prefix "host de streaming: " is added by log_line on the first path but spelled out
// in each string on the second, so text handed to log_line must come without it.
void log_line(const core::Log& log, std::string_view text) { log.line(fmt::format("host de streaming: {}", text)); }

}  // namespace

// Returns the sentence without the log prefix, which log_line adds. For title "X", status 0 and
// the lines "a" and "b" it ends in «a» «b», each line quoted on its own; with no lines it says
// that nothing was written.
std::string app_end_log_text(const contract::HostEvent::AppEnded& ended) {
  // 0xFFFFFFFF marks an exit status that could not be read, so it is put into words instead of
  // being printed as a number.
  auto how = ended.exit_status == 0xFFFFFFFF ? std::string("terminó sin que se pudiera saber su código de salida")
                                             : fmt::format("terminó con el código de salida {}", ended.exit_status);
  std::string said = "no escribió nada";
  if (!ended.last_lines.empty()) {
    said = "lo último que escribió:";
    for (const auto& line : ended.last_lines) said += fmt::format(" «{}»", line);
  }
  return fmt::format("la aplicación «{}» {}, y la sesión termina con ella; {}", ended.title, how, said);
}

// Applies one session-side event to the status and logs it.
void apply_host_event(HostStatus& status, contract::HostEvent event, const core::Log& log) {
  // The event comes in by value and the visitor takes a non-const reference, so branches may move
  // strings out of it. There is no final else: an alternative without a branch compiles and does
  // nothing.
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, contract::HostEvent::Launched>) {
          // A launch clears what the previous session left behind, both its error and its
          // application's end. Ended leaves these two in place, so they stay readable until this
          // point.
          status.error.reset();
          status.app_end.reset();
          SessionStatus session;
          session.client = std::move(e.client);
          session.phase = "launched";
          session.since = core::unix_now();
          // The session is replaced whole, so no size, statistics or control flag of an earlier
          // one survives into the new one.
          status.session = std::move(session);
          log_line(log, "sesión lanzada");
        } else if constexpr (std::is_same_v<E, contract::HostEvent::AppStarted>) {
          log_line(log, fmt::format("aplicación {} arrancada (pid {})", e.app_id, e.pid));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Announced>) {
          // An announcement without a launch before it still gets a session, whose client and
          // start time keep their defaults. After a launch the existing session is filled in,
          // keeping its client and since.
          if (!status.session) status.session = SessionStatus{};
          auto& session = *status.session;
          session.phase = "announced";
          session.width = e.width;
          session.height = e.height;
          session.fps = e.fps;
          session.bitrate_kbps = e.bitrate_kbps;
          session.audio_channels = e.audio_channels;
          session.codec = std::string(codec_status_text(e.codec));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::ControlConnected>) {
          // Only Launched and Announced create a session. This and the later updates check for one
          // first, so an event that arrives after Ended cannot bring a finished session back into
          // the status.
          if (status.session) status.session->control = true;
        } else if constexpr (std::is_same_v<E, contract::HostEvent::VideoTarget>) {
          log_line(log, fmt::format("el vídeo irá a {} (el cliente saludó desde ahí)",
                                    core::endpoint_text(e.address.address(), e.address.port())));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::AudioTarget>) {
          log_line(log, fmt::format("el audio irá a {} (el cliente saludó desde ahí)",
                                    core::endpoint_text(e.address.address(), e.address.port())));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::HostAudio>) {
          // The status needs a session, but the log line below is written with or without one.
          if (status.session) status.session->host_audio = std::string(contract::pc_sound_text(e.sound));
          if (e.sound == contract::PcSound::NoDevice) {
            log_line(log,
                     "se pidió silenciar el PC pero PulseAudio no dejó mandar el sonido a un sink virtual; sigue "
                     "sonando aquí");
          } else if (e.sound == contract::PcSound::Muted) {
            log_line(log, "el sonido del PC queda en silencio y se va al cliente");
          } else {
            log_line(log, "el sonido sigue oyéndose en el PC (lo pidió el cliente)");
          }
        } else if constexpr (std::is_same_v<E, contract::HostEvent::VideoReady>) {
          // Nothing to show until the first frame.
        } else if constexpr (std::is_same_v<E, contract::HostEvent::FirstFrame>) {
          // The cast truncates toward zero: 16.7 ms is shown and logged as 16.
          auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(e.after).count());
          if (status.session) {
            status.session->phase = "streaming";
            status.session->first_frame_ms = ms;
          }
          log_line(log, fmt::format("primer fotograma a los {} ms", ms));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Stats>) {
          // Each report replaces the one before it as a whole and leaves no log line.
          if (status.session) status.session->stats = e;
        } else if constexpr (std::is_same_v<E, contract::HostEvent::DisplayNote>) {
          log_line(log, fmt::format("pantalla {}: {}", e.display, contract::mode_change_text(e.outcome)));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Ended>) {
          // Only the session goes; error and app_end stay in the status after it.
          status.session.reset();
          log_line(log, fmt::format("sesión terminada ({})", contract::end_reason_name(e.reason)));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Notice>) {
          // e.detail is not moved because the next line still logs it, while e.why has no further
          // use here. A later notice overwrites this one.
          status.error = HostError{std::string(e.key), e.detail, std::move(e.why)};
          log_line(log, e.detail);
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Log>) {
          log_line(log, e.text);
        } else if constexpr (std::is_same_v<E, contract::HostEvent::DisplayNotice>) {
          // Shown in the status only, with no log line; without a session the note is dropped.
          if (status.session) status.session->display_note = std::string(e.key);
        } else if constexpr (std::is_same_v<E, contract::HostEvent::AppEnded>) {
          // The text must be built before the next statement, which moves the title and the last
          // lines out of the event.
          log_line(log, app_end_log_text(e));
          // Kept beside the session rather than inside it, so the session's reset on Ended does
          // not erase how the application finished.
          status.app_end = AppEnd{std::move(e.title), e.exit_status, std::move(e.last_lines), core::unix_now()};
        }
      },
      event.value);
}

namespace {

// Whose requests a folded line stands for: an IPv4 address, an IPv6 one by its /64 (one machine
// may hold a whole /64, and must not open a window per address).
std::string fold_peer(const std::optional<asio::ip::tcp::endpoint>& peer) {
  // Requests without a known peer all share one group.
  if (!peer) return "?";
  auto address = peer->address();
  // Mapped addresses are unwrapped before the family is chosen. Their first eight bytes are all
  // zero, so without this step every IPv4 client seen through an IPv6 socket would fall into the
  // same /64 group.
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  // Bytes 0 to 7 are kept and 8 to 15 zeroed, so two addresses that differ only in the lower half
  // give the same key. Rebuilding from bytes also drops any scope id, which therefore cannot split
  // a group.
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

// The returned string is the grouping key. Failed handshakes and rejected certificates use one
// fixed key each, whoever caused them, while forget requests and served requests append the peer
// to theirs.
std::optional<std::string> server_event_fold_kind(const ServerEvent& event) {
  // Anyone who reaches the port can cause these, one per connection.
  if (std::holds_alternative<ServerEvent::TlsHandshakeFailed>(event.value)) return "host-tls";
  if (std::holds_alternative<ServerEvent::CertificateRejected>(event.value)) return "host-certificate";
  // Anyone may send a plain /unpair naming a paired uniqueid, as often as it likes.
  if (auto* asked = std::get_if<ServerEvent::ForgetAsked>(&event.value))
    return "host-forget " + (asked->from.empty() ? std::string("?") : address_group(asked->from));
  // So can requests, one after another: only those showing a paired certificate are the user's own
  // clients, written one by one; the others are folded per peer, so one flooding peer leaves the
  // lines of the rest in place.
  if (auto* served = std::get_if<ServerEvent::RequestServed>(&event.value);
      served && !(served->https && served->cert_paired))
    return "host-request " + fold_peer(served->peer);
  // Reached by the remaining event types and by requests that are both HTTPS and paired. Plain
  // HTTP is folded even if cert_paired is set, because the test needs both.
  return std::nullopt;
}

// The last branch takes each alternative not named above it and reads its text member, so a new
// event type without one fails to compile until it gets a branch of its own.
std::string server_event_log_text(const ServerEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ServerEvent::RequestServed>) {
          // The unpaired mark appears on HTTPS only; a plain HTTP request gets no mark, whatever
          // cert_paired says.
          return fmt::format("host de streaming: {} {} → {}{} [{}]", e.https ? "HTTPS" : "HTTP", e.path, e.status,
                             e.https && !e.cert_paired ? " (certificado no emparejado)" : "",
                             format_peer_address(e.peer));
        } else if constexpr (std::is_same_v<E, ServerEvent::TlsHandshakeFailed>) {
          return fmt::format("host de streaming: saludo TLS fallido con [{}]: {}", format_peer_address(e.peer),
                             e.error);
        } else if constexpr (std::is_same_v<E, ServerEvent::DeviceRepaired>) {
          // The arguments fill the placeholders in order, so claimed is passed twice: once as the
          // name the device gave, once as the pairing that stays, followed by replaced.
          return fmt::format(
              "host de streaming: «{}» ({}) dijo ser «{}» de vuelta tras reinstalar la app; una persona lo dejó "
              "entrar, empieza sin confianza y «{}» ({}) sigue emparejado hasta que se decida en la ventana",
              e.device_name, e.peer_ip.empty() ? "?" : e.peer_ip, e.claimed, e.claimed, e.replaced);
        } else if constexpr (std::is_same_v<E, ServerEvent::ForgetAsked>) {
          return fmt::format(
              "host de streaming: «{}» ({}) pidió que se le olvide sin mostrar su certificado; no se quita nada: la "
              "ventana pregunta si olvidarlo o mantenerlo",
              e.device_name, e.from.empty() ? "?" : e.from);
        } else if constexpr (std::is_same_v<E, ServerEvent::PairingEnded>) {
          auto from = e.from.empty() ? std::string("?") : e.from;
          // Any ending that is not paired is worded as a PIN mismatch below.
          if (e.paired) return fmt::format("host de streaming: «{}» ({}) queda emparejado", e.device_name, from);
          return fmt::format(
              "host de streaming: el PIN escrito para «{}» ({}) no coincide con el del cliente; el intento termina y "
              "el cliente tiene que volver a intentarlo",
              e.device_name, from);
        } else if constexpr (std::is_same_v<E, ServerEvent::CertificateRejected>) {
          return fmt::format("host de streaming: certificado de cliente rechazado ({})", e.fingerprint);
        } else if constexpr (std::is_same_v<E, ServerEvent::PublicAddressChanged>) {
          return fmt::format("host de streaming: dirección pública {}", e.address);
        } else if constexpr (std::is_same_v<E, ServerEvent::AdmissionChanged>) {
          return "host de streaming: cambia el aparato que espera entrar";
        } else if constexpr (std::is_same_v<E, ServerEvent::AddressesChanged>) {
          return fmt::format("host de streaming: la red de este PC ha cambiado; un cliente lo encuentra ahora en {}",
                             fmt::join(e.client_addresses, ", "));
        } else if constexpr (std::is_same_v<E, ServerEvent::LaunchRefused>) {
          return fmt::format("host de streaming: no se lanza «{}»: {}", e.title, e.detail);
        } else {
          return fmt::format("host de streaming: {}", e.text);
        }
      },
      event.value);
}

}  // namespace larkspool::stream_host
