// Proving, registering and serving PCs.
#include "rendezvous-server/registry/pc_registry.h"

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/text/utf8.h"
#include "rendezvous-server/door/door.h"
#include "rendezvous-server/refusal.h"
#include "rendezvous-server/registry/identity_proof.h"
#include "rendezvous-server/switch/call_switch.h"
#include "rendezvous-server/switch/caller_lines.h"

namespace larkspool::rendezvous_server {

namespace {

namespace sh = stream_host;
constexpr std::size_t max_host_id_bytes = 256;

bool is_ident(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Needs nothing of the registry; ends with the peer's connection or with the server.
asio::awaitable<void> send_beats(std::shared_ptr<Peer> peer, std::chrono::milliseconds beat) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (peer->open()) {
    timer.expires_after(beat);
    (void)co_await timer.async_wait(core::as_result);
    if (!peer->open()) break;
    peer->send(sh::encode_from_server({sh::FromServer::Beat{}}));
  }
}

}  // namespace

PcRegistry::PcRegistry(asio::io_context& io, const ServerLimits& limits, ServerLog& log, ServerTasks& tasks, Door& door,
                       CallSwitch& calls)
    : io_(io),
      limits_(limits),
      log_(log),
      tasks_(tasks),
      door_(door),
      calls_(calls),
      proven_(limits.max_remembered, limits.max_remembered_per_address, limits.forget_after,
              {limits.max_proofs_per_block, limits.max_proofs_per_address, limits.proof_window}) {}

bool PcRegistry::may_still_prove(std::string_view ident, const asio::ip::address& address) const {
  return proven_.may_still_prove(ident, address, std::chrono::steady_clock::now());
}

std::shared_ptr<HostEntry> PcRegistry::serving(std::string_view ident) const {
  auto found = by_ident_.find(ident);
  if (found == by_ident_.end() || found->second.empty()) return nullptr;
  return found->second.back();
}

// A PC is registered once it proves the identity its tag names: the server challenges it, and
// its next line must show the certificate and a signature over the challenge with its key.
// Answers the certificate it proved it holds, or nothing once it was refused or left.
asio::awaitable<std::optional<Bytes>> PcRegistry::prove(std::shared_ptr<Peer> peer, const sh::ToServer::Register& reg) {
  if (reg.host.empty() || reg.host.size() > max_host_id_bytes) {
    refuse(log_, *peer, "the PC at",
           fmt::format("the register must name the PC's id (1 to {} bytes)", max_host_id_bytes));
    co_return std::nullopt;
  }
  if (!is_ident(reg.ident)) {
    refuse(log_, *peer, "the PC at", "the identity tag must be 16 lower-case hexadecimal digits");
    co_return std::nullopt;
  }
  // A PC whose address or block has spent its failed proofs is refused now, before a challenge it
  // would answer in vain (a crowd costs a line read, not a round trip and a signature line), unless
  // the server proved its identity before and that identity's own budget is left.
  if (!door_.may_prove(peer, reg.ident, "the PC at")) co_return std::nullopt;
  auto nonce = new_challenge_nonce();
  peer->send(sh::encode_from_server({sh::FromServer::Challenge{nonce}}));
  auto reply = co_await peer->read_line();
  if (!reply.line) {
    if (reply.too_long)
      refuse(log_, *peer, "the PC at", reply.end);
    else
      log_.note(fmt::format("left before proving its identity: {}", reply.end),
                fmt::format("rendezvous: PC {} at {} left before proving its identity: {}", reg.host,
                            peer->address_text(), reply.end));
    co_return std::nullopt;
  }
  auto proof_line = sh::decode_to_server(core::trim_unicode_space(*reply.line));
  if (!proof_line || !std::holds_alternative<sh::ToServer::Prove>(proof_line->value)) {
    refuse(log_, *peer, "the PC at", "a register must be followed by the proof of its identity");
    co_return std::nullopt;
  }
  // Asked again: other proofs may have failed while this one was on its way. A proof that holds
  // counts against nothing; one that fails counts against its address and block, and when it
  // showed the identity's own certificate (no other costs the check of a signature), against that
  // identity's budget too.
  if (!door_.may_prove(peer, reg.ident, "the PC at")) co_return std::nullopt;
  const auto& prove = std::get<sh::ToServer::Prove>(proof_line->value);
  auto proven = check_identity_proof(nonce, reg.ident, reg.host, prove);
  if (!proven) {
    door_.proof_failed(peer);
    if (shows_certificate_of(prove, reg.ident))
      proven_.proof_failed(reg.ident, peer->address(), std::chrono::steady_clock::now());
    refuse(log_, *peer, fmt::format("PC {} ({}) at", reg.host, reg.ident), proven.error().detail);
    co_return std::nullopt;
  }
  co_return std::move(*proven);
}

// The proven PC takes its identity's place; an older connection with the same certificate is
// told it is replaced, and past the bound on connections per identity the oldest is closed.
// Null when another certificate holds the identity.
std::shared_ptr<HostEntry> PcRegistry::enter(const std::shared_ptr<Peer>& peer, const sh::ToServer::Register& reg,
                                             Bytes cert_der) {
  auto& holders = by_ident_[reg.ident];
  if (!holders.empty() && holders.back()->cert_der != cert_der) {
    refuse(log_, *peer, fmt::format("PC {} ({}) at", reg.host, reg.ident), "another certificate holds this identity");
    return nullptr;
  }
  auto now = std::chrono::steady_clock::now();
  if (!door_.promote(peer, PeerKind::pc, fmt::format("PC {} ({}) at", reg.host, reg.ident),
                     proven_.rank_for(reg.ident, peer->address(), now))) {
    if (holders.empty()) by_ident_.erase(reg.ident);
    return nullptr;
  }
  proven_.registered(reg.ident, peer->address(), now);
  auto entry = std::make_shared<HostEntry>(HostEntry{peer, reg.host, reg.ident, reg.ports, std::move(cert_der), {}});
  while (!holders.empty() && holders.size() >= limits_.max_registrations_per_ident) {
    auto oldest = holders.front();
    holders.erase(holders.begin());
    log_.write(fmt::format("rendezvous: PC {} ({}) has {} newer connections; its connection from {} is closed",
                           oldest->id, oldest->ident, limits_.max_registrations_per_ident,
                           oldest->peer->address_text()));
    oldest->peer->send(caller_error(
        fmt::format("at most {} connections of one PC; this one is the oldest", limits_.max_registrations_per_ident)));
    oldest->peer->close_after_flush();
  }
  if (!holders.empty()) {
    auto previous = holders.back();
    log_.write(fmt::format("rendezvous: PC {} ({}) registered again from {}; its connection from {} is replaced",
                           reg.host, reg.ident, peer->address_text(), previous->peer->address_text()));
    previous->peer->send(sh::encode_from_server({sh::FromServer::Replaced{}}));
  }
  holders.push_back(entry);
  peer->send(sh::encode_from_server({sh::FromServer::Registered{peer->address_text()}}));
  log_.write(fmt::format("rendezvous: PC {} ({}) registered from {}", reg.host, reg.ident, peer->address_text()));
  return entry;
}

// The registered PC's lines until its connection ends; answers how it ended. Nothing here waits
// on one caller: the PC's other calls and channels go on.
asio::awaitable<ReadLine> PcRegistry::read_lines(std::shared_ptr<HostEntry> entry) {
  auto& peer = entry->peer;
  for (;;) {
    auto read = co_await peer->read_line();
    if (!read.line) co_return read;
    bool acted = false;
    auto message = sh::decode_to_server(core::trim_unicode_space(*read.line));
    if (!message) {
    } else if (auto* answer = std::get_if<sh::ToServer::Answer>(&message->value)) {
      acted = true;
      calls_.host_answers(*entry, *answer);
    } else if (auto* data = std::get_if<sh::ToServer::Data>(&message->value)) {
      acted = true;
      calls_.host_sends_data(*entry, *data);
    } else if (auto* close = std::get_if<sh::ToServer::Close>(&message->value)) {
      acted = true;
      calls_.host_closes(*entry, *close);
    }
    if (!acted && !peer->spend_idle_line()) {
      std::string reason = idle_lines_why(limits_);
      refuse(log_, *peer, "the PC at", reason);
      co_return ReadLine{std::nullopt, reason};
    }
  }
}

asio::awaitable<void> PcRegistry::serve_pc(std::shared_ptr<Peer> peer, sh::ToServer::Register reg) {
  auto proven = co_await prove(peer, reg);
  if (!proven) co_return;
  auto entry = enter(peer, reg, std::move(*proven));
  if (!entry) co_return;
  peer->set_idle_limit(3 * limits_.beat, false);
  tasks_.spawn(send_beats(peer, limits_.beat));

  auto ended = co_await read_lines(entry);
  const std::string& reason = ended.end;
  if (ended.too_long) refuse(log_, *peer, "the PC at", reason);
  auto held = entry->calls;
  for (auto& [token, call] : held) calls_.end_call(call, "the PC went away");
  log_.write(fmt::format("rendezvous: PC {} at {} is gone: {}", reg.host, peer->address_text(), reason));
  leave(entry);
}

// `entry`'s connection is gone; when it was serving, the newest live one before it serves again.
void PcRegistry::leave(const std::shared_ptr<HostEntry>& entry) {
  proven_.left(entry->ident, std::chrono::steady_clock::now());
  auto found = by_ident_.find(entry->ident);
  if (found == by_ident_.end()) return;
  auto& holders = found->second;
  bool was_serving = !holders.empty() && holders.back() == entry;
  std::erase(holders, entry);
  std::erase_if(holders, [](const auto& holder) { return !holder->peer->open(); });
  if (holders.empty()) {
    by_ident_.erase(found);
    return;
  }
  if (was_serving) {
    auto& back = holders.back();
    back->peer->send(sh::encode_from_server({sh::FromServer::Registered{back->peer->address_text()}}));
    log_.write(
        fmt::format("rendezvous: PC {} ({}) at {} serves again", back->id, back->ident, back->peer->address_text()));
  }
}

}  // namespace larkspool::rendezvous_server
