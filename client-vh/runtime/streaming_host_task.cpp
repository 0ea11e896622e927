// The streaming host task.
#include "client-vh/runtime/streaming_host_task.h"

#include <algorithm>
#include <exception>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/link/link_store.h"
#include "core/async/blocking_pool.h"
#include "core/async/channel.h"
#include "core/async/task.h"
#include "core/clocks/unix_clock.h"
#include "stream-contract/key_words.h"
#include "stream-contract/mode_change.h"
#include "stream-host/session/app_launch.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/private_address.h"
#include "stream-host/state/running/host_handle.h"

namespace larkspool::client_vh {

using namespace asio::experimental::awaitable_operators;
namespace sh = stream_host;
namespace contract = stream_contract;

namespace {

constexpr std::uint16_t phone_server_port = 7575;

struct RestartSignal {};
// One pass of the event loop: whatever arrived first. The channels are merged into one queue,
// so events of each channel keep their order and no channel can starve another.
using HostLoopItem = std::variant<RestartSignal, sh::PinRequest, contract::HostEvent, sh::ServerEvent>;

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), port);
  return fmt::format("{}:{}", address.to_string(), port);
}

// The receiver is shared so that the stop can still take what its aborted forwarder left.
template <class T>
asio::awaitable<void> forward(std::shared_ptr<core::MpscReceiver<T>> receiver, core::MpscSender<HostLoopItem> merged) {
  while (auto item = co_await receiver->recv()) merged.send(HostLoopItem{std::move(*item)});
}

asio::awaitable<void> forward_restarts(std::shared_ptr<HostSlot> slot, core::MpscSender<HostLoopItem> merged) {
  for (;;) {
    co_await slot->restart.wait();
    merged.send(HostLoopItem{RestartSignal{}});
  }
}

// The page-text key of a session's note when the desktop is Wayland.
constexpr const char* wayland_session_note = "host.live.why.waylandSession";

// The session side and the host say their failures in words: the page's keys stay on the page.
void log_host(const core::Log& log, std::string_view text) { log.line(fmt::format("host de streaming: {}", text)); }

}  // namespace

std::string app_end_log_text(const contract::HostEvent::AppEnded& ended) {
  auto how = ended.exit_status == 0xFFFFFFFF ? std::string("terminó sin que se pudiera saber su código de salida")
                                             : fmt::format("terminó con el código de salida {}", ended.exit_status);
  std::string said = "no escribió nada";
  if (!ended.last_lines.empty()) {
    said = "lo último que escribió:";
    for (const auto& line : ended.last_lines) said += fmt::format(" «{}»", line);
  }
  return fmt::format("la aplicación «{}» {}, y la sesión termina con ella; {}", ended.title, how, said);
}

