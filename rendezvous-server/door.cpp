// Accepting, counting and first lines.
#include "rendezvous-server/door.h"

#include <variant>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/net/private_socket.h"
#include "core/text/utf8.h"
#include "rendezvous-server/descriptor_limit.h"
#include "rendezvous-server/refusal.h"

namespace larkspool::rendezvous_server {

namespace {
using asio::ip::tcp;
namespace sh = stream_host;
}  // namespace

// Nothing is opened yet; that waits for open. The failure reporter captures the log by reference,
// so the log must outlive the door.
Door::Door(asio::io_context& io, const ServerLimits& limits, ServerLog& log, OnRegister on_register, OnCall on_call)
    : io_(io),
      limits_(limits),
      log_(log),
      on_register_(std::move(on_register)),
      on_call_(std::move(on_call)),
      acceptor_(io),
      failures_("rendezvous", [&log](std::string line) { log.write(std::move(line)); }) {}

// Closes whatever an earlier attempt left open, so open can call this again with another endpoint.
asio::error_code Door::bind(const tcp::endpoint& endpoint) {
  asio::error_code ec;
  acceptor_.close(ec);
  if ((ec = core::open_private(acceptor_, endpoint.protocol()))) return ec;
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  // One IPv6 socket then also takes IPv4 peers. They appear as mapped addresses, which
  // budget_address turns back into IPv4 ones.
  if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  // A refused option is not fatal; only opening, binding and listening decide the result.
  ec = {};
  acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

core::Result<void> Door::open(const tcp::endpoint& listen) {
  // The bound stays under the descriptor limit, so a connection past it is still accepted and
  // refused with a line rather than left unanswered in the listen queue.
  auto limit = descriptor_limit();
  // A limit of 1024 leaves room for 1008. At 16 or below the subtraction would wrap or give zero,
  // so one connection is allowed instead.
  auto room = limit > descriptor_reserve ? limit - descriptor_reserve : 1;
  auto max_connections = limits_.max_connections;
  if (room < max_connections) {
    max_connections = room;
    log_.write(fmt::format("rendezvous: at most {} connections: the descriptor limit is {}", room, limit));
  }
  // Must exist before the accept loop starts, since that loop and the promotions use it without a
  // check.
  budget_ = std::make_unique<ConnectionBudget>(limits_, max_connections);
  auto ec = bind(listen);
  // Every address on a machine without IPv6: every IPv4 address.
  if (ec && listen.address() == asio::ip::address_v6::any())
    ec = bind(tcp::endpoint(asio::ip::address_v4::any(), listen.port()));
  if (ec)
    return core::fail(core::Errc::io,
                      fmt::format("cannot listen on {}: {}", listen.address().to_string(), ec.message()));
  // The loop holds the owner for as long as it runs, so the door is not destroyed under it; stop
  // is what ends the loop and lets go.
  asio::co_spawn(io_, accept_loop(owner_.lock()), asio::detached);
  return {};
}

tcp::endpoint Door::local_endpoint() const {
  asio::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

// The peer never becomes a Peer and is never counted, so the line is written straight to the
// socket.
void Door::refuse_socket(tcp::socket& socket, const asio::ip::address& address, std::string_view why) {
  log_.note(fmt::format("refused: {}", why),
            fmt::format("rendezvous: refused a connection from {}: {}", address.to_string(), why));
  asio::error_code ignored;
  // Without this, a full send buffer could block the server's one thread. The single write may
  // send only part of the line, which is accepted for a connection being turned away.
  socket.non_blocking(true, ignored);
  auto line = caller_error(why);
  socket.write_some(asio::buffer(line), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The budget moves first and the record follows, because release later gives back whatever kind is
// recorded here. On refusal the peer keeps its unproven place until its connection ends.
bool Door::promote(const std::shared_ptr<Peer>& peer, PeerKind kind, std::string_view who) {
  auto found = held_.find(peer.get());
  if (found == held_.end()) return false;
  auto why = budget_->promote(found->second.address, kind);
  if (!why.empty()) {
    refuse(log_, *peer, who, why);
    return false;
  }
  found->second.kind = kind;
  return true;
}

// Each check costs the server's one thread: an address has a budget of them.
bool Door::spend_proof(const std::shared_ptr<Peer>& peer, std::string_view who) {
  // A peer that is no longer held has lost its place, so it is turned down without spending
  // anything.
  auto found = held_.find(peer.get());
  if (found == held_.end()) return false;
  if (auto why = budget_->spend_proof(found->second.address, std::chrono::steady_clock::now()); !why.empty()) {
    refuse(log_, *peer, who, why);
    return false;
  }
  return true;
}

// The peer holds its place until its connection is gone, whoever serves it by then.
void Door::hold(std::shared_ptr<Peer> peer, const asio::ip::address& address) {
  auto* raw = peer.get();
  // Recorded before the peer starts, so that the end callback finds the entry however soon it
  // runs. The raw pointer in the callback is only a key; the owner is captured weakly, so a peer
  // that outlives the door does not touch it.
  held_.emplace(raw, Held{peer, address, PeerKind::unproven});
  peer->start([owner = owner_, this, raw](std::string) {
    auto keep = owner.lock();
    if (!keep) return;
    auto found = held_.find(raw);
    if (found == held_.end()) return;
    // Comes before the erase, which destroys the entry these values are read from.
    budget_->release(found->second.address, found->second.kind);
    held_.erase(found);
  });
}

asio::awaitable<void> Door::accept_loop(std::shared_ptr<void> keep) {
  while (!stopped_) {
    auto [ec, socket] = co_await core::accept_private(acceptor_);
    // Checked again after the wait, because stop may have run while the loop was suspended.
    if (stopped_ || ec == asio::error::operation_aborted) break;
    if (ec) {
      failures_.failed(ec.message());
      // Some failures, such as running out of descriptors, return at once and would otherwise make
      // this loop spin.
      asio::steady_timer pause(io_, core::accept_retry_pause);
      (void)co_await pause.async_wait(core::as_result);
      continue;
    }
    failures_.accepted();
    asio::error_code remote_error;
    auto remote = socket.remote_endpoint(remote_error);
    // The peer had already gone; it is skipped before anything is counted.
    if (remote_error) continue;
    auto address = budget_address(remote.address());
    if (auto why = budget_->admit(address); !why.empty()) {
      auto shown = remote.address();
      // The log shows the peer's own address, not the masked /64 it is counted by; only a mapped
      // address is replaced, by its IPv4 form.
      if (shown.is_v6() && shown.to_v6().is_v4_mapped()) shown = address;
      refuse_socket(socket, shown, why);
      continue;
    }
    auto peer = std::make_shared<Peer>(std::move(socket), limits_);
    // Must precede serve, since promote and spend_proof look the peer up among those held.
    hold(peer, address);
    // Each peer gets its own coroutine, so one that is slow to send its first line does not hold
    // up accepting.
    asio::co_spawn(io_, serve(keep, peer), asio::detached);
  }
}

asio::awaitable<void> Door::serve([[maybe_unused]] std::shared_ptr<void> keep, std::shared_ptr<Peer> peer) {
  peer->set_idle_limit(limits_.first_line, false);
  auto first = co_await peer->read_line();
  if (!first.line) {
    if (first.too_long)
      refuse(log_, *peer, "a connection from", first.end);
    else
      log_.note(fmt::format("ended before its first line: {}", first.end),
                fmt::format("rendezvous: a connection from {} ended before its first line: {}", peer->address_text(),
                            first.end));
    peer->close_after_flush();
    co_return;
  }
  auto text = core::trim_unicode_space(*first.line);
  // A line that fails to decode as a call is not an error yet; it is tried as a host's line next.
  // A valid line of another type, such as a beat, matches neither branch and is refused.
  if (auto caller = decode_caller_line(text); caller && std::holds_alternative<CallerLine::Call>(caller->value)) {
    if (promote(peer, PeerKind::caller, "the caller at"))
      co_await on_call_(peer, std::get<CallerLine::Call>(std::move(caller->value)));
  } else if (auto host = sh::decode_to_server(text);
             host && std::holds_alternative<sh::ToServer::Register>(host->value)) {
    // Unlike a caller, the host is handed over while still in its unproven place.
    co_await on_register_(peer, std::get<sh::ToServer::Register>(std::move(host->value)));
  } else {
    refuse(log_, *peer, "a connection from", "the first line must be a register or a call");
  }
  // Runs after the handler has finished or the peer was refused, so lines already queued can still
  // go out.
  peer->close_after_flush();
}

void Door::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  // Closing a peer can run the callback set in hold, which erases from the table, so the peers are
  // copied out first instead of being closed while iterating over it.
  std::vector<std::shared_ptr<Peer>> open;
  for (const auto& [raw, held] : held_) open.push_back(held.peer);
  for (const auto& peer : open) peer->close("the server stops");
}

}  // namespace larkspool::rendezvous_server
