// The stream teardown.
#include "stream-host/session/stream_teardown.h"

#include <malloc.h>

#include <fmt/format.h>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/async/pool_job.h"
#include "core/log/log.h"
#include "stream-host/session/media_start.h"
#include "stream-host/session/session_host.h"

namespace larkspool::stream_host {

namespace {

using core::as_result;

// Ends the program's process group and waits for it, all within the context's limits; false when
// it was still running at the end.
asio::awaitable<bool> end_application(const LaunchedApp& app, TeardownContext& context) {
  auto group = std::make_shared<platform::ProcessGroup>(*app.child);
  auto grace = context.app_end_grace;
  auto limit = context.app_end_limit;
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto end = [group, grace, limit] {
    (void)platform::terminate_process_group(*group, grace);
    return platform::wait_for_exit(*group, limit);
  };
  bool ended = co_await core::run_on_pool(*context.pool, std::move(end));
  co_return ended;
}

// The hook travels in the task's frame, so a coroutine lambda's captures outlive the runtime.
asio::awaitable<void> run_restore(DisplayRestoreTask hook, DisplayPrepOutcome outcome,
                                  std::shared_ptr<const HostConfig> config, stream_contract::HostEventSender events) {
  co_await hook(std::move(outcome), std::move(config), std::move(events));
}

}  // namespace

asio::awaitable<std::shared_ptr<TaskHandle>> end_stream(ActiveSession session, TeardownContext& context,
                                                        stream_contract::EndReason reason) {
  auto& events = context.events;
  auto& services = *context.services;
  const SessionHost& host = *context.host;

  co_await join_media_threads(session, *context.pool, context.join_limit, events, context.left_behind);
  // The stream's encoder, capture and packet buffers are freed by now, but glibc keeps freed
  // memory in its arenas (after a large block is freed it even serves the next large ones from
  // there): without this the process grew by most of a session's buffers with every session.
  // Trimming walks every arena, so it runs on the pool.
  auto trim = [] { return ::malloc_trim(0) != 0; };
  (void)co_await core::run_on_pool(*context.pool, std::move(trim));

  if (services.release_held_input) services.release_held_input();

  if (auto guard = std::move(session.output_guard)) guard->release();

  if (auto app = std::exchange(session.app, std::nullopt); app && app->child && app->closes_with_session) {
    if (!co_await end_application(*app, context)) {
      stream_contract::log_event(
          events, fmt::format("aplicación {} (pid {}): no terminó a tiempo; se sigue con el cierre sin esperarla",
                              app->app_id, app->pid));
    }
  }

  auto& link = session.control;
  if (link.peer_address && link.peer && link.peer->state == EnetPeerState::Connected && context.control_socket) {
    auto now = context.now();
    auto message = control_outgoing(session.crypto, termination_message(reason));
    if (message) {
      auto datagram = enet_send_reliable(*link.peer, *message, now);
      co_await context.control_socket->async_send_to(asio::buffer(datagram), *link.peer_address, as_result);
    } else if (auto line = seal_failure_line(session.crypto, message.error())) {
      stream_contract::log_event(events, std::move(*line));
    }
    auto disconnect = enet_disconnect_datagram(*link.peer, context.now());
    link.peer.reset();
    co_await context.control_socket->async_send_to(asio::buffer(disconnect), *link.peer_address, as_result);
  }

  set_session_audio_handle(*host.figures, nullptr, 0);
  // A launch that replaced this session, or came while it was ending, has already put its own
  // record there.
  if (reason != stream_contract::EndReason::Replaced) {
    host.launch->running.with([&](std::optional<LaunchRecord>& running) {
      if (running == session.launch) running.reset();
    });
  }
  host.figures->record.with([](SessionRecord& record) { record = SessionRecord{}; });
  stream_contract::send_host_event(events, stream_contract::HostEvent{stream_contract::HostEvent::Ended{reason}});

  std::shared_ptr<TaskHandle> restore;
  auto outcome = std::exchange(session.display, std::nullopt);
  if (services.restore_displays) {
    auto executor = co_await asio::this_coro::executor;
    restore = TaskHandle::spawn(
        executor,
        run_restore(services.restore_displays, outcome.value_or(DisplayPrepOutcome{}), context.host->config, events),
        context.log);
  }
  co_return restore;
}

}  // namespace larkspool::stream_host
