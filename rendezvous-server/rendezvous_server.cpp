// The server: its places, the registry of PCs and the serving of each connection; calls and
// channels are the switch's (call_switch.h).
#include "rendezvous-server/rendezvous_server.h"

#include <map>
#include <variant>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/net/accept_failures.h"
#include "core/net/private_socket.h"
#include "core/text/utf8.h"
#include "rendezvous-server/call_switch.h"
#include "rendezvous-server/caller_lines.h"
#include "rendezvous-server/connection_budget.h"
#include "rendezvous-server/descriptor_limit.h"
#include "rendezvous-server/folded_log.h"
#include "rendezvous-server/identity_proof.h"
#include "rendezvous-server/peer.h"
#include "rendezvous-server/server_log.h"
#include "stream-host/rendezvous/lines/rendezvous_message.h"

namespace larkspool::rendezvous_server {

namespace {

using asio::ip::tcp;
namespace sh = stream_host;
using core::as_result;
constexpr std::size_t max_host_id_bytes = 256;

bool is_ident(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string line_of(sh::FromServer message) { return sh::encode_from_server(message); }

}  // namespace

struct RendezvousServer::State : std::enable_shared_from_this<RendezvousServer::State> {
  State(asio::io_context& io, ServerOptions options)
      : io(io),
        acceptor(io),
        options(std::move(options)),
        limits(this->options.limits),
        folded(limits.log_fold, [this](std::string line) { write_log(std::move(line)); }),
        fold_timer(io) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  ServerOptions options;
  const ServerLimits& limits;
  // The live connections that proved each identity tag, oldest first; the newest serves, and when
  // it leaves the one before it serves again.
  std::map<std::string, std::vector<std::shared_ptr<HostEntry>>> by_ident;
  std::unique_ptr<ConnectionBudget> budget;
  struct Held {
    std::shared_ptr<Peer> peer;
    asio::ip::address address;  // as the budget counts it
    PeerKind kind = PeerKind::unproven;
  };
  std::map<const Peer*, Held> peers;
  CallSwitch calls{io, limits, [this](std::string_view kind, std::string line) { log(kind, std::move(line)); }};
  FoldedLog folded;
  asio::steady_timer fold_timer;
  bool fold_timer_set = false;
  bool stopped = false;
  core::AcceptFailures failures{"rendezvous", [this](std::string line) { write_log(std::move(line)); }};

  void write_log(std::string line) {
    if (options.log)
      options.log(std::move(line));
    else
      log_to_standard_error(line);
  }

  // A line of kind `kind` (none: never folded); the first of a kind within the fold window is
  // written, the rest counted into one line when the window ends.
  void log(std::string_view kind, std::string line) {
    if (kind.empty()) {
      write_log(std::move(line));
      return;
    }
    folded.note(std::string(kind), std::move(line), FoldedLog::Clock::now());
    if (!fold_timer_set && !stopped) {
      fold_timer_set = true;
      asio::co_spawn(io, write_folds(), asio::detached);
    }
  }

  asio::awaitable<void> write_folds() {
    auto self = shared_from_this();
    auto next = folded.flush(FoldedLog::Clock::now());
    while (next && !stopped) {
      fold_timer.expires_at(*next);
      (void)co_await fold_timer.async_wait(as_result);
      next = folded.flush(FoldedLog::Clock::now());
    }
    fold_timer_set = false;
  }

  std::shared_ptr<HostEntry> serving(std::string_view ident) {
    auto found = by_ident.find(std::string(ident));
    if (found == by_ident.end() || found->second.empty()) return nullptr;
    return found->second.back();
  }

  // A refusal: the peer is told why, the log says so (folded by reason), and the connection ends.
  void refuse(const std::shared_ptr<Peer>& peer, std::string_view who, std::string_view why) {
    log(fmt::format("refused: {}", why), fmt::format("rendezvous: refused {} {}: {}", who, peer->address_text(), why));
    peer->send(caller_error(why));
    peer->close_after_flush();
  }

