// Accepting, counting and first lines.
#include "rendezvous-server/door/door.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <fmt/format.h>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/net/private_socket.h"
#include "core/text/utf8.h"
#include "rendezvous-server/refusal.h"
#include "rendezvous-server/switch/caller_lines.h"

namespace larkspool::rendezvous_server {

namespace {
using asio::ip::tcp;
namespace sh = stream_host;
}  // namespace

Door::Door(asio::io_context& io, const ServerLimits& limits, ServerLog& log, ServerTasks& tasks, OnRegister on_register,
           OnCall on_call, MayStillProve may_still_prove)
    : io_(io),
      limits_(limits),
      log_(log),
      tasks_(tasks),
      on_register_(std::move(on_register)),
      on_call_(std::move(on_call)),
      may_still_prove_(std::move(may_still_prove)),
      acceptor_(io),
      failures_("rendezvous", [&log](std::string line) { log.write(std::move(line)); }) {}

asio::error_code Door::bind(const tcp::endpoint& endpoint) {
  asio::error_code ec;
  acceptor_.close(ec);
  if ((ec = core::open_private(acceptor_, endpoint.protocol()))) return ec;
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  ec = {};
  acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

core::Result<void> Door::open(const tcp::endpoint& listen) {
  budget_ = std::make_unique<ConnectionBudget>(limits_);
  auto ec = bind(listen);
  // Every address on a machine without IPv6: every IPv4 address.
  if (ec && listen.address() == asio::ip::address_v6::any())
    ec = bind(tcp::endpoint(asio::ip::address_v4::any(), listen.port()));
  if (ec)
    return core::fail(core::Errc::io,
                      fmt::format("cannot listen on {}: {}", listen.address().to_string(), ec.message()));
  tasks_.spawn(accept_loop());
  return {};
}

tcp::endpoint Door::local_endpoint() const {
  asio::error_code ignored;
  return acceptor_.local_endpoint(ignored);
}

bool Door::promote(const std::shared_ptr<Peer>& peer, PeerKind kind, std::string_view who, std::uint64_t rank) {
  if (!held_.contains(peer.get())) return false;
  auto outcome = budget_->promote(peer.get(), kind, rank);
  if (outcome.gone) return false;
  if (!outcome.why.empty()) {
    refuse(log_, *peer, who, outcome.why);
    return false;
  }
  if (outcome.displaced) displace(outcome.displaced, kind, peer->address_text());
  return true;
}

void Door::displace(ConnectionBudget::Holder holder, PeerKind kind, const std::string& to) {
  auto found = held_.find(static_cast<const Peer*>(holder));
  if (found == held_.end()) return;
  auto peer = found->second.peer;
  auto why = kind == PeerKind::pc
                 ? fmt::format(
                       "the server holds {} PCs, its limit; this place went to a PC from a less busy address "
                       "or one that proved its identity earlier; try again later",
                       limits_.max_pcs)
                 : fmt::format(
                       "the server holds {} unproven connections, its limit; the oldest of the busiest "
                       "addresses gives way; try again later",
                       limits_.max_unproven);
  log_.note(fmt::format("gave way: {}", why),
            fmt::format("rendezvous: the {} at {} gave its place to one from {}: {}",
                        kind == PeerKind::pc ? "PC" : "connection", peer->address_text(), to, why));
  peer->close_with(caller_error(why), "gave its place to another");
}

bool Door::may_prove(const std::shared_ptr<Peer>& peer, std::string_view ident, std::string_view who) {
  if (!held_.contains(peer.get())) return false;
  if (auto why = budget_->proof_refusal(peer->address(), std::chrono::steady_clock::now());
      !why.empty() && !may_still_prove_(ident, peer->address())) {
    refuse(log_, *peer, who, why);
    return false;
  }
  return true;
}

// Each check costs the server's one thread: an address and its block have a budget of failed ones.
void Door::proof_failed(const std::shared_ptr<Peer>& peer) {
  budget_->proof_failed(peer->address(), std::chrono::steady_clock::now());
}

// The peer holds its place until its connection is gone, whoever serves it by then.
void Door::hold(std::shared_ptr<Peer> peer) {
  auto* raw = peer.get();
  held_.emplace(raw, Held{peer});
  peer->start(tasks_, [owner = tasks_.owner(), this, raw](std::string) {
    auto keep = owner.lock();
    if (!keep) return;
    auto found = held_.find(raw);
    if (found == held_.end()) return;
    budget_->release(raw);
    held_.erase(found);
  });
}

namespace {

// The address a connection came from, as accept4 gave it; unspecified for another family.
asio::ip::address address_of(const sockaddr_storage& from) {
  if (from.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
    return asio::ip::address_v4(ntohl(v4.sin_addr.s_addr));
  }
  if (from.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6.sin6_addr.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes, v6.sin6_scope_id);
  }
  return {};
}

}  // namespace

// Connections are taken while they wait, but never more than a turn's worth before the server's
// other work (its connections' lines, timers, what other threads ask of it) has had its turn: a
// crowd that connects again as fast as it is refused keeps the queue from ever running dry.
asio::awaitable<void> Door::accept_loop() {
  asio::error_code ec;
  acceptor_.native_non_blocking(true, ec);
  auto protocol = acceptor_.local_endpoint(ec).protocol();
  std::size_t in_turn = 0;
  while (!stopped_) {
    if (in_turn >= accepts_per_turn) {
      in_turn = 0;
      co_await asio::post(io_, asio::use_awaitable);
      continue;
    }
    sockaddr_storage from{};
    socklen_t size = sizeof from;
    int fd = ::accept4(acceptor_.native_handle(), reinterpret_cast<sockaddr*>(&from), &size, SOCK_CLOEXEC);
    if (fd < 0) {
      int error = errno;
      // A peer that gave up before it was taken is not a failure of the listener.
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        in_turn = 0;
        auto [waited] = co_await acceptor_.async_wait(tcp::acceptor::wait_read, core::as_result);
        if (stopped_ || waited == asio::error::operation_aborted) break;
        if (!waited) continue;
        error = waited.value();
      }
      if (stopped_) break;
      failures_.failed(std::system_category().message(error));
      asio::steady_timer pause(io_, core::accept_retry_pause);
      (void)co_await pause.async_wait(core::as_result);
      continue;
    }
    ++in_turn;
    failures_.accepted();
    take(fd, address_of(from), protocol);
  }
}

