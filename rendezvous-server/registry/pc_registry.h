// The server's registry: the PCs that proved the identity their tag names, by identity, and the
// proof each must give first. Serves each PC's connection and hands the lines about calls to the
// switch. Runs on the server's one thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "core/bytes.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "rendezvous-server/door/peer.h"
#include "rendezvous-server/registry/proven_memory.h"
#include "rendezvous-server/server_limits.h"
#include "rendezvous-server/server_log.h"
#include "rendezvous-server/server_tasks.h"

namespace larkspool::rendezvous_server {

class CallSwitch;
class Door;
struct Call;

// One registered connection of a PC.
struct HostEntry {
  std::shared_ptr<Peer> peer;
  std::string id;
  std::string ident;
  stream_host::ServicePorts ports;
  Bytes cert_der;  // the certificate the PC proved it holds the key of
  // The calls this connection serves, by token: the switch's to keep.
  std::map<std::string, std::shared_ptr<Call>> calls;
};

class PcRegistry {
 public:
  // Each PC's beats are a task of `tasks`.
  PcRegistry(asio::io_context& io, const ServerLimits& limits, ServerLog& log, ServerTasks& tasks, Door& door,
             CallSwitch& calls);

  // A PC's connection from its register to its end: the proof, its identity's place, its beats
  // and its lines.
  asio::awaitable<void> serve_pc(std::shared_ptr<Peer> peer, stream_host::ToServer::Register reg);
  // The connection that serves identity `ident` now; null when none does.
  std::shared_ptr<HostEntry> serving(std::string_view ident) const;
  // Whether a proof of `ident` from `address` is still checked now that the budgets of failed
  // proofs of that address and its block are spent: only for an identity proven before, within a
  // budget of its own that only proofs showing its certificate spend (proven_memory.h).
  bool may_still_prove(std::string_view ident, const asio::ip::address& address) const;

 private:
  asio::awaitable<std::optional<Bytes>> prove(std::shared_ptr<Peer> peer, const stream_host::ToServer::Register& reg);
  std::shared_ptr<HostEntry> enter(const std::shared_ptr<Peer>& peer, const stream_host::ToServer::Register& reg,
                                   Bytes cert_der);
  asio::awaitable<ReadLine> read_lines(std::shared_ptr<HostEntry> entry);
  void leave(const std::shared_ptr<HostEntry>& entry);

  asio::io_context& io_;
  const ServerLimits& limits_;
  ServerLog& log_;
  ServerTasks& tasks_;
  Door& door_;
  CallSwitch& calls_;
  // Who proved which identity when, so PCs proven earlier keep ahead of newcomers.
  ProvenMemory proven_;
  // The live connections that proved each identity tag, oldest first; the newest serves, and when
  // it leaves the one before it serves again.
  std::map<std::string, std::vector<std::shared_ptr<HostEntry>>, std::less<>> by_ident_;
};

}  // namespace larkspool::rendezvous_server
