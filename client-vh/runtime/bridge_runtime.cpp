// The bridge runtime task.
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/link/virtual_cable.h"

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "client-vh/attachment/attachment_supervisor.h"
#include "client-vh/context/cells.h"
#include "client-vh/context/error_chain.h"
#include "client-vh/context/ui_events.h"
#include "client-vh/devices/phone_device_set.h"
#include "client-vh/link/connect.h"
#include "client-vh/link/link_store.h"
#include "client-vh/runtime/server_switching.h"
#include "core/async/blocking_pool.h"
#include "core/async/task.h"
#include "core/async/task_group.h"
#include "core/log/log.h"
#include "core/net/server_address_text.h"
#include "core/settings/settings_store.h"
#include "core/text/json_writer.h"
#include "core/text/page_reason.h"
#include "core/text/utf8.h"
#include "platform/display/display_system.h"
#include "platform/net/computer_name.h"
#include "stream-audio/default_output_restore.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/running/host_handle.h"
#include "stream-input/cursor.h"

namespace larkspool::client_vh {

namespace {

// Clears the pause flag however the pause ends, cancellation included. A pause taken up again
// after a knocker's try is the same pause, not counted again.
struct PauseFlag {
  PauseFlag(BridgeSignals& signals, bool counted) : signals(signals) {
    if (counted) signals.retry_pauses.fetch_add(1);
    signals.retry_pause.exchange(true);
  }
  ~PauseFlag() { signals.retry_pause.exchange(false); }
  BridgeSignals& signals;
};

// What an earlier streaming session may have left changed on the PC: the default output, the
// parked monitors, HDR, a virtual display. Blocking (it pauses between display steps and runs the
// display tools): on the blocking pool. True when a leftover virtual display is still to go.
bool undo_leftovers(stream_input::InputInjector* injector, const stream_host::DisplayParts& displays,
                    const FilePlaces& places, const core::Log& log) {
  log.line(platform::display_backend_line(platform::display_backend(displays.platform)));
  if (injector) stream_input::restore_system_cursors_at_start(*injector);
  for (const auto& line : stream_audio::restore_default_output_at_start(
           places.platform.sound_server, stream_host::host_state_dir(places.data) / "audio-default.txt"))
    log.line(line);
  if (auto line = remove_leftover_phone_microphone(places.platform.sound_server, places.data)) log.line(*line);
  return stream_host::restore_displays_at_start(displays, log);
}

// The display tool is slow: it runs beside the first connection, a job of the bridge's pool,
// whose end waits for it.
asio::awaitable<void> remove_leftover_virtual_display(std::shared_ptr<core::BlockingPool> pool,
                                                      stream_host::DisplayParts displays, core::Log log) {
  // By address, as at the start's restore: the frame outlives the job.
  co_await core::spawn_blocking(
      *pool, [displays = &displays, log = &log] { stream_host::remove_leftover_virtual_display(*displays, *log); });
}

std::chrono::seconds whole_seconds(core::AwaitingClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d);
}

// Whether `server` is a pinned phone's: one logged in there last, or one was pinned through its
// host. While the bridge tries it, or pauses between tries, knocks wait. A plain link pins nothing.
bool pinned_phone_server(const RuntimeTaskParts& bridge, const std::string& server) {
  if (!bridge.settings->load().encryption) return false;
  load_link_store(bridge.link_store, bridge.places, bridge.log);
  if (phone_answered_at(*bridge.knock, server, pinned_peers_text(*bridge.link_store))) return true;
  auto address = parse_server_address(server);
  return address && pinned_through(*bridge.link_store, address->host);
}

// A knocker whose try ended before any login, whatever ended it (nothing there, a stranger, another
// knock, the phone's next try): passed over for a while, and the bridge goes back to the server it
// had, unless the try did so already or something else has moved it since.
void knocker_led_nowhere(const RuntimeTaskParts& bridge, const std::string& server, std::string_view why,
                         core::AwaitingClock::time_point now) {
  quiet_knocker(*bridge.knock, server, pinned_peers_text(*bridge.link_store), now);
  auto previous = take_knock(*bridge.knock, server);
  if (!previous) return;
  bridge.log.folded(
      knock_fold_kind("puente-llamada-fin", server),
      fmt::format("puente: la llamada a la puerta de {} no llevó a un servidor emparejado ({}); se vuelve a {}", server,
                  why, *previous));
  if (bridge.cells->current_server() == server) bridge.cells->set_current_server(*previous);
}

// Ends a knocker's try when the pause it runs in is over, unless the knocker has logged in: it is
// then a pinned phone, and its session goes on.
asio::awaitable<void> pause_over(std::shared_ptr<core::AwaitingClock> clock, core::AwaitingClock::time_point end,
                                 std::shared_ptr<BridgeSignals> signals, std::uint64_t logins) {
  co_await clock->sleep_until(end);
  if (signals->logins.load() == logins) co_return;
  core::NotifyOne never;
  co_await never.wait();
}

// How a pause ended: its time ran out, a knock ended it (the streaming host's, or the held phone's
// own), or a waiting knocker is to be tried in it.
struct PauseEnd {
  enum class How { ran_out, knocked, knocker } how;
  std::string knocker;
};

// The pause until `end`. Holding to a phone, a wake-up ends it only for the phone's own knock or for
// a knocker to try; otherwise any knock that finds no session does.
asio::awaitable<PauseEnd> pause_until(const RuntimeTaskParts& bridge, core::AwaitingClock& clock,
                                      core::AwaitingClock::time_point end, bool holding, bool counted) {
  using namespace asio::experimental::awaitable_operators;
  PauseFlag pausing(*bridge.signals, counted);
  for (;;) {
    if (holding) {
      // A pause taken up again after a knocker's try may be over already: nobody else is tried.
      if (clock.now() >= end) co_return PauseEnd{PauseEnd::How::ran_out, {}};
      if (take_own_knock(*bridge.knock)) co_return PauseEnd{PauseEnd::How::knocked, {}};
      if (auto knocker = take_waiting_knock(*bridge.knock, pinned_peers_text(*bridge.link_store), clock.now()))
        co_return PauseEnd{PauseEnd::How::knocker, std::move(*knocker)};
    }
    auto woke = co_await (clock.sleep_until(end) || bridge.signals->knock.wait());
    if (woke.index() == 0) co_return PauseEnd{PauseEnd::How::ran_out, {}};
    if (!holding && !bridge.signals->session_active.load()) co_return PauseEnd{PauseEnd::How::knocked, {}};
  }
}

}  // namespace