namespace {

// Applies one session-side event to the status and logs it.
void apply_host_event(sh::HostStatus& status, contract::HostEvent event, const core::Log& log) {
  std::visit(
      [&](auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, contract::HostEvent::Launched>) {
          status.error.reset();
          status.app_end.reset();
          sh::SessionStatus session;
          session.client = std::move(e.client);
          session.phase = "launched";
          session.since = core::unix_now();
          status.session = std::move(session);
          log_host(log, "sesión lanzada");
        } else if constexpr (std::is_same_v<E, contract::HostEvent::AppStarted>) {
          log_host(log, fmt::format("aplicación {} arrancada (pid {})", e.app_id, e.pid));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Announced>) {
          if (!status.session) status.session = sh::SessionStatus{};
          auto& session = *status.session;
          session.phase = "announced";
          session.width = e.width;
          session.height = e.height;
          session.fps = e.fps;
          session.bitrate_kbps = e.bitrate_kbps;
          session.audio_channels = e.audio_channels;
          session.codec = std::string(sh::codec_status_text(e.codec));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::ControlConnected>) {
          if (status.session) status.session->control = true;
        } else if constexpr (std::is_same_v<E, contract::HostEvent::VideoTarget>) {
          log_host(log, fmt::format("el vídeo irá a {} (el cliente saludó desde ahí)",
                                    endpoint_text(e.address.address(), e.address.port())));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::AudioTarget>) {
          log_host(log, fmt::format("el audio irá a {} (el cliente saludó desde ahí)",
                                    endpoint_text(e.address.address(), e.address.port())));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::HostAudio>) {
          if (status.session) status.session->host_audio = std::string(contract::pc_sound_text(e.sound));
          if (e.sound == contract::PcSound::NoDevice) {
            log_host(log,
                     "se pidió silenciar el PC pero PulseAudio no dejó mandar el sonido a un sink virtual; sigue "
                     "sonando aquí");
          } else if (e.sound == contract::PcSound::Muted) {
            log_host(log, "el sonido del PC queda en silencio y se va al cliente");
          } else {
            log_host(log, "el sonido sigue oyéndose en el PC (lo pidió el cliente)");
          }
        } else if constexpr (std::is_same_v<E, contract::HostEvent::VideoReady>) {
          // Nothing to show until the first frame.
        } else if constexpr (std::is_same_v<E, contract::HostEvent::FirstFrame>) {
          auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(e.after).count());
          if (status.session) {
            status.session->phase = "streaming";
            status.session->first_frame_ms = ms;
          }
          log_host(log, fmt::format("primer fotograma a los {} ms", ms));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Stats>) {
          if (status.session) status.session->stats = e;
        } else if constexpr (std::is_same_v<E, contract::HostEvent::DisplayNote>) {
          log_host(log, fmt::format("pantalla {}: {}", e.display, contract::mode_change_text(e.outcome)));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Ended>) {
          status.session.reset();
          log_host(log, fmt::format("sesión terminada ({})", contract::end_reason_name(e.reason)));
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Notice>) {
          status.error = sh::HostError{std::string(e.key), e.detail, std::move(e.why)};
          log_host(log, e.detail);
        } else if constexpr (std::is_same_v<E, contract::HostEvent::Log>) {
          log_host(log, e.text);
        } else if constexpr (std::is_same_v<E, contract::HostEvent::DisplayNotice>) {
          if (status.session) status.session->display_note = std::string(e.key);
        } else if constexpr (std::is_same_v<E, contract::HostEvent::AppEnded>) {
          log_host(log, app_end_log_text(e));
          status.app_end = sh::AppEnd{std::move(e.title), e.exit_status, std::move(e.last_lines), core::unix_now()};
        }
      },
      event.value);
}

// A device that talks to the host from the home network is the controller server to use.
void follow_phone_knock(BridgeSignals& signals, KnockSlot& knock, LinkStoreSlot& links, client_vh::SwitchCells& cells,
                        core::SteadyClock& clock, const core::Log& log, const sh::ServerEvent::RequestServed& served) {
  // A relayed peer's address is the rendezvous server's word: it never makes a phone the server.
  if (!served.peer || served.relayed || signals.session_active.load()) return;
  auto address = served.peer->address();
  if (!sh::is_private_address(address)) return;
  auto text = endpoint_text(address, phone_server_port);
  const auto pins = pinned_peers_text(links);
  const auto now = clock.now();
  auto current = cells.current_server();
  // While the bridge holds to its pinned phone the knock waits for the bridge's pause.
  if (auto wake = hold_knock(knock, text, current, pins, now, signals.retry_pause.load())) {
    if (*wake) signals.knock.notify_one();
    return;
  }
  if (text != current) {
    if (knocker_quiet(knock, text, pins, now)) return;
    // A knocker pushed aside by this knock, tried or not, led nowhere all the same.
    if (reached_by_knock(knock, current, cells)) quiet_knocker(knock, current, pins, now);
    log.folded(
        knock_fold_kind("puente-llamada", text),
        fmt::format("puente: {} está llamando a la puerta del host; se va a por él sin esperar a la rueda", text));
    remember_knock(knock, text, cells);
    signals.knock.notify_one();
  } else if (signals.retry_pause.load()) {
    signals.knock.notify_one();
  }
}

void refresh_status(sh::HostStatus& status, sh::HostHandle& handle) {
  status.clients = handle.paired_count();
  status.public_address = handle.public_address();
  auto home = handle.local_addresses();
  status.address = std::move(home.address);
  status.addresses = std::move(home.client_addresses);
  status.pairing = handle.pin_prompts();
  status.forget = handle.forget_prompts();
}

// Once a PIN is typed, the attempts are looked at every few seconds until none is left, so an
// attempt whose client stopped answering ends and says why. At rest it waits and costs nothing.
constexpr auto pairing_sweep_period = std::chrono::seconds(3);

