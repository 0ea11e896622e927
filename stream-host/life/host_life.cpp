// The host's life.
#include "stream-host/life/host_life.h"

#include <optional>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/channel.h"
#include "core/async/last_steps.h"
#include "core/clocks/unix_clock.h"
#include "stream-contract/key_words.h"
#include "stream-host/life/host_lines.h"
#include "stream-host/session/app_launch.h"
#include "stream-host/state/running/host_handle.h"

namespace larkspool::stream_host {

using namespace asio::experimental::awaitable_operators;
namespace contract = stream_contract;

namespace {

struct RestartSignal {};
// One pass of the event loop: whatever arrived first. The channels are merged into one queue,
// so events of each channel keep their order and no channel can starve another.
using HostLoopItem = std::variant<RestartSignal, PinRequest, contract::HostEvent, ServerEvent>;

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

void log_host(const core::Log& log, std::string_view text) { log.line(fmt::format("host de streaming: {}", text)); }

void refresh_status(HostStatus& status, HostHandle& handle) {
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

asio::awaitable<void> sweep_pairing_attempts(std::shared_ptr<HostHandle> handle) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    co_await handle->pin_typed();
    do {
      asio::steady_timer tick(executor, pairing_sweep_period);
      co_await tick.async_wait(asio::use_awaitable);
    } while (handle->sweep_pairing_attempts(std::chrono::steady_clock::now()));
  }
}

// Kept in the slot first, so a page that opens meanwhile reads it.
void publish(HostLifeParts& parts, const HostStatus& status) {
  auto json = host_status_json(status);
  parts.slot->host_json.set(json);
  parts.tell_page("host", std::move(json));
}

// The running host, whole, and what the life keeps of it; the slot holds only its controls.
struct RunningHost {
  StartedHost started;
  std::vector<std::shared_ptr<TaskHandle>> forwarders;
  core::MpscReceiver<HostLoopItem> items;
  std::shared_ptr<contract::HostEventReceiver> host_events;
};

// The slot's wake-ups and the running host's channels, merged into the loop's one queue (each
// forwarder holds its own sender), and the sweep of the pairing attempts.
void spawn_forwarders(asio::any_io_executor executor, HostLifeParts& parts, RunningHost& running,
                      core::MpscSender<HostLoopItem> merged) {
  const auto& log = parts.log;
  auto& started = running.started;
  running.forwarders.push_back(TaskHandle::spawn(executor, forward_restarts(parts.slot, merged), log));
  running.forwarders.push_back(TaskHandle::spawn(executor, sweep_pairing_attempts(started.handle), log));
  running.forwarders.push_back(TaskHandle::spawn(
      executor, forward(std::make_shared<PinRequestReceiver>(std::move(started.pin_requests)), merged), log));
  running.forwarders.push_back(TaskHandle::spawn(executor, forward(running.host_events, merged), log));
  running.forwarders.push_back(TaskHandle::spawn(
      executor, forward(std::make_shared<ServerEventReceiver>(std::move(started.server_events)), merged), log));
}

// One start of the host, from its first status to its stop: turns each item of its loop into
// the status the page reads and the log's lines, and says when the host stops.
class HostRun {
 public:
  HostRun(HostLifeParts& parts, const HostLifeOptions& options, HostHandle& handle, HostStatus status)
      : parts_(parts), options_(options), handle_(handle), status_(std::move(status)) {}

  // True when the host stops after it.
  bool take(HostLoopItem item) {
    if (std::holds_alternative<RestartSignal>(item)) return woken();
    if (auto* pin = std::get_if<PinRequest>(&item)) {
      // Every attempt waits with its own request: a newer one never cancels an older one.
      handle_.park_pin_request(std::move(*pin));
      status_.pairing = handle_.pin_prompts();
      publish(parts_, status_);
      return false;
    }
    if (auto* host_event = std::get_if<contract::HostEvent>(&item)) return session_told(std::move(*host_event));
    served(std::get<ServerEvent>(item));
    return false;
  }

 private:
  // The slot woke the life: switched off, the program stopping, a setting saved, or a prompt
  // answered whose status the page waits for.
  bool woken() {
    auto& slot = *parts_.slot;
    bool requested = slot.restart_requested.exchange(false);
    if (!slot.enabled.load() || slot.stopping.load()) return true;
    if (requested && !status_.session) return true;
    // A setting only a new start applies, saved while a session streams: the restart waits for
    // the session's end, and the status says which settings wait.
    if (requested && !restart_after_session_) {
      restart_after_session_ = true;
      log_host(parts_.log, "un ajuste cambiado se aplicará cuando termine la sesión en curso");
    }
    refresh_status(status_, handle_);
    if (restart_after_session_) status_.later = slot.later_keys.get().value_or(std::vector<std::string>{});
    publish(parts_, status_);
    return false;
  }

  bool session_told(contract::HostEvent event) {
    apply_host_event(status_, std::move(event), parts_.log);
    if (options_.wayland_session && status_.session) status_.session->display_note = wayland_session_note;
    if (restart_after_session_ && !status_.session) {
      log_host(parts_.log, "la sesión terminó: el host arranca de nuevo con los ajustes cambiados");
      return true;
    }
    publish(parts_, status_);
    return false;
  }

