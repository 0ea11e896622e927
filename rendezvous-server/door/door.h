// The server's door: the listening socket, the places connections hold (connection_budget.h), each
// connection from its accept to its end, and its first line, which says whether it is a PC (for
// the registry) or a caller (for the switch). Runs on the server's one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/net/accept_failures.h"
#include "core/result.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "rendezvous-server/door/connection_budget.h"
#include "rendezvous-server/door/peer.h"
#include "rendezvous-server/server_limits.h"
#include "rendezvous-server/server_log.h"
#include "rendezvous-server/server_tasks.h"
#include "rendezvous-server/switch/caller_lines.h"

namespace larkspool::rendezvous_server {

class Door {
 public:
  // Connections taken in one turn before the server's other work has its turn.
  static constexpr std::size_t accepts_per_turn = 32;

  // Who serves a connection after its first line; each returns when the connection is done with.
  using OnRegister = std::function<asio::awaitable<void>(std::shared_ptr<Peer>, stream_host::ToServer::Register)>;
  using OnCall = std::function<asio::awaitable<void>(std::shared_ptr<Peer>, CallerLine::Call)>;
  // Whether a proof of identity `ident` from `address` is still checked once the budgets of failed
  // proofs of that address and its block are spent: the registry's to say, as a PC it has proven
  // before has a budget of its own.
  using MayStillProve = std::function<bool(std::string_view ident, const asio::ip::address& address)>;

  // The door's tasks (accepting, each connection's service and its peer's) are `tasks`'.
  Door(asio::io_context& io, const ServerLimits& limits, ServerLog& log, ServerTasks& tasks, OnRegister on_register,
       OnCall on_call, MayStillProve may_still_prove);

  // Binds `listen` and accepts until stop(). `limits` are fitted to the machine.
  core::Result<void> open(const asio::ip::tcp::endpoint& listen);

  // The peer takes a place of `kind` (a PC's ranked `rank`, lower kept ahead); refused (and
  // closed) when there is none. A peer that lost its place to another takes it.
  bool promote(const std::shared_ptr<Peer>& peer, PeerKind kind, std::string_view who, std::uint64_t rank = 0);
  // Whether a proof of `ident` from the peer would be checked now; false when it is refused (and
  // closed) or gone. Spends nothing: a PC is asked for no proof that would be refused unchecked.
  bool may_prove(const std::shared_ptr<Peer>& peer, std::string_view ident, std::string_view who);
  // A proof from the peer failed: it counts against the budgets of its address and its block.
  void proof_failed(const std::shared_ptr<Peer>& peer);

  asio::ip::tcp::endpoint local_endpoint() const;
  std::size_t connections() const { return budget_ ? budget_->total() : 0; }
  // Stops accepting and closes every connection.
  void stop();

 private:
  struct Held {
    std::shared_ptr<Peer> peer;
  };
  asio::error_code bind(const asio::ip::tcp::endpoint& endpoint);
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(std::shared_ptr<Peer> peer);
  void hold(std::shared_ptr<Peer> peer);
  // Closes the peer whose place `kind` went to a newcomer from `to`.
  void displace(ConnectionBudget::Holder holder, PeerKind kind, const std::string& to);
  // A connection just accepted (its descriptor `fd`, from `address`): its place and its service,
  // or one short line the socket buffer takes at once and its end.
  void take(int fd, const asio::ip::address& address, const asio::ip::tcp& protocol);

  asio::io_context& io_;
  const ServerLimits& limits_;
  ServerLog& log_;
  ServerTasks& tasks_;
  OnRegister on_register_;
  OnCall on_call_;
  MayStillProve may_still_prove_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<ConnectionBudget> budget_;
  std::map<const Peer*, Held> held_;
  core::AcceptFailures failures_;
  bool stopped_ = false;
};

}  // namespace larkspool::rendezvous_server
