// The end of a streaming session: media threads stopped, held input lifted, the sound output put
// back, the application ended when its entry asks for it, the client told why, the host's view
// cleared, Ended reported, and the displays handed to a restore task of their own.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/async/blocking_pool.h"
#include "core/log/log_sink.h"
#include "stream-contract/end_reason.h"
#include "stream-contract/host_event.h"
#include "stream-host/session/active_session.h"
#include "stream-host/session/session_services.h"
#include "stream-host/state/task_handle.h"

namespace larkspool::stream_host {

struct SessionHost;

struct TeardownContext {
  asio::ip::udp::socket* control_socket = nullptr;
  std::shared_ptr<const SessionHost> host;
  stream_contract::HostEventSender events;
  SessionServices* services = nullptr;
  core::BlockingPool* pool = nullptr;
  std::chrono::milliseconds join_limit{5000};     // per media thread
  std::chrono::milliseconds app_end_grace{2000};  // SIGTERM to SIGKILL
  std::chrono::milliseconds app_end_limit{5000};  // then how long the runtime waits for the exit
  std::chrono::steady_clock::time_point (*now)() = std::chrono::steady_clock::now;
  // Where media threads that do not stop in time are kept until the next stream's start.
  std::vector<MediaThread>* left_behind = nullptr;
  core::Log log;  // the restore task's panic
};

// Ends the session; every failure inside is swallowed. Returns the display-restore task, when one
// was started.
asio::awaitable<std::shared_ptr<TaskHandle>> end_stream(ActiveSession session, TeardownContext& context,
                                                        stream_contract::EndReason reason);

}  // namespace larkspool::stream_host
