// The session runtime: one task for the host's life that binds the session endpoints, runs the
// RTSP server, holds at most one session (launch, control channel, media start, silence, teardown)
// and reports everything to the host as HostEvents.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "core/log/log_sink.h"
#include "core/result.h"
#include "stream-contract/host_event.h"
#include "stream-contract/input_event.h"
#include "stream-host/session/control/enet_host.h"
#include "stream-host/session/rtsp.h"
#include "stream-host/session/session_services.h"
#include "stream-host/state/session_command.h"

namespace larkspool::stream_host {

struct SessionHost;

struct SessionPorts {
  std::uint16_t rtsp = 7579;
  std::uint16_t video = 7581;
  std::uint16_t control = 7582;
  std::uint16_t audio = 7583;

  bool operator==(const SessionPorts&) const = default;
};

// The runtime's clocks and limits; tests shorten them.
struct SessionTimings {
  std::chrono::milliseconds service_tick{50};
  std::chrono::milliseconds second_tick{1000};
  std::chrono::milliseconds pause_after{10000};    // control silence that pauses the stream
  std::chrono::milliseconds cancel_after{600000};  // control silence that ends the session
  EnetTimings enet;
  RtspTimings rtsp;
  int bind_attempts = 12;
  std::chrono::milliseconds bind_retry{250};
  std::chrono::milliseconds join_limit{5000};     // per media thread at a stop
  std::chrono::milliseconds app_end_grace{2000};  // from SIGTERM to SIGKILL for the application's group
  std::chrono::milliseconds app_end_limit{5000};  // then the wait for its exit
};

struct SessionRuntimeOptions {
  SessionTimings timings;
  SessionServices services;
  core::Log log;  // the runtime's own lines (the host's log)
  // Called once all four endpoints are bound, with their actual ports.
  std::function<void(const SessionPorts&)> on_bound;
};

// Runs until Shutdown (or the command channel closing): success, or the I/O error of a failed
// bind. The endpoints listen on every address of `lan_address`'s family. `input` is the input
// injection task's channel, none while there is no injector.
asio::awaitable<core::Result<void>> run_stream_session(std::shared_ptr<const SessionHost> host,
                                                       SessionCommandReceiver commands,
                                                       stream_contract::HostEventSender events,
                                                       std::optional<stream_contract::InputEventSender> input,
                                                       SessionPorts ports, asio::ip::address lan_address,
                                                       SessionRuntimeOptions options);

// The host's task around the runtime: an error return is said to `options.log` as
// "host de streaming: el runtime de sesión terminó: {}"; a successful return is not.
asio::awaitable<void> session_runtime_task(std::shared_ptr<const SessionHost> host, SessionCommandReceiver commands,
                                           stream_contract::HostEventSender events,
                                           std::optional<stream_contract::InputEventSender> input, SessionPorts ports,
                                           asio::ip::address lan_address, SessionRuntimeOptions options);

// The ping payload text of a random value: its 8 bytes as 16 upper-case hex digits.
std::string ping_payload_text(std::uint64_t value);

// "entrada del cliente: {} desactivado(s) por ajuste del PC" for the switched-off kinds; none when
// all are on.
std::optional<std::string> input_switches_text(const stream_contract::InputAllow& input);

// The line a session logs when the switches change while it runs (the page or config.ini changed
// them): which kinds the client may send from now on.
std::string input_switches_change_text(const stream_contract::InputAllow& input);

}  // namespace larkspool::stream_host
