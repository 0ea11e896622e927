// The streaming host's sessions as the program runs them: a session runtime that captures the
// desktop, routes and captures the PC's sound, injects the client's input in order, and prepares
// and puts back the session's displays. The host reaches each of them only through what its
// contract and its session services ask for; they are joined here.
#pragma once

#include <asio/awaitable.hpp>

#include "stream-host/session/media_thread.h"
#include "stream-host/start/host_start.h"

namespace larkspool::client_host {

// The video thread's body for the desktop: runs and rebuilds of the pipeline on the steady clock.
void run_desktop_video(stream_host::VideoParams params);

// The session runtime of the program's host; ends at Shutdown or when its command channel closes.
// `x_display` is the X display the start was given (DISPLAY); empty, there is none.
asio::awaitable<void> desktop_session_runtime(stream_host::SessionRuntimeArgs args, std::string x_display);

}  // namespace larkspool::client_host
