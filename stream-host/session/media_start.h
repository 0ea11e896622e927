// The start of a stream's media once the client has announced it and the display is ready: caps,
// bit depth, the control cipher, the shared records, the sound routing, the Announced event and
// the media threads; and the stop of those threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "core/async/blocking_pool.h"
#include "core/log/log_sink.h"
#include "stream-contract/host_event.h"
#include "stream-host/session/active_session.h"
#include "stream-host/session/session_services.h"

namespace larkspool::stream_host {

struct SessionHost;

struct MediaStartContext {
  std::shared_ptr<asio::ip::udp::socket> video_socket;
  std::shared_ptr<asio::ip::udp::socket> audio_socket;
  stream_contract::HostEventSender events;
  std::shared_ptr<const SessionHost> host;
  SessionServices* services = nullptr;
  core::BlockingPool* pool = nullptr;
  std::chrono::milliseconds join_limit{5000};  // how long a media thread may take to stop
  // Threads of earlier streams that did not stop in time; they still hold the media sockets.
  std::vector<MediaThread>* left_behind = nullptr;
  core::Log log;  // the media threads' panics
};

// The channel count the host streams for a requested count: 1, 2, 6 and 8 as asked, else 2.
std::uint32_t host_channel_count(std::uint32_t requested);

// The request as the media threads get it: the display to capture, the host's caps and tuning,
// the 10-bit decision. Each cap that bites is logged.
stream_contract::StreamParameters amend_stream_parameters(const stream_contract::StreamParameters& request,
                                                          const HostConfig& config,
                                                          const std::optional<DisplayPrepOutcome>& display,
                                                          const stream_contract::HostEventSender& events);

// A media thread that could not start, because the system refused it or an earlier one still runs.
struct MediaStartFailure {
  enum class Thread { Audio, Video };
  Thread thread;
  std::string text;  // for people: "hilo de audio: ..." or "hilo de vídeo: ..."
};

// Starts the stream of an announced request (joining an earlier stream's threads first, those
// left behind included, so no two threads ever send on one socket). On a failure the caller ends
// this session.
asio::awaitable<std::optional<MediaStartFailure>> start_stream(ActiveSession& session,
                                                               const stream_contract::StreamParameters& request,
                                                               MediaStartContext& context);

// Raises both stop flags and joins both threads, each within the join limit; a thread that does
// not stop in time is logged and moved to `left_behind` (detached when there is none).
asio::awaitable<void> join_media_threads(ActiveSession& session, core::BlockingPool& pool,
                                         std::chrono::milliseconds limit,
                                         const stream_contract::HostEventSender& events,
                                         std::vector<MediaThread>* left_behind);

}  // namespace larkspool::stream_host
