// The streaming host as the program runs it: the start, with a session runtime that captures the
// desktop, routes and captures the PC's sound, injects the client's input in order, and prepares
// and puts back the session's displays.
#pragma once

#include <asio/awaitable.hpp>

#include "stream-host/session/media_thread.h"
#include "stream-host/start/host_start.h"

namespace larkspool::stream_host {

// The video thread's body for the desktop: runs and rebuilds of the pipeline on the steady clock.
void run_desktop_video(VideoParams params);

// The session runtime of the program's host; ends at Shutdown or when its command channel closes.
asio::awaitable<void> desktop_session_runtime(SessionRuntimeArgs args);

// Runs on the calling executor, as start_streaming_host; an empty `session_runtime` is the
// desktop's (tests give their own).
asio::awaitable<StartResult> start_desktop_host(StartOptions options = {}, SessionRuntimeStarter session_runtime = {});

}  // namespace larkspool::stream_host