asio::awaitable<void> sweep_pairing_attempts(std::shared_ptr<sh::HostHandle> handle) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    co_await handle->pin_typed();
    do {
      asio::steady_timer tick(executor, pairing_sweep_period);
      co_await tick.async_wait(asio::use_awaitable);
    } while (handle->sweep_pairing_attempts(std::chrono::steady_clock::now()));
  }
}

void publish(HostTaskParts& parts, const sh::HostStatus& status) {
  publish_host_status(parts.events, *parts.host_slot, sh::host_status_json(status));
}

// The running host, whole, and what the task keeps of it; the shared state holds only its controls.
struct RunningHost {
  sh::StartedHost started;
  std::vector<std::shared_ptr<sh::TaskHandle>> forwarders;
  core::MpscReceiver<HostLoopItem> items;
  std::shared_ptr<contract::HostEventReceiver> host_events;
};

asio::awaitable<void> stop_host(HostTaskParts& parts, RunningHost& running, const HostTaskOptions& options) {
  auto& slot = *parts.host_slot;
  const auto& log = parts.log;
  auto& handle = *running.started.handle;
  set_running_host(slot, {});
  handle.drop_pin_requests();
  handle.shut_down();

  if (auto runtime = running.started.session_runtime) {
    asio::steady_timer timer(co_await asio::this_coro::executor, options.shutdown_wait);
    auto waited = co_await (runtime->join() || timer.async_wait(asio::use_awaitable));
    if (waited.index() == 1) {
      log_host(log, "la sesión anterior no terminó a tiempo; se corta para liberar sus puertos");
      runtime->abort();
      // Ended before the host lets go of what it runs on.
      co_await runtime->join();
    }
  }
  for (auto& task : running.started.tasks) {
    task->abort();
    co_await task->join();
  }
  for (auto& forwarder : running.forwarders) {
    forwarder->abort();
    co_await forwarder->join();
  }
  // Its join may wait for a request under way: on the pool, not on this worker.
  if (running.started.public_ip) {
    auto drop = [lookup = std::move(running.started.public_ip)]() mutable { lookup.reset(); };
    co_await core::spawn_blocking(*parts.blocking_pool, std::move(drop));
  }
  // A restart signal caught on its way is not lost: the next wait sees it. What the session
  // reported while it wound down (its end above all) still reaches the log.
  sh::HostStatus stopping;
  while (auto item = running.items.try_recv()) {
    if (std::holds_alternative<RestartSignal>(*item)) {
      slot.restart.notify_one();
    } else if (auto* event = std::get_if<contract::HostEvent>(&*item)) {
      apply_host_event(stopping, std::move(*event), log);
    }
  }
  while (auto event = running.host_events->try_recv()) apply_host_event(stopping, std::move(*event), log);
  log_host(log, "parado");
  publish(parts, sh::HostStatus{});
  publish_pending_admission(parts.events, {});
}

// Runs `body` to its end even when the caller is cancelled meanwhile: it is spawned apart, with no
// cancellation of its own. True when the caller was cancelled.
asio::awaitable<bool> run_to_end(asio::awaitable<void> body, core::Log log) {
  auto executor = co_await asio::this_coro::executor;
  auto [done_tx, done_rx] = core::oneshot_channel<bool>();
  asio::co_spawn(executor, std::move(body), [done = std::move(done_tx), log](std::exception_ptr error) mutable {
    core::log_unless_cancelled(error, log);
    done.send(true);
  });
  bool cancelled = false;
  for (;;) {
    bool ended = false;
    try {
      co_await done_rx.recv();
      ended = true;
    } catch (...) {
      cancelled = true;
    }
    if (ended) co_return cancelled;
    co_await asio::this_coro::reset_cancellation_state();
  }
}

}  // namespace

asio::awaitable<void> host_restart_wait(HostSlot& slot) { co_await slot.restart.wait(); }

void publish_host_status(UiEventSender& events, HostSlot& slot, std::string json) {
  publish_kept(events, slot.host_json, "host", std::move(json));
}

void publish_pending_admission(UiEventSender& events, const std::vector<sh::PendingAdmissionView>& waiting) {
  events.send(UiEvent{"pending", sh::pending_admission_json(waiting)});
}

