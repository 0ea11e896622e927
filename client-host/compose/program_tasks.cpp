// The program's tasks.
#include "client-host/compose/program_tasks.h"

#include "client-vh/devices/rumble_test.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/update/program_updater.h"
#include "client-vh/web/ui_server.h"
#include "stream-host/rendezvous/rendezvous_client.h"

namespace larkspool::client_host {

// A coroutine, so its arguments are taken by value and live in its frame; references could dangle
// once the caller returns. What `sessions` points at, the display pool and the injector, must
// outlive the task.
asio::awaitable<void> program_streaming_host(client_vh::HostTaskParts host, stream_host::StartOptions start,
                                             stream_host::DesktopSessionParts sessions, bool wayland_session) {
  client_vh::HostTaskOptions options;
  options.start = std::move(start);
  // Set after `start` is moved in, so it replaces any session starter that came with `start`.
  options.start.sessions = stream_host::desktop_sessions(std::move(sessions));
  options.wayland_session = wayland_session;
  auto task = client_vh::streaming_host_task_with(std::move(host), std::move(options));
  co_await std::move(task);
}

// The order matters: the closures copy what they need from `parts` first, and the moves come
// after. Moving `host_start` or `platform` any earlier would leave the page's closure with emptied
// values.
client_vh::SupervisorTasks program_tasks(ProgramParts parts) {
  client_vh::SupervisorTasks tasks{.log = parts.log};
  tasks.ui_server = [listener = parts.ui_listener, token = parts.ui_token, show = parts.show_window,
                     rendezvous = parts.host_start.rendezvous.endpoint, updater = parts.updater,
                     platform = parts.platform, recent_log = parts.recent_log_lines](client_vh::PageParts page) {
    client_vh::UiServerOptions options;
    options.token = token;
    options.neighbours = client_vh::program_neighbours(platform);
    options.neighbours.recent_log_lines = recent_log;
    // Without an updater, `update` stays as `program_neighbours` left it.
    if (updater) options.neighbours.update = client_vh::update_reply_of(*updater);
    // The page says so beside "Access from outside": the server is never tried (the rendezvous client).
    options.neighbours.switch_limits = [displays = options.neighbours.switch_limits, rendezvous] {
      // The capture took the earlier `switch_limits` before this assignment replaced it, so its
      // answer is extended, not lost; if it was empty, default limits are used.
      auto limits = displays ? displays() : client_vh::SwitchLimits{};
      if (stream_host::name_never_resolves(rendezvous.host))
        limits.remote_never_resolves = rendezvous.host + ":" + std::to_string(rendezvous.port);
      return limits;
    };
    // Made once for each call of `ui_server` and shared, so every request for the test gets the
    // same object.
    auto system_rumble = std::make_shared<client_vh::RumbleTest>(
        [parts = client_vh::system_rumble_test_parts()](std::string motor, std::string pattern) {
          return client_vh::wgi_rumble_test(motor, pattern, parts);
        });
    options.neighbours.system_rumble_test = [system_rumble] { return system_rumble; };
    options.neighbours.show_window = [show] {
      // Called outside the lock: the window's Show only posts to the window's loop.
      if (auto window_show = show ? show->get().value_or(nullptr) : nullptr) window_show();
    };
    return client_vh::serve_ui_socket(listener, std::move(page), std::move(options));
  };
  // The clipboard and injector are bare pointers here, so both must outlive the bridge runtime.
  tasks.bridge_runtime = [runtime = client_vh::BridgeRuntimeParts{.announce_kick = parts.announce_kick,
                                                                  .wayland_session = parts.wayland_session,
                                                                  .clipboard = parts.clipboard,
                                                                  .injector = parts.injector,
                                                                  .computer_name = parts.host_start.computer_name,
                                                                  .displays = parts.sessions.displays}](
                             client_vh::RuntimeTaskParts bridge, std::uint16_t port) {
    return client_vh::bridge_runtime_task(std::move(bridge), port, runtime);
  };
  // The last use of `host_start`, so it can be moved: the rendezvous endpoint and computer name
  // were copied above.
  tasks.streaming_host = [start = std::move(parts.host_start), sessions = parts.sessions,
                          wayland = parts.wayland_session](client_vh::HostTaskParts host) {
    // `start` and `sessions` are copied on each call, leaving the closure intact for another.
    return program_streaming_host(std::move(host), start, sessions, wayland);
  };
  // With no updater, `tasks.updater` stays unset.
  if (auto* updater = parts.updater)
    tasks.updater = [updater](client_vh::UpdaterTaskParts watched) { return updater->run(std::move(watched)); };
  tasks.window_shown = std::move(parts.window_shown);
  tasks.window_open = std::move(parts.window_open);
  tasks.stop_step = std::move(parts.stop_step);
  tasks.settings = std::move(parts.settings);
  tasks.cells = std::move(parts.cells);
  // Moved last, since the page's closure has its own copy of `platform`.
  tasks.places = {.data = std::move(parts.data), .platform = std::move(parts.platform)};
  return tasks;
}

}  // namespace larkspool::client_host
