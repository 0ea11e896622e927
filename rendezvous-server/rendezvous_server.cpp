// The server as the composition of its parts: the door (connections and their places), the
// registry (PCs and their proofs), the switch (calls and channels) and the log they share.
#include "rendezvous-server/rendezvous_server.h"

#include <fmt/format.h>

#include "rendezvous-server/door/descriptor_limit.h"
#include "rendezvous-server/door/door.h"
#include "rendezvous-server/registry/pc_registry.h"
#include "rendezvous-server/server_log.h"
#include "rendezvous-server/switch/call_switch.h"

namespace larkspool::rendezvous_server {

using asio::ip::tcp;

// Every part's tasks are the server's: each keeps the whole alive while it runs, and the server's
// stop ends them.
struct RendezvousServer::State {
  State(asio::io_context& io, ServerOptions options_in)
      : options(std::move(options_in)),
        tasks(io, options.log),
        log(io, options.limits.log_fold, tasks, std::move(options.log)),
        door(
            io, options.limits, log, tasks,
            [this](std::shared_ptr<Peer> peer, stream_host::ToServer::Register reg) {
              return registry.serve_pc(std::move(peer), std::move(reg));
            },
            [this](std::shared_ptr<Peer> peer, CallerLine::Call call) {
              auto host = registry.serving(call.ident);
              return calls.serve_caller(std::move(peer), std::move(call), std::move(host));
            },
            [this](std::string_view ident, const asio::ip::address& address) {
              return registry.may_still_prove(ident, address);
            }),
        calls(io, options.limits, log, tasks),
        registry(io, options.limits, log, tasks, door, calls) {}

  ServerOptions options;
  ServerTasks tasks;
  ServerLog log;
  Door door;
  CallSwitch calls;
  PcRegistry registry;
};

core::Result<std::unique_ptr<RendezvousServer>> RendezvousServer::start(asio::io_context& io,
                                                                        const tcp::endpoint& listen,
                                                                        ServerOptions options) {
  // Places up to what the machine allows; a bound set lower stays.
  auto room = connection_room(options.limits.bytes_per_place);
  bool room_binds = options.limits.max_connections == 0 || options.limits.max_connections > room.connections;
  if (room_binds) options.limits.max_connections = room.connections;
  options.limits = options.limits.fitted(room.connections);
  auto state = std::make_shared<State>(io, std::move(options));
  const auto& fit = state->options.limits;
  state->log.write(
      fmt::format("rendezvous: at most {} connections{}; places for {} PCs ({} calls each) and {} unproven connections",
                  fit.max_connections, room_binds ? fmt::format(": {}", room.bound) : std::string(), fit.max_pcs,
                  fit.max_calls_per_pc, fit.max_unproven));
  state->tasks.set_owner(state);
  if (auto opened = state->door.open(listen); !opened) return std::unexpected(std::move(opened.error()));
  return std::unique_ptr<RendezvousServer>(new RendezvousServer(std::move(state)));
}

RendezvousServer::~RendezvousServer() = default;

tcp::endpoint RendezvousServer::local_endpoint() const { return state_->door.local_endpoint(); }

std::size_t RendezvousServer::connections() const { return state_->door.connections(); }

std::size_t RendezvousServer::running_tasks() const { return state_->tasks.running(); }

// The counts folded so far are written before the connections' last lines; every task still
// running is cancelled after the connections are closed, so each first hears why it ends.
void RendezvousServer::stop() {
  state_->log.stop();
  state_->door.stop();
  state_->tasks.stop();
}

core::Result<tcp::endpoint> parse_listen_address(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return core::fail(core::Errc::invalid, "ADDR:PORT expected");
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return core::fail(core::Errc::invalid, "bad port");
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return core::fail(core::Errc::invalid, "bad port");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 0xFFFF) return core::fail(core::Errc::invalid, "bad port");
  if (host.empty()) return tcp::endpoint(asio::ip::address_v6::any(), static_cast<std::uint16_t>(port));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  asio::error_code ec;
  auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return core::fail(core::Errc::invalid, fmt::format("bad address {}", host));
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace larkspool::rendezvous_server
