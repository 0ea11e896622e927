// Acting on one message of the rendezvous server: the public address it saw, a phone's call
// (answer and hole punching), relay channels opened, fed and closed.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/any_io_executor.hpp>

#include "core/async/awaiting_clock.h"
#include "core/async/task_group.h"
#include "core/log/log_sink.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "stream-host/rendezvous/hole_punch.h"
#include "stream-host/rendezvous/relay_channel.h"
#include "stream-host/rendezvous/remote_status.h"

namespace larkspool::stream_host {

struct RendezvousHost;

// What the handling borrows of the client task and its session.
struct HandlingContext {
  std::shared_ptr<const RendezvousHost> host;
  StatusCallback status;
  OutgoingSender outgoing;
  RelayRegistry& registry;
  std::shared_ptr<core::AwaitingClock> clock;
  std::shared_ptr<PunchLedger> punching;  // the punching runs of this client
  asio::any_io_executor executor;         // where channel and punching tasks are started
  core::TaskGroup& tasks;                 // their owner: the session, which ends them with itself
};

// The reply to write, if any. Never fails, never waits; started tasks go to `context.tasks`.
std::optional<ToServer> handle_from_server(HandlingContext& context, FromServer message);

// 16 lower-case hex digits: the first 8 bytes of the SHA-256 of the certificate.
std::string host_ident(std::span<const std::uint8_t> cert_der);

// The host's own candidates: local, then public when one is known.
std::vector<Candidate> host_candidates(const RendezvousHost& host);

}  // namespace larkspool::stream_host