void hand_encoder_request(HostSlot& slot, const phone_event::EncoderRequest& request, const core::Log& log) {
  const stream_host::EncoderRequest wanted{request.preset, request.passes, request.zone_split, request.headroom_percent,
                                           request.qp_floor};
  auto host = running_host_controls(slot);
  bool delivered = stream_host::deliver_encoder_request(host.get(), wanted);
  log.line(stream_host::encoder_request_text(wanted, delivered));
}

asio::awaitable<void> wait_session_released(std::shared_ptr<BridgeSignals> signals, std::shared_ptr<KnockSlot> knock) {
  for (;;) {
    co_await signals->knock.wait();
    // A knock that waits for the pause of a phone the bridge holds to changes no server.
    if (!signals->session_active.load() && !holds_to_phone(*knock)) co_return;
  }
}

std::string info_payload(std::string_view server, std::uint16_t usbip_port,
                         const std::vector<platform::PadSetupProblem>& pad_setup, bool wayland_session) {
  std::string problems;
  for (const auto& p : pad_setup) {
    using Kind = platform::PadSetupProblem::Kind;
    std::string_view kind = p.kind == Kind::Uinput       ? "uinput"
                            : p.kind == Kind::VhciModule ? "vhci"
                            : p.kind == Kind::VhciRights ? "vhciRights"
                                                         : "usbip";
    problems += fmt::format("{}{{\"kind\":\"{}\",\"path\":{},\"why\":{},\"whyKey\":{}}}", problems.empty() ? "" : ",",
                            kind, core::json_escape_into(p.path), core::json_escape_into(p.why),
                            core::json_escape_into(p.why_key));
  }
  return fmt::format("{{\"addr\":{},\"usbipPort\":{}{}{}}}", core::json_escape_into(server), usbip_port,
                     problems.empty() ? "" : ",\"padSetup\":[" + problems + "]",
                     wayland_session ? ",\"wayland\":true" : "");
}

std::string read_pc_name(const std::optional<std::string>& given) {
  return platform::computer_name(given).value_or("linux");
}

