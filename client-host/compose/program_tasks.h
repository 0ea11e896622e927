// The bridge thread's tasks as the program runs them: the local interface on the socket the start
// claimed, the bridge runtime, the streaming host with the desktop's sessions, and the updater.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client-vh/devices/clipboard_exchange.h"
#include "client-vh/runtime/supervisor.h"
#include "client-vh/update/program_updater.h"
#include "core/locked.h"
#include "platform/options.h"
#include "stream-host/desktop/desktop_session.h"
#include "stream-host/start/host_start.h"

namespace larkspool::client_host {

// What the tasks take from the start.
struct ProgramParts {
  int ui_listener = -1;  // the interface's listening socket, claimed before anything starts
  std::string ui_token;  // this start's key for the page's calls
  // The shell's flags: the window on screen, the window the user keeps open.
  std::shared_ptr<std::atomic<bool>> window_shown;
  std::shared_ptr<std::atomic<bool>> window_open;
  // The window's Show, once the shell has a window; the page's activation calls it.
  std::shared_ptr<core::Locked<std::function<void()>>> show_window;
  // Told what a stop waits for at each of its steps; any thread.
  std::function<void(const std::string&)> stop_step;
  bool announce_kick = false;            // replay the controller's start-up requests once configured
  bool wayland_session = false;          // the desktop is Wayland: the page and each session say so
  stream_host::StartOptions host_start;  // the host's ports, addresses and outside services
  // The program's (client-host/compose/program.h); they outlive the tasks.
  client_vh::ProgramUpdater* updater = nullptr;
  client_vh::ClipboardExchange* clipboard = nullptr;
  stream_input::InputInjector* injector = nullptr;
  stream_host::DesktopSessionParts sessions;  // its displays serve the bridge start's restore as well
  // What the start read: the page's display list and pad check ask the display system and pad
  // device it names.
  platform::PlatformOptions platform;
  // The data folder's places the start read: the bridge's files and the host's stores go there.
  core::DataPlaces data;
  // The program's settings store and the bridge's cells, made by the start.
  std::shared_ptr<core::SettingsStore> settings;
  std::shared_ptr<client_vh::SwitchCells> cells;
  core::Log log;  // the program's, named by its start
  // The last lines of that log, for the page's technical report; named by the start beside it.
  std::function<std::vector<std::string>()> recent_log_lines;
};

client_vh::SupervisorTasks program_tasks(ProgramParts parts);

// The streaming host task, its sessions run by the host on the desktop's `sessions`.
asio::awaitable<void> program_streaming_host(client_vh::HostTaskParts host, stream_host::StartOptions start,
                                             stream_host::DesktopSessionParts sessions, bool wayland_session = false);

}  // namespace larkspool::client_host