  void served(const ServerEvent& event) {
    if (std::holds_alternative<ServerEvent::AdmissionChanged>(event.value)) {
      parts_.tell_page("pending", pending_admission_json(handle_.waiting_admissions()));
      return;
    }
    const auto& log = parts_.log;
    // A new public address was logged where it was learnt; here it only reaches the page.
    if (!std::holds_alternative<ServerEvent::PublicAddressChanged>(event.value)) {
      if (auto kind = server_event_fold_kind(event))
        log.folded(*kind, server_event_log_text(event));
      else
        log.line(server_event_log_text(event));
    }
    if (auto* request = std::get_if<ServerEvent::RequestServed>(&event.value); request && parts_.request_served)
      parts_.request_served(*request);
    // A crowd's requests change nothing the page shows most of the time: it hears only changes.
    auto shown = status_;
    refresh_status(status_, handle_);
    // The window says how the attempt whose PIN the person typed ended.
    if (auto* ended = std::get_if<ServerEvent::PairingEnded>(&event.value); ended && ended->typed_pin)
      status_.pairing_end = PairingEnd{ended->attempt, ended->device_name, ended->from, ended->paired,
                                       core::unix_now()};
    // The window says it where the streaming state is shown, as a launch that failed later would.
    if (auto* refused = std::get_if<ServerEvent::LaunchRefused>(&event.value)) {
      status_.error = HostError{std::string(app_launch_error_key),
                                fmt::format("launch '{}': {}", refused->title, refused->detail), refused->why};
    }
    if (status_ != shown) publish(parts_, status_);
  }

  HostLifeParts& parts_;
  const HostLifeOptions& options_;
  HostHandle& handle_;
  HostStatus status_;
  bool restart_after_session_ = false;
};

asio::awaitable<void> stop_host(HostLifeParts& parts, RunningHost& running, const HostLifeOptions& options) {
  auto& slot = *parts.slot;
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
  HostStatus stopping;
  while (auto item = running.items.try_recv()) {
    if (std::holds_alternative<RestartSignal>(*item)) {
      slot.restart.notify_one();
    } else if (auto* event = std::get_if<contract::HostEvent>(&*item)) {
      apply_host_event(stopping, std::move(*event), log);
    }
  }
  while (auto event = running.host_events->try_recv()) apply_host_event(stopping, std::move(*event), log);
  log_host(log, "parado");
  publish(parts, HostStatus{});
  parts.tell_page("pending", pending_admission_json({}));
}

// One start of the host, and its loop until the host stops. What it started is left in `running`
// for its stop.
asio::awaitable<void> start_and_run(HostLifeParts& parts, HostLifeOptions& options,
                                    std::optional<RunningHost>& running) {
  auto executor = co_await asio::this_coro::executor;
  auto& slot = *parts.slot;
  const auto& log = parts.log;
  options.start.settings = parts.settings;
  options.start.blocking_pool = parts.blocking_pool;
  options.start.data = parts.data;
  options.start.seal = parts.seal;
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto starting = start_streaming_host(options.start, parts.log);
  auto started = co_await std::move(starting);
  if (!started) {
    const auto& error = started.error();
    log_host(log, fmt::format("no arranca: {}: {}", contract::key_words(error.key), error.detail));
    HostStatus failed;
    failed.error = error;
    // Switched off before the error is shown, so whoever sees it sees the host off. The error
    // stays shown until the page switches the host on again or changes a setting.
    slot.enabled.store(false);
    publish(parts, failed);
    co_await slot.restart.wait();
    co_return;
  }

  // This start applies every setting saved so far.
  slot.later_keys.set({});
  auto [merged_tx, merged_rx] = core::mpsc_channel<HostLoopItem>();
  running.emplace(RunningHost{std::move(*started), {}, std::move(merged_rx), nullptr});
  running->host_events = std::make_shared<contract::HostEventReceiver>(std::move(running->started.host_events));
  auto& handle = *running->started.handle;
  HostStatus status = running->started.status;
  // What an earlier start left to ask the person (the ledger's) shows from the first status on.
  status.forget = handle.forget_prompts();
  set_running_host(slot, running->started.handle);
  publish(parts, status);
  log_host(log, fmt::format("escuchando en {}", status.address));

  spawn_forwarders(executor, parts, *running, std::move(merged_tx));

  HostRun run(parts, options, handle, std::move(status));
  // The items never end while the restart forwarder runs.
  while (auto item = co_await running->items.recv())
    if (run.take(std::move(*item))) break;
}

asio::awaitable<void> stop_if_started(HostLifeParts& parts, std::optional<RunningHost>& running,
                                      const HostLifeOptions& options) {
  if (!running) co_return;
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto stopping = stop_host(parts, *running, options);
  co_await std::move(stopping);
}

}  // namespace

asio::awaitable<void> run_host_life(HostLifeParts parts, HostLifeOptions options) {
  auto& slot = *parts.slot;
  // What the person refuses holds for the program's life, whichever start of the host heard it.
  if (!options.start.pairing_ledger) options.start.pairing_ledger = std::make_shared<PairingLedger>();
  for (;;) {
    if (slot.stopping.load()) co_return;
    if (!slot.enabled.load()) {
      publish(parts, HostStatus{});
      co_await slot.restart.wait();
      continue;
    }
    std::optional<RunningHost> running;
    // The running host's sessions and tasks run on strands of their own: however the loop ended,
    // they end before the life does, and no cancel cuts that short. The start is the loop's own
    // first step, so a life cancelled before it has nothing to stop.
    // Named before it is awaited (core/async/coroutine_rules.h).
    auto life = core::with_last_steps(start_and_run(parts, options, running), stop_if_started(parts, running, options));
    co_await std::move(life);
  }
}

}  // namespace larkspool::stream_host
