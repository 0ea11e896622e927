// The server's registry of PCs, its calls and their relay channels.
#include "rendezvous-server/rendezvous_server.h"

#include <map>
#include <random>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "core/net/accept_failures.h"
#include "core/net/private_socket.h"
#include "core/text/utf8.h"
#include "rendezvous-server/caller_lines.h"
#include "rendezvous-server/descriptor_limit.h"
#include "rendezvous-server/identity_proof.h"
#include "rendezvous-server/peer.h"
#include "rendezvous-server/server_log.h"
#include "stream-host/rendezvous/lines/rendezvous_message.h"

namespace larkspool::rendezvous_server {

namespace {

using asio::ip::tcp;
namespace sh = stream_host;
constexpr auto as_outcome = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t max_host_id_bytes = 256;

bool is_ident(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Names a call on the PC's connection only; callers never see it.
std::string new_token() {
  static std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", static_cast<std::uint32_t>(device()));
  return token;
}

std::string line_of(sh::FromServer message) { return sh::encode_from_server(message); }

struct Channel {
  std::uint16_t port = 0;
  std::shared_ptr<Flow> to_host;
  std::shared_ptr<Flow> to_caller;
};

struct HostEntry;

struct Call {
  Call(const asio::any_io_executor& executor, std::size_t bound)
      : to_host(std::make_shared<Flow>(executor, bound)), knock_timer(executor) {}
  std::string token;
  std::shared_ptr<Peer> caller;
  // The call's own lines to its PC (knock, opens, closes): the caller is held back by them.
  std::shared_ptr<Flow> to_host;
  std::weak_ptr<HostEntry> host;
  bool answered = false;
  bool accepted = false;
  bool ended = false;
  std::map<std::uint32_t, Channel> channels;
  std::uint32_t next_ch = 1;
  asio::steady_timer knock_timer;
};

struct HostEntry {
  std::shared_ptr<Peer> peer;
  std::string id;
  std::string ident;
  sh::ServicePorts ports;
  Bytes cert_der;  // the certificate the PC proved it holds the key of
  std::map<std::string, std::shared_ptr<Call>> calls;
};

void close_flows(Channel& channel) {
  for (auto* flow : {channel.to_host.get(), channel.to_caller.get()}) {
    flow->closed = true;
    flow->drained.cancel();
  }
}

}  // namespace

struct RendezvousServer::State : std::enable_shared_from_this<RendezvousServer::State> {
  State(asio::io_context& io, ServerOptions options)
      : io(io), acceptor(io), options(std::move(options)), limits(this->options.limits) {}

  asio::io_context& io;
  tcp::acceptor acceptor;
  ServerOptions options;
  const ServerLimits& limits;
  // The live connections that proved each identity tag, oldest first; the newest serves, and when
  // it leaves the one before it serves again.
  std::map<std::string, std::vector<std::shared_ptr<HostEntry>>> by_ident;
  std::map<asio::ip::address, std::size_t> per_address;
  std::size_t connections = 0;
  std::size_t max_connections = limits.max_connections;
  std::set<std::shared_ptr<Peer>> peers;
  bool stopped = false;
  core::AcceptFailures failures{"rendezvous", [this](std::string line) { log(std::move(line)); }};

  void log(std::string line) {
    if (options.log)
      options.log(std::move(line));
    else
      log_to_standard_error(line);
  }

  std::shared_ptr<HostEntry> serving(std::string_view ident) {
    auto found = by_ident.find(std::string(ident));
    if (found == by_ident.end() || found->second.empty()) return nullptr;
    return found->second.back();
  }

  // A refusal: the peer is told why, the log says so, and the connection ends.
  void refuse(const std::shared_ptr<Peer>& peer, std::string_view who, std::string_view why) {
    log(fmt::format("rendezvous: refused {} {}: {}", who, peer->address_text(), why));
    peer->send(caller_error(why));
    peer->close_after_flush();
  }

  // A refusal that leaves the connection (and the call) up.
  void deny(const std::shared_ptr<Peer>& peer, std::string_view who, std::string_view why) {
    log(fmt::format("rendezvous: refused {} {}: {}", who, peer->address_text(), why));
    peer->send(caller_error(why));
  }

