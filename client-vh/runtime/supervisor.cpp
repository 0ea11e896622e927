// The supervisor.
#include "client-vh/runtime/supervisor.h"

#include <stdexcept>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client-vh/runtime/bridge_parts.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "core/async/task.h"
#include "core/settings/settings_store.h"
#include "stream-host/state/task_handle.h"

namespace larkspool::client_vh {

using namespace asio::experimental::awaitable_operators;

namespace {

// The bridge runtime, started again after each end; a cancelled wait ends it without a restart.
asio::awaitable<void> keep_bridge_running(RuntimeExecutors workers, RuntimeTaskParts bridge, std::uint16_t usbip_port,
                                          const SupervisorTasks& tasks) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    // One strand for the runtime and its sessions: a first-wins wait cancels the losing branch from
    // the thread the winner finished on, which must not run that branch at the same moment.
    core::TaskEnd end = co_await core::run_task(asio::make_strand(workers.bridge),
                                                tasks.bridge_runtime(bridge, usbip_port), tasks.log);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (end.kind == core::TaskEnd::Kind::Returned) {
      tasks.log.line("puente: el bucle principal terminó: " + core::describe_task_end(end) + "; reintento en 3 s");
    } else {
      tasks.log.line("puente: el bucle principal cayó (" + core::describe_task_end(end) + "); reintento en 3 s");
    }
    pause.expires_after(tasks.restart_delay);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

}  // namespace

asio::awaitable<void> bridge_supervisor(RuntimeExecutors workers, std::shared_ptr<core::BlockingPool> blocking_pool,
                                        std::uint16_t usbip_port, SupervisorTasks tasks) {
  if (!tasks.settings || !tasks.cells || !tasks.window_shown || !tasks.window_open || !tasks.stop)
    throw std::invalid_argument(
        "bridge_supervisor: the settings store, the cells, the window's flags and the stop are handed in");
  bool host_enabled = tasks.settings->load().host_enabled;  // read once; the host slot follows the page afterwards
  BridgeContext context = make_bridge_context(host_enabled, tasks.places, tasks.settings, std::move(blocking_pool),
                                              tasks.log);
  context.cells = tasks.cells;
  context.window_shown = tasks.window_shown;
  context.window_open = tasks.window_open;

  // Each permanent task gets a strand of its own: their first-wins waits and the tasks they spawn
  // share state, and an executor given here may be driven by more than one thread.
  std::shared_ptr<stream_host::TaskHandle> ui_server, updater, streaming_host;
  if (tasks.ui_server)
    ui_server = stream_host::TaskHandle::spawn(workers.services, tasks.ui_server(PageParts(context)), context.log);
  if (tasks.updater)
    updater = stream_host::TaskHandle::spawn(workers.services, tasks.updater(UpdaterTaskParts(context)), context.log);
  if (tasks.streaming_host)
    streaming_host = stream_host::TaskHandle::spawn(workers.services, tasks.streaming_host(host_task_parts(context)),
                                                    context.log);

  // Named before it is awaited (core/async/coroutine_rules.h).
  auto bridge = keep_bridge_running(workers, RuntimeTaskParts(context), usbip_port, tasks);
  auto stop = tasks.stop->wait();
  co_await (std::move(bridge) || std::move(stop));

  // The host ends its session the way a client's leaving does; the others end at their next wait.
  stream_host::stop_host_life(*context.host_slot);
  for (auto* task : {&ui_server, &updater})
    if (*task) (*task)->abort();
  const std::pair<std::shared_ptr<stream_host::TaskHandle>*, const char*> ending[] = {
      {&streaming_host, "el host de streaming (cierra su sesión y devuelve pantallas y sonido)"},
      {&ui_server, "la interfaz local"},
      {&updater, "el actualizador"},
  };
  for (const auto& [task, what] : ending) {
    if (!*task) continue;
    if (tasks.stop_step) tasks.stop_step(what);
    co_await (*task)->join();
  }
  context.log.line("puente: tareas terminadas");
}

}  // namespace larkspool::client_vh