bool host_pin_submit(HostSlot& slot, std::uint64_t attempt, std::string_view code) {
  auto host = running_host_controls(slot);
  return host && host->enter_pin(attempt, code);
}

bool host_pin_refuse(HostSlot& slot, std::uint64_t attempt, const core::Log& log) {
  auto host = running_host_controls(slot);
  if (!host || attempt == 0) return false;
  bool refused = host->refuse_pin(attempt);
  if (refused) {
    log_host(log,
             "el emparejado que esperaba un PIN se ha rechazado desde la interfaz; ese certificado queda rechazado "
             "mientras el programa siga abierto, y su dirección no puede volver a pedirlo durante un rato");
  }
  slot.restart.notify_one();  // the host task publishes the status without the prompt
  return refused;
}

std::size_t host_pin_refuse_others(HostSlot& slot, std::uint64_t kept, const core::Log& log) {
  auto host = running_host_controls(slot);
  if (!host || kept == 0) return 0;
  auto refused = host->refuse_pins_except(kept);
  if (refused > 0) {
    log_host(log, fmt::format("se rechazan desde la interfaz, de una vez, los otros {} emparejados que esperaban un "
                              "PIN; solo sigue esperando el elegido",
                              refused));
  }
  slot.restart.notify_one();
  return refused;
}

namespace {

// Whose requests a folded line stands for: an IPv4 address, an IPv6 one by its /64 (one machine
// may hold a whole /64, and must not open a window per address).
std::string fold_peer(const std::optional<asio::ip::tcp::endpoint>& peer) {
  if (!peer) return "?";
  auto address = peer->address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return address.to_string();
  auto bytes = address.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), std::uint8_t{0});
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace

std::optional<std::string> server_event_fold_kind(const sh::ServerEvent& event) {
  // Anyone who reaches the port can cause these, one per connection.
  if (std::holds_alternative<sh::ServerEvent::TlsHandshakeFailed>(event.value)) return "host-tls";
  if (std::holds_alternative<sh::ServerEvent::CertificateRejected>(event.value)) return "host-certificate";
  // Anyone may send a plain /unpair naming a paired uniqueid, as often as it likes.
  if (auto* asked = std::get_if<sh::ServerEvent::ForgetAsked>(&event.value))
    return "host-forget " + (asked->from.empty() ? std::string("?") : sh::address_group(asked->from));
  // So can requests, one after another: only those showing a paired certificate are the user's own
  // clients, written one by one; the others are folded per peer, so one flooding peer leaves the
  // lines of the rest in place.
  if (auto* served = std::get_if<sh::ServerEvent::RequestServed>(&event.value);
      served && !(served->https && served->cert_paired))
    return "host-request " + fold_peer(served->peer);
  return std::nullopt;
}

std::string server_event_log_text(const sh::ServerEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, sh::ServerEvent::RequestServed>) {
          return fmt::format("host de streaming: {} {} → {}{} [{}]", e.https ? "HTTPS" : "HTTP", e.path, e.status,
                             e.https && !e.cert_paired ? " (certificado no emparejado)" : "",
                             sh::format_peer_address(e.peer));
        } else if constexpr (std::is_same_v<E, sh::ServerEvent::TlsHandshakeFailed>) {
          return fmt::format("host de streaming: saludo TLS fallido con [{}]: {}", sh::format_peer_address(e.peer),
                             e.error);
        } else if constexpr (std::is_same_v<E, sh::ServerEvent::DeviceRepaired>) {
          return fmt::format(
              "host de streaming: «{}» ({}) dijo ser «{}» de vuelta tras reinstalar la app; una persona lo dejó "
              "entrar, empieza sin confianza y «{}» ({}) sigue emparejado hasta que se decida en la ventana",
              e.device_name, e.peer_ip.empty() ? "?" : e.peer_ip, e.claimed, e.claimed, e.replaced);
        } else if constexpr (std::is_same_v<E, sh::ServerEvent::ForgetAsked>) {
          return fmt::format(
              "host de streaming: «{}» ({}) pidió que se le olvide sin mostrar su certificado; no se quita nada: la "
              "ventana pregunta si olvidarlo o mantenerlo",
              e.device_name, e.from.empty() ? "?" : e.from);
        } else if constexpr (std::is_same_v<E, sh::ServerEvent::PairingEnded>) {
          auto from = e.from.empty() ? std::string("?") : e.from;
          if (e.paired) return fmt::format("host de streaming: «{}» ({}) queda emparejado", e.device_name, from);
          return fmt::format(
              "host de streaming: el PIN escrito para «{}» ({}) no coincide con el del cliente; el intento termina y "
              "el cliente tiene que volver a intentarlo",
              e.device_name, from);
        } else if constexpr (std::is_same_v<E, sh::ServerEvent::CertificateRejected>) {
          return fmt::format("host de streaming: certificado de cliente rechazado ({})", e.fingerprint);
        } else if constexpr (std::is_same_v<E, sh::ServerEvent::PublicAddressChanged>) {
          return fmt::format("host de streaming: dirección pública {}", e.address);
        } else if constexpr (std::is_same_v<E, sh::ServerEvent::AdmissionChanged>) {
          return "host de streaming: cambia el aparato que espera entrar";
        } else if constexpr (std::is_same_v<E, sh::ServerEvent::AddressesChanged>) {
          return fmt::format("host de streaming: la red de este PC ha cambiado; un cliente lo encuentra ahora en {}",
                             fmt::join(e.client_addresses, ", "));
        } else if constexpr (std::is_same_v<E, sh::ServerEvent::LaunchRefused>) {
          return fmt::format("host de streaming: no se lanza «{}»: {}", e.title, e.detail);
        } else {
          return fmt::format("host de streaming: {}", e.text);
        }
      },
      event.value);
}

