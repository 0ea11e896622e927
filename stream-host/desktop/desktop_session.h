// The streaming host's sessions on the desktop: a session runtime that captures the desktop,
// routes and captures the PC's sound, injects the client's input in order, and prepares and puts
// back the session's displays. The start runs it on what the program hands in; the session runtime
// reaches each part only through its session services, which are filled here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "core/async/blocking_pool.h"
#include "core/log/log_sink.h"
#include "platform/capture/capture.h"
#include "stream-contract/host_event.h"
#include "stream-host/display/display_parts.h"
#include "stream-host/session/media_thread.h"
#include "stream-host/session/session_host.h"
#include "stream-host/state/session_command.h"
#include "stream-input/injector.h"

namespace larkspool::stream_host {

// What the session runtime gets from the start.
struct SessionRuntimeArgs {
  std::shared_ptr<const SessionHost> host;
  SessionCommandReceiver commands;
  stream_contract::HostEventSender host_events;
  std::uint16_t rtsp_port = 0;
  std::uint16_t video_port = 0;
  std::uint16_t control_port = 0;
  std::uint16_t audio_port = 0;
  asio::ip::address local_ip;
  core::Log log;  // the host's log, for the runtime's lines
};

// The sessions the start runs; they end at Shutdown or when their command channel closes.
using SessionRunner = std::function<asio::awaitable<void>(SessionRuntimeArgs)>;

// The video thread's body for the desktop: runs and rebuilds of the pipeline on the steady clock,
// each capturing through a capture system opened on `capture`.
void run_desktop_video(VideoParams params, const platform::CaptureSystemOptions& capture);

// Blocking jobs of the session's displays at once.
inline constexpr std::size_t display_pool_limit = 4;

// What the sessions use that outlives them, owned by the program (client-host/compose/program.h)
// and handed to the host's start.
struct DesktopSessionParts {
  core::BlockingPool* display_pool = nullptr;       // the displays' blocking work
  std::string x_display;                            // the X display the sessions capture and inject into; empty: none
  stream_input::InputInjector* injector = nullptr;  // the clients' input; none: it reaches nothing
  std::filesystem::path sound_witness;              // where a moved default output is kept (default_output_witness)
  platform::SoundServer sound_server;               // the sound service the sessions route and capture on
  DisplayParts displays;                            // the display jobs' clock, the guardian's program, the choice
};

// What the sessions' capture opens: the X display of `parts` (none when empty), its regions
// following the display choice the displays are opened on.
platform::CaptureSystemOptions session_capture(const DesktopSessionParts& parts);

// The host's session runtime on `parts`, which outlive it; ends at Shutdown or when its command
// channel closes.
asio::awaitable<void> desktop_session_runtime(SessionRuntimeArgs args, DesktopSessionParts parts);

// The sessions the program hands the start: desktop_session_runtime on `parts`. Throws
// std::invalid_argument without the displays' pool.
SessionRunner desktop_sessions(DesktopSessionParts parts);

}  // namespace larkspool::stream_host