  // Refused before a Peer exists: one short line the socket buffer takes at once.
  void refuse_socket(tcp::socket& socket, const asio::ip::address& address, std::string_view why) {
    log(fmt::format("rendezvous: refused a connection from {}: {}", address.to_string(), why));
    asio::error_code ignored;
    socket.non_blocking(true, ignored);
    auto line = caller_error(why);
    socket.write_some(asio::buffer(line), ignored);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (!stopped) {
      auto [ec, socket] = co_await core::accept_private(acceptor);
      if (stopped || ec == asio::error::operation_aborted) break;
      if (ec) {
        failures.failed(ec.message());
        asio::steady_timer pause(io, core::accept_retry_pause);
        (void)co_await pause.async_wait(as_outcome);
        continue;
      }
      failures.accepted();
      asio::error_code remote_error;
      auto remote = socket.remote_endpoint(remote_error);
      if (remote_error) continue;
      auto address = remote.address();
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      if (connections >= max_connections) {
        refuse_socket(socket, address, fmt::format("the server holds {} connections, its limit", connections));
        continue;
      }
      if (per_address[address] >= limits.max_connections_per_address) {
        refuse_socket(socket, address,
                      fmt::format("at most {} connections from one address", limits.max_connections_per_address));
        continue;
      }
      auto peer = std::make_shared<Peer>(std::move(socket), limits);
      ++connections;
      ++per_address[address];
      peers.insert(peer);
      std::weak_ptr<State> weak = self;
      peer->start([weak, address, raw = peer.get()](std::string) {
        auto state = weak.lock();
        if (!state) return;
        --state->connections;
        if (--state->per_address[address] == 0) state->per_address.erase(address);
        std::erase_if(state->peers, [raw](const auto& p) { return p.get() == raw; });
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
        log(fmt::format("rendezvous: a connection from {} ended before its first line: {}", peer->address_text(),
                        first.end));
      peer->close_after_flush();
      co_return;
    }
    auto text = core::trim_unicode_space(*first.line);
    if (auto caller = decode_caller_line(text); caller && std::holds_alternative<CallerLine::Call>(caller->value)) {
      co_await serve_caller(peer, std::get<CallerLine::Call>(std::move(caller->value)));
    } else if (auto host = sh::decode_to_server(text);
               host && std::holds_alternative<sh::ToServer::Register>(host->value)) {
      co_await serve_host(peer, std::get<sh::ToServer::Register>(std::move(host->value)));
    } else {
      refuse(peer, "a connection from", "the first line must be a register or a call");
    }
    peer->close_after_flush();
  }

  // Waits while `flow` holds more than its bound; false when it stayed over it for the stall limit.
  asio::awaitable<bool> back_pressure(std::shared_ptr<Flow> flow) {
    auto deadline = asio::steady_timer::clock_type::now() + limits.stall;
    while (flow->queued > flow->bound && !flow->closed) {
      flow->drained.expires_at(deadline);
      auto [ec] = co_await flow->drained.async_wait(as_outcome);
      if (!ec) co_return flow->closed || flow->queued <= flow->bound;
    }
    co_return true;
  }

  // A line of `call` to its PC, counted on the call's flow.
  void to_host(Call& call, const std::shared_ptr<HostEntry>& host, sh::FromServer message) {
    host->peer->send_data(line_of(std::move(message)), call.to_host);
  }

  void close_channel(Call& call, std::uint32_t ch) {
    auto found = call.channels.find(ch);
    if (found == call.channels.end()) return;
    close_flows(found->second);
    call.channels.erase(found);
    if (auto host = call.host.lock()) to_host(call, host, {sh::FromServer::Close{call.token, ch}});
    call.caller->send(caller_close(ch));
  }

  // Ends a call: the PC hears a close for each open channel, the caller `why` (when given) and the
  // end of its connection once its lines have left.
  void end_call(const std::shared_ptr<Call>& call, std::string_view why) {
    if (call->ended) return;
    call->ended = true;
    call->knock_timer.cancel();
    call->to_host->closed = true;
    call->to_host->drained.cancel();
    auto host = call->host.lock();
    for (auto& [ch, channel] : call->channels) {
      close_flows(channel);
      if (host) to_host(*call, host, {sh::FromServer::Close{call->token, ch}});
    }
    call->channels.clear();
    if (host) host->calls.erase(call->token);
    if (!why.empty()) call->caller->send(caller_error(why));
    call->caller->close_after_flush();
  }

  asio::awaitable<void> send_beats(std::shared_ptr<Peer> peer) {
    asio::steady_timer timer(io);
    while (peer->open()) {
      timer.expires_after(limits.beat);
      (void)co_await timer.async_wait(as_outcome);
      if (!peer->open()) break;
      peer->send(line_of({sh::FromServer::Beat{}}));
    }
  }

  asio::awaitable<void> knock_deadline(std::shared_ptr<Call> call) {
    call->knock_timer.expires_after(limits.knock_answer);
    auto [ec] = co_await call->knock_timer.async_wait(as_outcome);
    if (ec || call->answered || call->ended) co_return;
    log(fmt::format("rendezvous: call from {}: the PC did not answer within {} ms", call->caller->address_text(),
                    limits.knock_answer.count()));
    end_call(call, "the PC did not answer the call");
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
        log(fmt::format("rendezvous: PC {} at {} left before proving its identity: {}", reg.host, peer->address_text(),
                        reply.end));
      co_return std::nullopt;
    }
    auto proof_line = sh::decode_to_server(core::trim_unicode_space(*reply.line));
    if (!proof_line || !std::holds_alternative<sh::ToServer::Prove>(proof_line->value)) {
      refuse(peer, "the PC at", "a register must be followed by the proof of its identity");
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
  // told it is replaced. Null when another certificate holds the identity.
  std::shared_ptr<HostEntry> register_host(const std::shared_ptr<Peer>& peer, const sh::ToServer::Register& reg,
                                           Bytes cert_der) {
    auto& holders = by_ident[reg.ident];
    if (!holders.empty() && holders.back()->cert_der != cert_der) {
      refuse(peer, fmt::format("PC {} ({}) at", reg.host, reg.ident), "another certificate holds this identity");
      return nullptr;
    }
    auto entry = std::make_shared<HostEntry>(HostEntry{peer, reg.host, reg.ident, reg.ports, std::move(cert_der), {}});
    if (!holders.empty()) {
      auto previous = holders.back();
      log(fmt::format("rendezvous: PC {} ({}) registered again from {}; its connection from {} is replaced", reg.host,
                      reg.ident, peer->address_text(), previous->peer->address_text()));
      previous->peer->send(line_of({sh::FromServer::Replaced{}}));
    }
    holders.push_back(entry);
    peer->send(line_of({sh::FromServer::Registered{peer->address_text()}}));
    log(fmt::format("rendezvous: PC {} ({}) registered from {}", reg.host, reg.ident, peer->address_text()));
    return entry;
  }

  // An answer may likewise come after its call ended.
  void host_answers(HostEntry& entry, const sh::ToServer::Answer& answer) {
    auto call = call_of(entry, answer.token);
    if (!call || call->answered) return;
    call->answered = true;
    call->accepted = answer.accept;
    call->knock_timer.cancel();
    call->caller->send(caller_answer(answer.accept, answer.ident, answer.candidates));
    log(fmt::format("rendezvous: PC {} {} the call from {}", entry.id, answer.accept ? "accepts" : "declines",
                    call->caller->address_text()));
    if (!answer.accept) end_call(call, {});
  }

  // Data and closes for a call or channel that has just ended cross the caller's close on the
  // way: they are dropped, and not held against the PC.
  asio::awaitable<void> host_sends_data(HostEntry& entry, const sh::ToServer::Data& data) {
    auto call = call_of(entry, data.token);
    if (!call || !call->channels.contains(data.ch)) co_return;
    auto flow = call->channels[data.ch].to_caller;
    call->caller->send_data(caller_data(data.ch, data.b64), flow);
    if (!co_await back_pressure(flow)) {
      log(
          fmt::format("rendezvous: channel {} of the call from {} to PC {} stalled (the caller takes nothing): "
                      "closed on both sides",
                      data.ch, call->caller->address_text(), entry.id));
      close_channel(*call, data.ch);
    }
  }

  void host_closes(HostEntry& entry, const sh::ToServer::Close& close) {
    auto call = call_of(entry, close.token);
    if (!call || !call->channels.contains(close.ch)) return;
    close_flows(call->channels[close.ch]);
    call->channels.erase(close.ch);
    call->caller->send(caller_close(close.ch));
  }

  // The registered PC's lines until its connection ends; answers why it ended.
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
        host_answers(*entry, *answer);
      } else if (auto* data = std::get_if<sh::ToServer::Data>(&message->value)) {
        acted = true;
        co_await host_sends_data(*entry, *data);
      } else if (auto* close = std::get_if<sh::ToServer::Close>(&message->value)) {
        acted = true;
        host_closes(*entry, *close);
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
    auto calls = entry->calls;
    for (auto& [token, call] : calls) end_call(call, "the PC went away");
    log(fmt::format("rendezvous: PC {} at {} is gone: {}", reg.host, peer->address_text(), reason));
    leave(entry);
  }

  static std::shared_ptr<Call> call_of(const HostEntry& entry, const std::string& token) {
    auto found = entry.calls.find(token);
    return found == entry.calls.end() ? nullptr : found->second;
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
      log(fmt::format("rendezvous: PC {} ({}) at {} serves again", back->id, back->ident, back->peer->address_text()));
    }
  }

  std::string idle_lines_why() const {
    return fmt::format("more than {} lines that ask for nothing within {} s", limits.max_idle_lines,
                       std::chrono::duration_cast<std::chrono::seconds>(limits.beat).count());
  }

  // Opens a channel of `call` to `port`, or tells the caller why not; false when refused (a
  // refused open asks for nothing and counts against the caller's budget of such lines).
  bool open_channel(Call& call, const std::shared_ptr<HostEntry>& host, const std::shared_ptr<Peer>& peer,
                    std::uint16_t port) {
    const auto& ports = host->ports;
    if (!call.accepted) {
      deny(peer, "an open from the caller at", "the PC has not accepted the call");
      return false;
    }
    if (port == 0 || (port != ports.http && port != ports.https && port != ports.rtsp)) {
      deny(peer, "an open from the caller at", fmt::format("port {} is not one the PC registered", port));
      return false;
    }
    if (call.channels.size() >= limits.max_channels_per_call) {
      deny(peer, "an open from the caller at",
           fmt::format("at most {} channels per call", limits.max_channels_per_call));
      return false;
    }
    while (call.channels.contains(call.next_ch)) ++call.next_ch;
    auto ch = call.next_ch++;
    call.channels[ch] = Channel{port, std::make_shared<Flow>(io.get_executor(), limits.max_queued_per_channel),
                                std::make_shared<Flow>(io.get_executor(), limits.max_queued_per_channel)};
    to_host(call, host, {sh::FromServer::Open{call.token, ch, port, peer->address_text()}});
    peer->send(caller_opened(ch));
    return true;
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
    auto call = std::make_shared<Call>(io.get_executor(), limits.max_queued_per_call);
    call->token = new_token();
    call->caller = peer;
    call->host = host;
    host->calls[call->token] = call;
    to_host(*call, host, {sh::FromServer::Knock{call->token, call_line.name, {}, call_line.candidates}});
    log(fmt::format("rendezvous: {} calls PC {} from {} with {} candidate(s)",
                    call_line.name.empty() ? "a caller" : call_line.name, host->id, peer->address_text(),
                    call_line.candidates.size()));
    asio::co_spawn(io, knock_deadline(call), asio::detached);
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
        acted = open_channel(*call, host, peer, open->port);
      } else if (auto* data = std::get_if<CallerLine::Data>(&message->value)) {
        // Lines for a channel the PC has just closed cross its close; only a channel never opened
        // is held against the caller.
        acted = data->ch != 0 && data->ch < call->next_ch;
        auto channel = call->channels.find(data->ch);
        if (channel != call->channels.end()) {
          auto flow = channel->second.to_host;
          host->peer->send_data(line_of({sh::FromServer::Data{call->token, data->ch, std::move(data->b64)}}), flow);
          if (!co_await back_pressure(flow)) {
            log(
                fmt::format("rendezvous: channel {} of the call from {} to PC {} stalled (the PC takes nothing): "
                            "closed on both sides",
                            data->ch, peer->address_text(), host->id));
            close_channel(*call, data->ch);
          }
        }
      } else if (auto* close = std::get_if<CallerLine::Close>(&message->value)) {
        acted = close->ch != 0 && close->ch < call->next_ch;
        auto channel = call->channels.find(close->ch);
        if (channel != call->channels.end()) {
          close_flows(channel->second);
          call->channels.erase(channel);
          to_host(*call, host, {sh::FromServer::Close{call->token, close->ch}});
        }
      }
      if (!acted && !peer->spend_idle_line()) {
        log(fmt::format("rendezvous: refused the caller at {}: {}", peer->address_text(), idle_lines_why()));
        end_call(call, idle_lines_why());
        break;
      }
      // The caller is not read while its lines wait for the PC; a PC that takes none of them for
      // the stall limit ends this call, never the PC's own connection.
      if (!co_await back_pressure(call->to_host) && !call->ended) {
        log(fmt::format("rendezvous: the call from {} to PC {} ended: the PC took none of its lines for {} ms",
                        peer->address_text(), host->id, limits.stall.count()));
        end_call(call, "the PC does not take the call's lines; try again later");
        break;
      }
    }
    end_call(call, {});
  }

  void stop() {
    if (stopped) return;
    stopped = true;
    asio::error_code ignored;
    acceptor.close(ignored);
    auto open = peers;
    for (const auto& peer : open) peer->close("the server stops");
  }
};

core::Result<std::unique_ptr<RendezvousServer>> RendezvousServer::start(asio::io_context& io,
                                                                        const tcp::endpoint& listen,
                                                                        ServerOptions options) {
  auto state = std::make_shared<State>(io, std::move(options));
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
  if (room < state->max_connections) {
    state->max_connections = room;
    state->log(fmt::format("rendezvous: at most {} connections: the descriptor limit is {}", room, limit));
  }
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

std::size_t RendezvousServer::connections() const { return state_->connections; }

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