asio::awaitable<void> streaming_host_task_with(HostTaskParts parts, HostTaskOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto& slot = *parts.host_slot;
  const auto& log = parts.log;
  // What the person refuses holds for the program's life, whichever start of the host heard it.
  if (!options.start.pairing_ledger) options.start.pairing_ledger = std::make_shared<sh::PairingLedger>();
  for (;;) {
    if (slot.stopping.load()) co_return;
    if (!slot.enabled.load()) {
      publish(parts, sh::HostStatus{});
      co_await host_restart_wait(slot);
      continue;
    }
    // Named before it is awaited (core/async/coroutine_rules.h).
    options.start.settings = parts.settings;
    options.start.blocking_pool = parts.blocking_pool;
    options.start.data = parts.places.data;
    options.start.seal = parts.places.platform;
    auto starting = sh::start_streaming_host(options.start, parts.log);
    auto started = co_await std::move(starting);
    if (!started) {
      const auto& error = started.error();
      log_host(log, fmt::format("no arranca: {}: {}", contract::key_words(error.key), error.detail));
      sh::HostStatus failed;
      failed.error = error;
      // Switched off before the error is shown, so whoever sees it sees the host off. The error
      // stays shown until the page switches the host on again or changes a setting.
      slot.enabled.store(false);
      publish(parts, failed);
      co_await host_restart_wait(slot);
      continue;
    }

    // This start applies every setting saved so far.
    slot.later_keys.set({});
    auto [merged_tx, merged_rx] = core::mpsc_channel<HostLoopItem>();
    RunningHost running{std::move(*started), {}, std::move(merged_rx), nullptr};
    running.host_events = std::make_shared<contract::HostEventReceiver>(std::move(running.started.host_events));
    auto& handle = *running.started.handle;
    sh::HostStatus status = running.started.status;
    // What an earlier start left to ask the person (the ledger's) shows from the first status on.
    status.forget = handle.forget_prompts();
    set_running_host(slot, running.started.handle);
    publish(parts, status);
    log_host(log, fmt::format("escuchando en {}", status.address));

    running.forwarders.push_back(sh::TaskHandle::spawn(executor, forward_restarts(parts.host_slot, merged_tx), log));
    running.forwarders.push_back(sh::TaskHandle::spawn(executor, sweep_pairing_attempts(running.started.handle), log));
    running.forwarders.push_back(sh::TaskHandle::spawn(
        executor, forward(std::make_shared<sh::PinRequestReceiver>(std::move(running.started.pin_requests)), merged_tx),
        log));
    running.forwarders.push_back(sh::TaskHandle::spawn(executor, forward(running.host_events, merged_tx), log));
    running.forwarders.push_back(sh::TaskHandle::spawn(
        executor,
        forward(std::make_shared<sh::ServerEventReceiver>(std::move(running.started.server_events)), merged_tx), log));
    { auto forwarders_hold_theirs = std::move(merged_tx); }

    // A setting only a new start applies, saved while a session streams: the restart waits for
    // the session's end, and the status says which settings wait.
    bool restart_after_session = false;
    auto waiting_keys = [&] { return slot.later_keys.get().value_or(std::vector<std::string>{}); };
    std::exception_ptr stopped_from_outside;
    try {
      for (bool stop = false; !stop;) {
        auto item = co_await running.items.recv();
        if (!item) break;  // cannot happen while the restart forwarder runs
        if (std::holds_alternative<RestartSignal>(*item)) {
          bool requested = slot.restart_requested.exchange(false);
          if (!slot.enabled.load() || slot.stopping.load()) {
            stop = true;
          } else if (requested && !status.session) {
            stop = true;
          } else {
            if (requested && !restart_after_session) {
              restart_after_session = true;
              log_host(log, "un ajuste cambiado se aplicará cuando termine la sesión en curso");
            }
            refresh_status(status, handle);
            if (restart_after_session) status.later = waiting_keys();
            publish(parts, status);
          }
        } else if (auto* pin = std::get_if<sh::PinRequest>(&*item)) {
          // Every attempt waits with its own request: a newer one never cancels an older one.
          handle.park_pin_request(std::move(*pin));
          status.pairing = handle.pin_prompts();
          publish(parts, status);
        } else if (auto* host_event = std::get_if<contract::HostEvent>(&*item)) {
          apply_host_event(status, std::move(*host_event), log);
          if (options.wayland_session && status.session) status.session->display_note = wayland_session_note;
          if (restart_after_session && !status.session) {
            log_host(log, "la sesión terminó: el host arranca de nuevo con los ajustes cambiados");
            stop = true;
            continue;
          }
          publish(parts, status);
        } else if (auto* server_event = std::get_if<sh::ServerEvent>(&*item);
                   server_event && std::holds_alternative<sh::ServerEvent::AdmissionChanged>(server_event->value)) {
          publish_pending_admission(parts.events, handle.waiting_admissions());
        } else if (server_event) {
          // A new public address was logged where it was learnt; here it only reaches the page.
          if (!std::holds_alternative<sh::ServerEvent::PublicAddressChanged>(server_event->value)) {
            if (auto kind = server_event_fold_kind(*server_event))
              log.folded(*kind, server_event_log_text(*server_event));
            else
              log.line(server_event_log_text(*server_event));
          }
          if (auto* served = std::get_if<sh::ServerEvent::RequestServed>(&server_event->value))
            follow_phone_knock(*parts.signals, *parts.knock, *parts.link_store, *parts.cells, *options.clock, log,
                               *served);
          // A crowd's requests change nothing the page shows most of the time: it hears only changes.
          auto shown = status;
          refresh_status(status, handle);
          // The window says how the attempt whose PIN the person typed ended.
          if (auto* ended = std::get_if<sh::ServerEvent::PairingEnded>(&server_event->value); ended && ended->typed_pin)
            status.pairing_end = sh::PairingEnd{ended->attempt, ended->device_name, ended->from, ended->paired,
                                                core::unix_now()};
          // The window says it where the streaming state is shown, as a launch that failed later would.
          if (auto* refused = std::get_if<sh::ServerEvent::LaunchRefused>(&server_event->value)) {
            status.error = sh::HostError{std::string(sh::app_launch_error_key),
                                         fmt::format("launch '{}': {}", refused->title, refused->detail), refused->why};
          }
          if (status != shown) publish(parts, status);
        }
      }
    } catch (...) {
      stopped_from_outside = std::current_exception();
    }
    // The running host's sessions and tasks run on strands of their own: however the loop ended,
    // they end before this task does, and no cancel cuts that short.
    if (stopped_from_outside) co_await asio::this_coro::reset_cancellation_state();
    // Named before it is awaited (core/async/coroutine_rules.h).
    auto stopping = run_to_end(stop_host(parts, running, options), log);
    bool cancelled = co_await std::move(stopping);
    if (stopped_from_outside) std::rethrow_exception(stopped_from_outside);
    if (cancelled) co_return;
  }
}

}  // namespace larkspool::client_vh