namespace {

// Why a pass failed as the page words it, from the errno its connection failed with: the
// system's own words follow the user's language. Other: the program's reason, in its words.
enum class RetryReason { Refused, NoAnswer, Unreachable, Other };

RetryReason retry_reason(const core::Error& error) {
  switch (error.system_error) {
    case ECONNREFUSED: return RetryReason::Refused;
    case ETIMEDOUT: return RetryReason::NoAnswer;
    case EHOSTUNREACH:
    case ENETUNREACH: return RetryReason::Unreachable;
    default: return RetryReason::Other;
  }
}

std::string_view retry_reason_key(RetryReason reason) {
  switch (reason) {
    case RetryReason::Refused: return "main.status.retry.refused";
    case RetryReason::NoAnswer: return "main.status.retry.noAnswer";
    case RetryReason::Unreachable: return "main.status.retry.unreachable";
    case RetryReason::Other: break;
  }
  return "main.status.retry.other";
}

}  // namespace

std::string failure_reason(const core::Error& error) {
  switch (retry_reason(error)) {
    case RetryReason::Refused: return "conexión rechazada (¿servidor parado?)";
    case RetryReason::NoAnswer: return "no responde";
    case RetryReason::Unreachable: return "equipo inalcanzable";
    case RetryReason::Other: break;
  }
  return innermost_cause(error);
}

StatusLine retry_status_line(std::string_view server, const core::Error& error, long long seconds) {
  auto why = failure_reason(error);
  auto reason = retry_reason(error);
  StatusLine line{.text = fmt::format("Sin conexión con {}: {}. Reintentando en {} s…", server, why, seconds),
                  .key = retry_reason_key(reason),
                  .values = {{"server", std::string(server)}, {"why", why}, {"seconds", std::to_string(seconds)}}};
  if (reason != RetryReason::Other) return line;
  // The page says the system's reason in its own language when the failing layer named it, or
  // when the errno the pass failed with has words of its own on the page.
  std::string why_key = error.reason_key;
  if (why_key.empty() && error.system_error != 0 && core::system_reason_key(error.system_error) != "sys.other")
    why_key = core::system_reason_key(error.system_error);
  if (!why_key.empty()) line.values.emplace_back("whyKey", std::move(why_key));
  return line;
}

std::optional<std::string> next_remembered_server(const std::vector<std::string>& servers, std::string_view server) {
  std::vector<std::string> entries;
  for (const auto& entry : servers) {
    auto trimmed = core::trim_unicode_space(entry);
    // A hand-edited entry no connection could use is never rotated onto.
    if (!trimmed.empty() && (trimmed == server || !core::server_address_fault(trimmed))) entries.emplace_back(trimmed);
  }
  if (entries.size() < 2) return std::nullopt;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (entries[i] == server) return entries[(i + 1) % entries.size()];
  return entries[1];
}

RuntimeOptions bridge_runtime_options(const DeviceParts& bridge, const BridgeRuntimeParts& parts) {
  RuntimeOptions options;
  options.injector = parts.injector;
  options.wayland_session = parts.wayland_session;
  options.computer_name = parts.computer_name;
  options.displays = parts.displays;
  // The phone's own devices (virtual pad, clipboard) take what the pump and the waiting session
  // hand over; its encoder requests go on to the running streaming host.
  DeviceSetOptions device_options;
  device_options.clipboard = parts.clipboard;
  device_options.injector = parts.injector;
  device_options.encoder_request = [slot = bridge.host_slot,
                                    log = bridge.log](const phone_event::EncoderRequest& request) {
    hand_encoder_request(*slot, request, log);
  };
  auto devices = phone_device_set_factory(std::move(device_options));
  AttachmentOptions attachment{.phone_devices = devices, .announce_kick = parts.announce_kick};
  // The pump's probe after a click: whether the text cursor shows, for the phone's keyboard.
  if (auto* injector = parts.injector)
    attachment.ibeam_cursor_showing = [injector] { return stream_input::ibeam_cursor_showing(*injector); };
  options.session_options.attachment = attachment_runner(std::move(attachment));
  options.session_options.phone_event_handler = [parts = bridge, devices] {
    return waiting_phone_event_handler(parts, devices);
  };
  return options;
}

asio::awaitable<core::Result<void>> bridge_runtime_task(RuntimeTaskParts bridge, std::uint16_t usbip_port,
                                                        BridgeRuntimeParts parts) {
  auto options = bridge_runtime_options(bridge.devices, parts);
  co_return co_await run_bridge_runtime(std::move(bridge), usbip_port, std::move(options));
}

