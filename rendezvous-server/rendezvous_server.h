// The rendezvous server: PCs stay registered over one connection each; a caller (a phone away
// from home) names a PC by its identity tag, the server knocks, passes the PC's answer back and
// relays the caller's TCP connections to the PC's services as channels of lines.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "core/result.h"
#include "rendezvous-server/server_limits.h"

namespace larkspool::rendezvous_server {

constexpr std::uint16_t default_port = 7590;

struct ServerOptions {
  ServerLimits limits;
  std::function<void(std::string)> log;  // none: standard error (server_log.h)
};

class RendezvousServer {
 public:
  // Binds `listen` and serves on `io`, which must be run by one thread only (the server's state
  // is touched without locks).
  static core::Result<std::unique_ptr<RendezvousServer>> start(asio::io_context& io,
                                                               const asio::ip::tcp::endpoint& listen,
                                                               ServerOptions options = {});
  ~RendezvousServer();
  RendezvousServer(const RendezvousServer&) = delete;
  RendezvousServer& operator=(const RendezvousServer&) = delete;

  asio::ip::tcp::endpoint local_endpoint() const;
  // The connections it holds now, of PCs, callers and peers yet to send their first line; read
  // on the io_context's thread.
  std::size_t connections() const;
  // The server's tasks still running; read on the io_context's thread.
  std::size_t running_tasks() const;
  // Stops accepting, closes every connection and ends every task of the server's: once they have
  // ended the io_context has nothing of the server's left to run. Call on the io_context's thread,
  // or after it has stopped running.
  void stop();

  struct State;

 private:
  explicit RendezvousServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// "ADDR:PORT", "[V6]:PORT" or ":PORT" (every address); none for anything else.
core::Result<asio::ip::tcp::endpoint> parse_listen_address(std::string_view text);

}  // namespace larkspool::rendezvous_server