  // Refused before a Peer exists: one short line the socket buffer takes at once.
  void refuse_socket(tcp::socket& socket, const asio::ip::address& address, std::string_view why) {
    log(fmt::format("refused: {}", why),
        fmt::format("rendezvous: refused a connection from {}: {}", address.to_string(), why));
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    auto line = caller_error(why);
    socket.write_some(asio::buffer(line), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The peer takes a place of `kind`; refused (and closed) when there is none.
  bool promote(const std::shared_ptr<Peer>& peer, PeerKind kind, std::string_view who) {
    auto found = peers.find(peer.get());
    if (found == peers.end()) return false;
    auto why = budget->promote(found->second.address, kind);
    if (!why.empty()) {
      refuse(peer, who, why);
      return false;
    }
    found->second.kind = kind;
    return true;
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopped) {
      auto [ec, socket] = co_await core::accept_private(acceptor);
      if (stopped || ec == asio::error::operation_aborted) break;
      if (ec) {
        failures.failed(ec.message());
        asio::steady_timer pause(io, core::accept_retry_pause);
        (void)co_await pause.async_wait(as_result);
        continue;
      }
      failures.accepted();
      asio::error_code remote_error;
      auto remote = socket.remote_endpoint(remote_error);
      if (remote_error) continue;
      auto address = budget_address(remote.address());
      if (auto why = budget->admit(address); !why.empty()) {
        auto shown = remote.address();
        if (shown.is_v6() && shown.to_v6().is_v4_mapped()) shown = address;
        refuse_socket(socket, shown, why);
        continue;
      }
      auto peer = std::make_shared<Peer>(std::move(socket), limits);
      peers.emplace(peer.get(), Held{peer, address, PeerKind::unproven});
      std::weak_ptr<State> weak = self;
      peer->start([weak, raw = peer.get()](std::string) {
        auto state = weak.lock();
        if (!state) return;
        auto found = state->peers.find(raw);
        if (found == state->peers.end()) return;
        state->budget->release(found->second.address, found->second.kind);
        state->peers.erase(found);
      });
      asio::co_spawn(io, serve(peer), asio::detached);
    }
  }

  asio::awaitable<void> serve(std::shared_ptr<Peer> peer) {
    auto self = shared_from_this();
    peer->set_idle_limit(limits.first_line, false);
    auto first = co_await peer->read_line();
    if (!first.line) {
      if (first.end == "line too long")
        refuse(peer, "a connection from", first.end);
      else
        log(fmt::format("ended before its first line: {}", first.end),
            fmt::format("rendezvous: a connection from {} ended before its first line: {}", peer->address_text(),
                        first.end));
      peer->close_after_flush();
      co_return;
    }
    auto text = core::trim_unicode_space(*first.line);
    if (auto caller = decode_caller_line(text); caller && std::holds_alternative<CallerLine::Call>(caller->value)) {
      if (promote(peer, PeerKind::caller, "the caller at"))
        co_await serve_caller(peer, std::get<CallerLine::Call>(std::move(caller->value)));
    } else if (auto host = sh::decode_to_server(text);
               host && std::holds_alternative<sh::ToServer::Register>(host->value)) {
      co_await serve_host(peer, std::get<sh::ToServer::Register>(std::move(host->value)));
    } else {
      refuse(peer, "a connection from", "the first line must be a register or a call");
    }
    peer->close_after_flush();
  }

  asio::awaitable<void> send_beats(std::shared_ptr<Peer> peer) {
    asio::steady_timer timer(io);
    while (peer->open()) {
      timer.expires_after(limits.beat);
      (void)co_await timer.async_wait(as_result);
      if (!peer->open()) break;
      peer->send(line_of({sh::FromServer::Beat{}}));
    }
  }

  // A PC is registered once it proves the identity its tag names: the server challenges it, and
  // its next line must show the certificate and a signature over the challenge with its key.
  // Answers the certificate it proved it holds, or nothing once it was refused or left.
  asio::awaitable<std::optional<Bytes>> prove_host(std::shared_ptr<Peer> peer, const sh::ToServer::Register& reg) {
    if (reg.host.empty() || reg.host.size() > max_host_id_bytes) {
      refuse(peer, "the PC at", fmt::format("the register must name the PC's id (1 to {} bytes)", max_host_id_bytes));
      co_return std::nullopt;
    }
    if (!is_ident(reg.ident)) {
      refuse(peer, "the PC at", "the identity tag must be 16 lower-case hexadecimal digits");
      co_return std::nullopt;
    }
    auto nonce = new_challenge_nonce();
    peer->send(line_of({sh::FromServer::Challenge{nonce}}));
    auto reply = co_await peer->read_line();
    if (!reply.line) {
      if (reply.end == "line too long")
        refuse(peer, "the PC at", reply.end);
      else
        log(fmt::format("left before proving its identity: {}", reply.end),
            fmt::format("rendezvous: PC {} at {} left before proving its identity: {}", reg.host, peer->address_text(),
                        reply.end));
      co_return std::nullopt;
    }
    auto proof_line = sh::decode_to_server(core::trim_unicode_space(*reply.line));
    if (!proof_line || !std::holds_alternative<sh::ToServer::Prove>(proof_line->value)) {
      refuse(peer, "the PC at", "a register must be followed by the proof of its identity");
      co_return std::nullopt;
    }
    // Each check costs the server's one thread: an address has a budget of them.
    auto held = peers.find(peer.get());
    if (held == peers.end()) co_return std::nullopt;
    if (auto why = budget->spend_proof(held->second.address, std::chrono::steady_clock::now()); !why.empty()) {
      refuse(peer, "the PC at", why);
      co_return std::nullopt;
    }
    auto proven = check_identity_proof(nonce, reg.ident, reg.host, std::get<sh::ToServer::Prove>(proof_line->value));
    if (!proven) {
      refuse(peer, fmt::format("PC {} ({}) at", reg.host, reg.ident), proven.error().detail);
      co_return std::nullopt;
    }
    co_return std::move(*proven);
  }

  // The proven PC takes its identity's place; an older connection with the same certificate is
  // told it is replaced, and past the bound on connections per identity the oldest is closed.
  // Null when another certificate holds the identity.
  std::shared_ptr<HostEntry> register_host(const std::shared_ptr<Peer>& peer, const sh::ToServer::Register& reg,
                                           Bytes cert_der) {
    auto& holders = by_ident[reg.ident];
    if (!holders.empty() && holders.back()->cert_der != cert_der) {
      refuse(peer, fmt::format("PC {} ({}) at", reg.host, reg.ident), "another certificate holds this identity");
      return nullptr;
    }
    if (!promote(peer, PeerKind::pc, fmt::format("PC {} ({}) at", reg.host, reg.ident))) {
      if (holders.empty()) by_ident.erase(reg.ident);
      return nullptr;
    }
    auto entry = std::make_shared<HostEntry>(HostEntry{peer, reg.host, reg.ident, reg.ports, std::move(cert_der), {}});
    while (!holders.empty() && holders.size() >= limits.max_registrations_per_ident) {
      auto oldest = holders.front();
      holders.erase(holders.begin());
      log({}, fmt::format("rendezvous: PC {} ({}) has {} newer connections; its connection from {} is closed",
                          oldest->id, oldest->ident, limits.max_registrations_per_ident, oldest->peer->address_text()));
      oldest->peer->send(caller_error(
          fmt::format("at most {} connections of one PC; this one is the oldest", limits.max_registrations_per_ident)));
      oldest->peer->close_after_flush();
    }
    if (!holders.empty()) {
      auto previous = holders.back();
      log({}, fmt::format("rendezvous: PC {} ({}) registered again from {}; its connection from {} is replaced",
                          reg.host, reg.ident, peer->address_text(), previous->peer->address_text()));
      previous->peer->send(line_of({sh::FromServer::Replaced{}}));
    }
    holders.push_back(entry);
    peer->send(line_of({sh::FromServer::Registered{peer->address_text()}}));
    log({}, fmt::format("rendezvous: PC {} ({}) registered from {}", reg.host, reg.ident, peer->address_text()));
    return entry;
  }

  // The registered PC's lines until its connection ends; answers why it ended. Nothing here waits
  // on one caller: the PC's other calls and channels go on.
  asio::awaitable<std::string> read_host_lines(std::shared_ptr<HostEntry> entry) {
    auto& peer = entry->peer;
    for (;;) {
      auto read = co_await peer->read_line();
      if (!read.line) co_return read.end;
      bool acted = false;
      auto message = sh::decode_to_server(core::trim_unicode_space(*read.line));
      if (!message) {
      } else if (auto* answer = std::get_if<sh::ToServer::Answer>(&message->value)) {
        acted = true;
        calls.host_answers(*entry, *answer);
      } else if (auto* data = std::get_if<sh::ToServer::Data>(&message->value)) {
        acted = true;
        calls.host_sends_data(*entry, *data);
      } else if (auto* close = std::get_if<sh::ToServer::Close>(&message->value)) {
        acted = true;
        calls.host_closes(*entry, *close);
      }
      if (!acted && !peer->spend_idle_line()) {
        std::string reason = idle_lines_why();
        refuse(peer, "the PC at", reason);
        co_return reason;
      }
    }
  }

  asio::awaitable<void> serve_host(std::shared_ptr<Peer> peer, sh::ToServer::Register reg) {
    auto proven = co_await prove_host(peer, reg);
    if (!proven) co_return;
    auto entry = register_host(peer, reg, std::move(*proven));
    if (!entry) co_return;
    peer->set_idle_limit(3 * limits.beat, false);
    asio::co_spawn(io, send_beats(peer), asio::detached);

    std::string reason = co_await read_host_lines(entry);
    if (reason == "line too long") refuse(peer, "the PC at", reason);
    auto held = entry->calls;
    for (auto& [token, call] : held) calls.end_call(call, "the PC went away");
    log({}, fmt::format("rendezvous: PC {} at {} is gone: {}", reg.host, peer->address_text(), reason));
    leave(entry);
  }

  // `entry`'s connection is gone; when it was serving, the newest live one before it serves again.
  void leave(const std::shared_ptr<HostEntry>& entry) {
    auto found = by_ident.find(entry->ident);
    if (found == by_ident.end()) return;
    auto& holders = found->second;
    bool was_serving = !holders.empty() && holders.back() == entry;
    std::erase(holders, entry);
    std::erase_if(holders, [](const auto& holder) { return !holder->peer->open(); });
    if (holders.empty()) {
      by_ident.erase(found);
      return;
    }
    if (was_serving) {
      auto& back = holders.back();
      back->peer->send(line_of({sh::FromServer::Registered{back->peer->address_text()}}));
      log({},
          fmt::format("rendezvous: PC {} ({}) at {} serves again", back->id, back->ident, back->peer->address_text()));
    }
  }

  std::string idle_lines_why() const {
    return fmt::format("more than {} lines that ask for nothing within {} s", limits.max_idle_lines,
                       std::chrono::duration_cast<std::chrono::seconds>(limits.beat).count());
  }

  asio::awaitable<void> serve_caller(std::shared_ptr<Peer> peer, CallerLine::Call call_line) {
    if (call_line.candidates.size() > limits.max_candidates) {
      refuse(peer, "the caller at", fmt::format("at most {} candidates", limits.max_candidates));
      co_return;
    }
    auto host = serving(call_line.ident);
    if (!host) {
      refuse(peer, "the caller at", "no PC with that identity is registered");
      co_return;
    }
    if (host->calls.size() >= limits.max_calls_per_pc) {
      refuse(peer, "the caller at", fmt::format("the PC has {} calls, its limit; try again later", host->calls.size()));
      co_return;
    }
    if (host->peer->queued_for_others() > limits.max_queued_for_new_call) {
      refuse(peer, "the caller at", "the PC has not yet taken what earlier calls sent it; try again later");
      co_return;
    }
    auto call = calls.start_call(host, peer, call_line);
    peer->set_idle_limit(3 * limits.beat, true);

    while (!call->ended) {
      auto read = co_await peer->read_line();
      if (!read.line) {
        if (read.end == "line too long") refuse(peer, "the caller at", read.end);
        break;
      }
      if (call->ended) break;
      bool acted = false;
      auto message = decode_caller_line(core::trim_unicode_space(*read.line));
      if (!message) {
      } else if (auto* open = std::get_if<CallerLine::Open>(&message->value)) {
        acted = calls.caller_opens(*call, host, open->port);
      } else if (auto* data = std::get_if<CallerLine::Data>(&message->value)) {
        acted = co_await calls.caller_sends_data(call, host, std::move(*data));
      } else if (auto* close = std::get_if<CallerLine::Close>(&message->value)) {
        acted = calls.caller_closes(*call, host, close->ch);
      }
      if (!acted && !peer->spend_idle_line()) {
        log(fmt::format("refused: {}", idle_lines_why()),
            fmt::format("rendezvous: refused the caller at {}: {}", peer->address_text(), idle_lines_why()));
        calls.end_call(call, idle_lines_why());
        break;
      }
      // The caller is not read while its lines wait for the PC; a PC that takes none of them for
      // the stall limit ends this call, never the PC's own connection.
      if (!co_await calls.back_pressure(call->to_host) && !call->ended) {
        log({}, fmt::format("rendezvous: the call from {} to PC {} ended: the PC took none of its lines for {} ms",
                            peer->address_text(), host->id, limits.stall.count()));
        calls.end_call(call, "the PC does not take the call's lines; try again later");
        break;
      }
    }
    calls.end_call(call, {});
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    fold_timer.cancel();
    folded.flush_all();
    std::vector<std::shared_ptr<Peer>> open;
    for (const auto& [raw, held] : peers) open.push_back(held.peer);
    for (const auto& peer : open) peer->close("the server stops");
  }
};

core::Result<std::unique_ptr<RendezvousServer>> RendezvousServer::start(asio::io_context& io,
                                                                        const tcp::endpoint& listen,
                                                                        ServerOptions options) {
  auto state = std::make_shared<State>(io, std::move(options));
  state->calls.set_owner(state);
  auto bind = [&](const tcp::endpoint& endpoint) -> asio::error_code {
    asio::error_code ec;
    state->acceptor.close(ec);
    if ((ec = core::open_private(state->acceptor, endpoint.protocol()))) return ec;
    state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6()) state->acceptor.set_option(asio::ip::v6_only(false), ec);
    ec = {};
    state->acceptor.bind(endpoint, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  // The bound stays under the descriptor limit, so a connection past it is still accepted and
  // refused with a line rather than left unanswered in the listen queue.
  auto limit = descriptor_limit();
  auto room = limit > descriptor_reserve ? limit - descriptor_reserve : 1;
  auto max_connections = state->limits.max_connections;
  if (room < max_connections) {
    max_connections = room;
    state->write_log(fmt::format("rendezvous: at most {} connections: the descriptor limit is {}", room, limit));
  }
  state->budget = std::make_unique<ConnectionBudget>(state->limits, max_connections);
  auto ec = bind(listen);
  // Every address on a machine without IPv6: every IPv4 address.
  if (ec && listen.address() == asio::ip::address_v6::any())
    ec = bind(tcp::endpoint(asio::ip::address_v4::any(), listen.port()));
  if (ec)
    return core::fail(core::Errc::io,
                      fmt::format("cannot listen on {}: {}", listen.address().to_string(), ec.message()));
  asio::co_spawn(io, state->accept_loop(), asio::detached);
  return std::unique_ptr<RendezvousServer>(new RendezvousServer(std::move(state)));
}

RendezvousServer::~RendezvousServer() = default;

tcp::endpoint RendezvousServer::local_endpoint() const {
  asio::error_code ignored;
  return state_->acceptor.local_endpoint(ignored);
}

std::size_t RendezvousServer::connections() const { return state_->budget->total(); }

void RendezvousServer::stop() { state_->stop(); }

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