namespace {

// The identity the connection's first line registers, when that line is already there whole; it
// stays to be read.
std::optional<std::string> first_line_registers(int fd) {
  thread_local std::array<char, 4096> peeked;
  auto n = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return std::nullopt;
  std::string_view bytes(peeked.data(), static_cast<std::size_t>(n));
  auto end = bytes.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  auto message = sh::decode_to_server(core::trim_unicode_space(bytes.substr(0, end)));
  if (!message || !std::holds_alternative<sh::ToServer::Register>(message->value)) return std::nullopt;
  return std::get<sh::ToServer::Register>(message->value).ident;
}

}  // namespace

// Whether a new connection gets a place is known from its address alone: a refused one costs the
// server a line written and its descriptor closed, nothing more.
void Door::take(int fd, const asio::ip::address& address, const tcp& protocol) {
  auto peer = std::make_shared<Peer>(io_.get_executor(), address, limits_);
  auto turn_away = [&](std::string_view who, const std::string& why) {
    log_.note(fmt::format("refused: {}", why),
              fmt::format("rendezvous: refused {} {}: {}", who, peer->address_text(), why));
    auto line = caller_error(why);
    (void)::send(fd, line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::close(fd);
  };
  // A PC from an address or block whose failed proofs are spent would be refused after its register
  // (before any challenge), unless its identity may still prove: when that register is already
  // waiting, as it is once a crowd fills the accept queue, it is refused here, taking no place and
  // costing no service.
  if (auto why = budget_->proof_refusal(peer->address(), std::chrono::steady_clock::now()); !why.empty()) {
    if (auto ident = first_line_registers(fd); ident && !may_still_prove_(*ident, peer->address())) {
      turn_away("the PC at", why);
      return;
    }
  }
  auto outcome = budget_->admit(peer.get(), peer->address());
  if (!outcome.why.empty()) {
    turn_away("a connection from", outcome.why);
    return;
  }
  if (outcome.displaced) displace(outcome.displaced, PeerKind::unproven, peer->address_text());
  if (!peer->adopt(fd, protocol)) {
    budget_->release(peer.get());
    return;
  }
  hold(peer);
  tasks_.spawn(serve(peer));
}

asio::awaitable<void> Door::serve(std::shared_ptr<Peer> peer) {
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
  if (auto caller = decode_caller_line(text); caller && std::holds_alternative<CallerLine::Call>(caller->value)) {
    if (promote(peer, PeerKind::caller, "the caller at"))
      co_await on_call_(peer, std::get<CallerLine::Call>(std::move(caller->value)));
  } else if (auto host = sh::decode_to_server(text);
             host && std::holds_alternative<sh::ToServer::Register>(host->value)) {
    co_await on_register_(peer, std::get<sh::ToServer::Register>(std::move(host->value)));
  } else {
    refuse(log_, *peer, "a connection from", "the first line must be a register or a call");
  }
  peer->close_after_flush();
}

void Door::stop() {
  if (stopped_) return;
  stopped_ = true;
  asio::error_code ignored;
  acceptor_.close(ignored);
  std::vector<std::shared_ptr<Peer>> open;
  for (const auto& [raw, held] : held_) open.push_back(held.peer);
  for (const auto& peer : open) peer->close("the server stops");
}

}  // namespace larkspool::rendezvous_server