namespace {

// The runtime's passes, one after another; its companions run in `companions`.
asio::awaitable<core::Result<void>> bridge_passes(RuntimeTaskParts bridge, std::uint16_t usbip_port,
                                                  RuntimeOptions options, core::TaskGroup& companions) {
  using namespace asio::experimental::awaitable_operators;
  auto clock = options.clock;
  const std::string pc_name = read_pc_name(options.computer_name);
  // Awaited: the first connection starts on a PC put back as it was. Only at the program's start: a
  // runtime restarted later would take a live stream's displays, sound and microphone from it.
  bool leftover = false;
  if (!bridge.signals->leftovers_undone.exchange(true)) {
    // By address: the frame outlives the job. Named before it is awaited (core/async/coroutine_rules.h).
    auto undo = [injector = options.injector, displays = &options.displays, places = &bridge.places,
                 log = &bridge.log] { return undo_leftovers(injector, *displays, *places, *log); };
    leftover = co_await core::spawn_blocking(*bridge.blocking_pool, std::move(undo));
  }
  auto companion_strand = core::own_strand(co_await asio::this_coro::executor);
  if (leftover)
    companions.spawn(companion_strand,
                     remove_leftover_virtual_display(bridge.blocking_pool, options.displays, bridge.log));
  if (options.start_watcher) companions.spawn(companion_strand, preferred_server_watcher(bridge.watcher, clock));

  SessionRunner session = options.session;
  if (!session) {
    SessionOptions session_options = options.session_options;
    session_options.clock = clock;
    session = [session_options](std::string server, std::string pc, SessionParts parts, std::uint16_t port) {
      return bridge_session_loop(std::move(server), std::move(pc), std::move(parts), port, session_options);
    };
  }

  // Said once here; the page's info is read again on every pass (and sent when it changed), so a fix
  // shows at the next one.
  for (const auto& problem : platform::pad_setup_problems(bridge.places.platform))
    bridge.log.line("mandos: " + platform::pad_setup_advice(problem));

  core::AwaitingClock::duration retry_delay = first_retry_delay;
  unsigned short_failures = 0;
  // A retry of the same server after a failed pass is not announced: the page keeps its retry
  // notice, so a server that stays away changes nothing on it (and wakes no hidden page) pass after
  // pass.
  bool retrying = false;
  std::string last_server;
  StatusLine retry_status;  // what the page shows during the pause
  // Whether the bridge holds to its pinned phone: knocks wait for its pauses, where each knocker is
  // tried until the pause would have ended, so the phone's tries keep their times.
  bool holding = false;
  // Set while a knocker is tried in such a pause: when the pause ends.
  std::optional<core::AwaitingClock::time_point> knock_pause_end;
  for (unsigned pass = 1;; ++pass) {
    const std::string server = bridge.cells->current_server();
    const bool knocker_in_pause = knock_pause_end.has_value();
    auto hold_to = [&](const std::string& phone) {
      holding = pinned_phone_server(bridge, phone);
      hold_to_phone(*bridge.knock, holding ? std::optional<std::string>(phone) : std::nullopt);
    };
    // A knocker's try in a pause tells the page nothing: it still shows the phone's retry.
    if (!knocker_in_pause) {
      hold_to(server);
      (void)take_own_knock(*bridge.knock);  // one from before this try speaks for nothing now
      publish_changed(bridge.events, *bridge.info, "info",
                      info_payload(server, usbip_port, platform::pad_setup_problems(bridge.places.platform),
                                   options.wayland_session));
      if (!retrying || server != last_server)
        publish_status(bridge.events, *bridge.status,
                       StatusLine{.text = "Conectando con el servidor…", .key = "main.status.connecting"}, false);
      last_server = server;
    }
    const bool knocked = reached_by_knock(*bridge.knock, server, *bridge.cells);
    const auto logins = bridge.signals->logins.load();
    const auto pass_started = clock->now();

    core::Result<void> result;
    bool pushed_aside = false;
    if (knocker_in_pause) {
      auto outcome = co_await (session(server, pc_name, bridge.session, usbip_port) ||
                               pause_over(clock, *knock_pause_end, bridge.signals, logins));
      if (outcome.index() == 0) result = std::get<0>(std::move(outcome));
    } else if (holding) {
      // Nothing breaks a try of the phone: a knock waits for the pause.
      result = co_await session(server, pc_name, bridge.session, usbip_port);
    } else {
      auto outcome = co_await (session(server, pc_name, bridge.session, usbip_port) ||
                               wait_session_released(bridge.signals, bridge.knock));
      pushed_aside = outcome.index() == 1;
      result = pushed_aside ? core::Result<void>(core::fail(
                                  core::Errc::cancelled,
                                  fmt::format("otro aparato llama a la puerta; se deja de insistir a {}", server)))
                            : std::get<0>(std::move(outcome));
    }
    // A stop ends the pass it cancelled: that is no failure, and nothing will be retried.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return result;
    const bool logged_in = bridge.signals->logins.load() != logins;
    if (knocked && !logged_in) {
      std::string why = pushed_aside       ? "otro aparato llama a la puerta"
                        : knocker_in_pause ? "no contestó antes del siguiente intento"
                        : result           ? "se dejó a medias"
                                           : error_chain(result.error());
      knocker_led_nowhere(bridge, server, why, clock->now());
    }
    bool last_pass = options.max_passes != 0 && pass >= options.max_passes;

    core::AwaitingClock::time_point pause_end;
    bool new_pause = true;
    if (knocker_in_pause && !logged_in) {
      // Not the phone's failure: its pause goes on until it would have ended, and the page shows its
      // retry again.
      pause_end = *std::exchange(knock_pause_end, std::nullopt);
      new_pause = false;
      if (!retry_status.text.empty()) publish_status(bridge.events, *bridge.status, retry_status, false);
    } else {
      knock_pause_end.reset();
      if (result) {
        // A switch: the next pass goes at once to whatever is current now.
        retry_delay = first_retry_delay;
        short_failures = 0;
        retrying = false;
        if (last_pass) co_return core::Result<void>{};
        continue;
      }

      const core::Error& error = result.error();
      if (clock->now() - pass_started > short_failure_window) {
        retry_delay = first_retry_delay;
        short_failures = 0;
      } else if (++short_failures >= failures_before_rotation) {
        auto settings = bridge.settings->load();
        if (auto next = next_remembered_server(settings.servers, server)) {
          bridge.log.line(
              fmt::format("puente: {} lleva {} intentos sin contestar; pruebo con {}", server, short_failures, *next));
          bridge.cells->set_current_server(*next);
          short_failures = 0;
        }
      }
      auto seconds = whole_seconds(retry_delay).count();
      auto line = fmt::format("puente: {}. Reintentando en {} s…", error_chain(error), seconds);
      // Knocks come at any rate: their passes' lines are folded per knocker.
      if (knocked || pushed_aside)
        bridge.log.folded(knock_fold_kind("puente-reintento", server), std::move(line));
      else
        bridge.log.line(std::move(line));
      retry_status = retry_status_line(server, error, seconds);
      publish_status(bridge.events, *bridge.status, retry_status, false);
      pause_end = clock->now() + retry_delay;
      // The pass may have pinned its server, or the bridge moved on: the pause holds to what comes next.
      hold_to(bridge.cells->current_server());
    }

    auto paused = co_await pause_until(bridge, *clock, pause_end, holding, new_pause);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return core::Result<void>{};
    switch (paused.how) {
      case PauseEnd::How::ran_out:
        retrying = true;
        retry_delay = std::min<core::AwaitingClock::duration>(retry_delay * 2, max_retry_delay);
        break;
      case PauseEnd::How::knocked:
        retrying = false;
        retry_delay = first_retry_delay;
        short_failures = 0;
        break;
      case PauseEnd::How::knocker: {
        // Tried in what is left of the pause; the phone's delay is its own.
        bridge.log.folded(knock_fold_kind("puente-llamada", paused.knocker),
                          fmt::format("puente: {} está llamando a la puerta del host; se va a por él sin "
                                      "esperar a la rueda",
                                      paused.knocker));
        remember_knock(*bridge.knock, paused.knocker, *bridge.cells);
        knock_pause_end = pause_end;
        break;
      }
    }
    if (last_pass) co_return core::Result<void>{};
  }
}

}  // namespace

asio::awaitable<core::Result<void>> run_bridge_runtime(RuntimeTaskParts bridge, std::uint16_t usbip_port,
                                                       RuntimeOptions options) {
  // Its companions end with it, however it ends: the supervisor's next start brings its own.
  core::TaskGroup companions(bridge.log);
  // Named before they are awaited (core/async/coroutine_rules.h).
  auto passes = bridge_passes(std::move(bridge), usbip_port, std::move(options), companions);
  auto owned = core::owning_tasks(companions, std::move(passes));
  co_return co_await std::move(owned);
}

}  // namespace larkspool::client_vh
