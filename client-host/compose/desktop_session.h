// The streaming host's sessions as the program runs them: a session runtime that captures the
// desktop, routes and captures the PC's sound, injects the client's input in order, and prepares
// and puts back the session's displays. The host reaches each of them only through what its
// contract and its session services ask for; they are joined here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include <asio/awaitable.hpp>

#include "core/async/blocking_pool.h"
#include "platform/capture/capture.h"

#include "stream-host/display/display_parts.h"
#include "stream-host/session/media_thread.h"
#include "stream-host/start/host_start.h"
#include "stream-input/injector.h"

namespace larkspool::client_host {

// The video thread's body for the desktop: runs and rebuilds of the pipeline on the steady clock,
// each capturing through a capture system opened on `capture`.
void run_desktop_video(stream_host::VideoParams params, const platform::CaptureSystemOptions& capture);

// Blocking jobs of the session's displays at once.
inline constexpr std::size_t display_pool_limit = 4;

// What the sessions use that outlives them, owned by the program (client-host/compose/program.h).
struct DesktopSessionParts {
  core::BlockingPool* display_pool = nullptr;       // the displays' blocking work
  std::string x_display;                            // the X display the sessions capture and inject into; empty: none
  stream_input::InputInjector* injector = nullptr;  // the clients' input; none: it reaches nothing
  std::filesystem::path sound_witness;              // where a moved default output is kept (default_output_witness)
  platform::SoundServer sound_server;               // the sound service the sessions route and capture on
  stream_host::DisplayParts displays;               // the display jobs' clock, the guardian's program, the choice
};

// What the sessions' capture opens: the X display of `parts` (none when empty), its regions
// following the display choice the displays are opened on.
platform::CaptureSystemOptions session_capture(const DesktopSessionParts& parts);

// The session runtime of the program's host; ends at Shutdown or when its command channel closes.
asio::awaitable<void> desktop_session_runtime(stream_host::SessionRuntimeArgs args, DesktopSessionParts parts);

// The host's session runtime on `parts`, which outlive the host.
stream_host::SessionRuntimeStarter desktop_sessions(DesktopSessionParts parts);

}  // namespace larkspool::client_host
