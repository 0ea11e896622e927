// Calls, channels and the bytes between callers and PCs.
#include "rendezvous-server/switch/call_switch.h"

#include <fmt/format.h>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/log/panic.h"
#include "core/random_bytes.h"
#include "core/text/utf8.h"
#include "rendezvous-server/door/fair_places.h"
#include "rendezvous-server/refusal.h"

namespace larkspool::rendezvous_server {

namespace {

namespace sh = stream_host;
using core::as_result;

// Names a call on the PC's connection only; callers never see it.
std::string new_token() {
  // A guessable name would let another PC's call be taken over: no bytes, no call.
  auto bytes = core::random_array<16>();
  if (!bytes) core::panic(bytes.error().detail);
  std::string token;
  // Two digits for each byte, zeros kept (5 becomes "05"), so a token is 32 characters long.
  for (auto b : *bytes) token += fmt::format("{:02x}", b);
  return token;
}

std::string line_of(sh::FromServer message) { return sh::encode_from_server(message); }

// Marks both directions closed and wakes whoever waits in back_pressure() on them. Waiters hold
// the flow by shared_ptr, so the channel may be erased right after this.
void close_flows(Channel& channel) {
  for (auto* flow : {channel.to_host.get(), channel.to_caller.get()}) {
    flow->closed = true;
    flow->drained.cancel();
  }
}

// The PC's bytes waiting for all its callers.
std::size_t held_for_callers(const HostEntry& entry) {
  std::size_t held = 0;
  for (const auto& [token, call] : entry.calls) held += call->caller->queued_for_others();
  return held;
}

}  // namespace

CallSwitch::CallSwitch(asio::io_context& io, const ServerLimits& limits, ServerLog& log, ServerTasks& tasks)
    : io_(io), limits_(limits), log_(log), tasks_(tasks) {}

// Looks only among this PC's own calls, so a token that belongs to another PC's call finds
// nothing.
std::shared_ptr<Call> CallSwitch::call_of(const HostEntry& entry, const std::string& token) {
  auto found = entry.calls.find(token);
  return found == entry.calls.end() ? nullptr : found->second;
}

// The line is charged to the call's own flow, which serve_caller() waits on after each line: a
// caller whose knock, opens and closes pile up is held back itself.
void CallSwitch::to_host(Call& call, const std::shared_ptr<HostEntry>& host, sh::FromServer message) {
  host->peer->send_data(line_of(std::move(message)), call.to_host);
}

std::shared_ptr<Call> CallSwitch::start_call(const std::shared_ptr<HostEntry>& host,
                                             const std::shared_ptr<Peer>& caller, const CallerLine::Call& line) {
  auto call = std::make_shared<Call>(io_.get_executor(), limits_.max_queued_per_call);
  call->token = new_token();
  // Serials grow with each call, which lets call_to_give_way() tell the newest one.
  call->serial = next_serial_++;
  call->caller = caller;
  call->host = host;
  // A copy of the id, because `host` is locked when needed and may be gone by the time
  // drop_channel() logs.
  call->host_id = host->id;
  host->calls[call->token] = call;
  to_host(*call, host, {sh::FromServer::Knock{call->token, line.name, {}, line.candidates}});
  log_.write(fmt::format("rendezvous: {} calls PC {} from {} with {} candidate(s)",
                         line.name.empty() ? "a caller" : line.name, host->id, caller->address_text(),
                         line.candidates.size()));
  // Runs beside the caller's loop, so an unanswered knock ends the call even while that loop waits
  // for a line.
  tasks_.spawn(knock_deadline(call));
  return call;
}

// Runs one caller's connection from its call line to its end. The checks before start_call()
// return without a call to undo; after it, each way out of the loop reaches end_call(). The loop
// takes one line at a time and reads no further until the waits that line causes are over.
asio::awaitable<void> CallSwitch::serve_caller(std::shared_ptr<Peer> peer, CallerLine::Call call_line,
                                               std::shared_ptr<HostEntry> host) {
  if (call_line.candidates.size() > limits_.max_candidates) {
    refuse(log_, *peer, "the caller at", fmt::format("at most {} candidates", limits_.max_candidates));
    co_return;
  }
  if (!host) {
    refuse(log_, *peer, "the caller at", "no PC with that identity is registered");
    co_return;
  }
  // Each PC has call places of its own: callers of other PCs never take them, and a crowd that
  // calls this one gives way to a caller from a less busy address.
  if (host->calls.size() >= limits_.max_calls_per_pc) {
    // With the PC full, either a call that weighs more than the newcomer's would is found, or the
    // newcomer is refused.
    auto gives_way = call_to_give_way(*host, peer->address());
    if (!gives_way) {
      refuse(log_, *peer, "the caller at",
             fmt::format("the PC has {} calls, its limit; try again later", host->calls.size()));
      co_return;
    }
    // Worded before end_call(), which takes the call out of host->calls and would lower the number
    // shown.
    auto why = fmt::format("the PC has {} calls, its limit; this call gave its place to one from a less busy address",
                           host->calls.size());
    log_.note(fmt::format("gave way: {}", why), fmt::format("rendezvous: the call from {} to PC {} ended: {}",
                                                            gives_way->caller->address_text(), host->id, why));
    end_call(gives_way, why);
  }
  if (host->peer->queued_for_others() > limits_.max_queued_for_new_call) {
    refuse(log_, *peer, "the caller at", "the PC has not yet taken what earlier calls sent it; try again later");
    co_return;
  }
  auto call = start_call(host, peer, call_line);
  // Three beats, 90 s with the default beat of 30 s.
  peer->set_idle_limit(3 * limits_.beat, true);

  while (!call->ended) {
    auto read = co_await peer->read_line();
    if (!read.line) {
      // Only an overlong line is answered with a refusal; other ends of reading just leave the
      // loop.
      if (read.too_long) refuse(log_, *peer, "the caller at", read.end);
      break;
    }
    // The call may have ended while the read was waiting (PC declined, knock ran out, place given
    // away), and a line read meanwhile must not act on it.
    if (call->ended) break;
    bool acted = false;
    // A line that cannot be decoded falls through with `acted` false and is charged like the
    // others that ask for nothing.
    auto message = decode_caller_line(core::trim_unicode_space(*read.line));
    if (!message) {
    } else if (auto* open = std::get_if<CallerLine::Open>(&message->value)) {
      acted = caller_opens(*call, host, open->port);
    } else if (auto* data = std::get_if<CallerLine::Data>(&message->value)) {
      acted = co_await caller_sends_data(call, host, std::move(*data));
    } else if (auto* close = std::get_if<CallerLine::Close>(&message->value)) {
      acted = caller_closes(*call, host, close->ch);
    }
    // The idle budget is spent only when the line did nothing, since && skips the second test
    // otherwise.
    if (!acted && !peer->spend_idle_line()) {
      auto why = idle_lines_why(limits_);
      log_.note(fmt::format("refused: {}", why),
                fmt::format("rendezvous: refused the caller at {}: {}", peer->address_text(), why));
      end_call(call, why);
      break;
    }
    // The caller is not read while its lines wait for the PC; a PC that takes none of them for
    // the stall limit ends this call, never the PC's own connection.
    if (!co_await back_pressure(call->to_host) && !call->ended) {
      log_.write(fmt::format("rendezvous: the call from {} to PC {} ended: the PC took none of its lines for {} ms",
                             peer->address_text(), host->id, limits_.stall.count()));
      end_call(call, "the PC does not take the call's lines; try again later");
      break;
    }
  }
  // Does nothing if the call has already ended; otherwise the caller is closed without an error
  // line.
  end_call(call, {});
}

// Picks the call to end for a newcomer from `address`, or null if the newcomer is to be refused.
// Calls are weighed by how many their wide block has, then by how many their address has, then by
// newest. With 5 calls from A and 3 from B in separate blocks, a newcomer from C weighs (1,1)
// against (5,5) and A's newest call gives way; one from B weighs (4,4) and also gets in; another
// from A ties and is refused.
std::shared_ptr<Call> CallSwitch::call_to_give_way(const HostEntry& host, const asio::ip::address& address) const {
  std::map<asio::ip::address, std::size_t> by_block;
  std::map<asio::ip::address, std::size_t> by_address;
  for (const auto& [token, call] : host.calls) {
    ++by_block[wide_address(call->caller->address())];
    ++by_address[budget_address(call->caller->address())];
  }
  auto weight = [&](const asio::ip::address& of) {
    // An address with no calls yet gets a count of 0 from operator[], which is what a first-time
    // newcomer needs.
    return std::pair(by_block[wide_address(of)], by_address[budget_address(of)]);
  };
  std::shared_ptr<Call> chosen;
  for (const auto& [token, call] : host.calls) {
    if (!chosen || std::pair(weight(call->caller->address()), call->serial) >
                       std::pair(weight(chosen->caller->address()), chosen->serial))
      chosen = call;
  }
  if (!chosen) return nullptr;
  // The newcomer's counts once it holds the place, against the chosen one's now.
  auto theirs = weight(chosen->caller->address());
  auto ours = weight(address);
  bool same_block = wide_address(address) == wide_address(chosen->caller->address());
  bool same_address = budget_address(address) == budget_address(chosen->caller->address());
  // Within the same block or address the swap leaves the count unchanged, so nothing is added;
  // elsewhere the newcomer adds one.
  ours.first = same_block ? theirs.first : ours.first + 1;
  ours.second = same_address ? theirs.second : ours.second + 1;
  // Strictly greater: on a tie the swap would gain nothing, and callers could push each other out
  // in turn.
  return theirs > ours ? chosen : nullptr;
}

// Waits until the flow is back within its bound or closed, and gives true for both; false means
// the stall limit passed with the flow still over it. Callers that must tell drained from closed
// check `closed` or the call themselves.
asio::awaitable<bool> CallSwitch::back_pressure(std::shared_ptr<Flow> flow) {
  // Set once for the whole wait, so partial progress does not extend it: woken after 5 s of a 20 s
  // limit and still over the bound, the flow has 15 s left.
  auto deadline = asio::steady_timer::clock_type::now() + limits_.stall;
  while (flow->queued > flow->bound && !flow->closed) {
    flow->drained.expires_at(deadline);
    auto [ec] = co_await flow->drained.async_wait(as_result);
    // No error means the timer ran out; a cancelled wait carries one and goes round to test the
    // flow again.
    if (!ec) co_return flow->closed || flow->queued <= flow->bound;
  }
  co_return true;
}

// Closes a channel from the server's side, so both ends are told; host_closes() and
// caller_closes() tell only the other end. An unknown channel is ignored, and if the PC is gone
// only the caller hears.
void CallSwitch::close_channel(Call& call, std::uint32_t ch) {
  auto found = call.channels.find(ch);
  if (found == call.channels.end()) return;
  close_flows(found->second);
  call.channels.erase(found);
  if (auto host = call.host.lock()) to_host(call, host, {sh::FromServer::Close{call.token, ch}});
  call.caller->send(caller_close(ch));
}

void CallSwitch::drop_channel(Call& call, std::uint32_t ch, std::string_view why) {
  auto found = call.channels.find(ch);
  if (found == call.channels.end()) return;
  log_.write(fmt::format("rendezvous: channel {} of the call from {} to PC {} {}: closed on both sides", ch,
                         call.caller->address_text(), call.host_id, why));
  // Must come before close_channel(), which erases the channel `found` points to. Discarding the
  // waiting bytes is also what lets the loop in host_sends_data() get below the PC's bound.
  call.caller->drop_queued(*found->second.to_caller);
  close_channel(call, ch);
}

void CallSwitch::end_call(const std::shared_ptr<Call>& call, std::string_view why) {
  if (call->ended) return;
  // Set first: a second end_call() returns at once, and the coroutines woken below find the call
  // ended.
  call->ended = true;
  call->knock_timer.cancel();
  call->to_host->closed = true;
  call->to_host->drained.cancel();
  auto host = call->host.lock();
  // close_channel() is not used here because it erases from the map being walked and would send
  // the caller a close for each channel, though its whole connection is closing.
  for (auto& [ch, channel] : call->channels) {
    close_flows(channel);
    if (host) to_host(*call, host, {sh::FromServer::Close{call->token, ch}});
  }
  call->channels.clear();
  // Frees the place the call held at the PC. The map may hold one of the last references, so
  // `call` must be the caller's own shared_ptr and not a reference to this map's entry.
  if (host) host->calls.erase(call->token);
  if (!why.empty()) call->caller->send(caller_error(why));
  call->caller->close_after_flush();
}

asio::awaitable<void> CallSwitch::knock_deadline(std::shared_ptr<Call> call) {
  call->knock_timer.expires_after(limits_.knock_answer);
  auto [ec] = co_await call->knock_timer.async_wait(as_result);
  // An error means the timer was cancelled by an answer or by the call's end. The flags are tested
  // too, because a timer that has already run out can no longer be cancelled while its completion
  // is queued.
  if (ec || call->answered || call->ended) co_return;
  log_.write(fmt::format("rendezvous: call from {}: the PC did not answer within {} ms", call->caller->address_text(),
                         limits_.knock_answer.count()));
  end_call(call, "the PC did not answer the call");
}

// An answer may come after its call ended.
void CallSwitch::host_answers(HostEntry& entry, const sh::ToServer::Answer& answer) {
  auto call = call_of(entry, answer.token);
  // Only the first answer counts; a repeated one can neither reopen a declined call nor decline an
  // accepted one.
  if (!call || call->answered) return;
  call->answered = true;
  call->accepted = answer.accept;
  call->knock_timer.cancel();
  call->caller->send(caller_answer(answer.accept, answer.ident, answer.candidates));
  log_.write(fmt::format("rendezvous: PC {} {} the call from {}", entry.id, answer.accept ? "accepts" : "declines",
                         call->caller->address_text()));
  // No reason is given, since the answer line just sent already tells the caller it was declined.
  if (!answer.accept) end_call(call, {});
}

// The PC cannot be asked to slow down one channel alone, and its other channels and calls share
// its connection: its bytes for a slow caller wait here, within the channel's and the PC's bounds,
// rather than the PC going unread. Data and closes for a call or channel that has just ended cross
// the caller's close on the way: they are dropped, and not held against the PC.
void CallSwitch::host_sends_data(HostEntry& entry, const sh::ToServer::Data& data) {
  auto call = call_of(entry, data.token);
  if (!call) return;
  auto channel = call->channels.find(data.ch);
  if (channel == call->channels.end()) return;
  // A copy of the pointer, because the drops below may erase the channel while the flow is still
  // in use.
  auto flow = channel->second.to_caller;
  auto line = caller_data(data.ch, data.b64);
  // The encoded line is counted, base64 included, not the bytes it carries. With 4,194,000 bytes
  // queued and the default bound of 4,194,304, a line of 300 fits and one of 400 closes the
  // channel.
  if (flow->queued + line.size() > limits_.max_held_per_channel) {
    drop_channel(*call, data.ch,
                 fmt::format("holds {} bytes its caller has not taken (the caller takes nothing)", flow->queued));
    return;
  }
  // Past the PC's bound the channel holding the most gives way, this one or another.
  while (held_for_callers(entry) + line.size() > limits_.max_held_per_pc) {
    std::shared_ptr<Call> most_call;
    std::uint32_t most_ch = 0;
    std::size_t most = 0;
    for (const auto& [token, each] : entry.calls) {
      for (const auto& [ch, open] : each->channels) {
        // With >= a channel is chosen even if all of them hold 0 bytes, so each round closes one
        // and the loop ends at the latest when no channel is left.
        if (open.to_caller->queued >= most) {
          most = open.to_caller->queued;
          most_call = each;
          most_ch = ch;
        }
      }
    }
    if (!most_call) break;
    drop_channel(
        *most_call, most_ch,
        fmt::format("holds the most of the {} bytes its PC's callers have not taken", held_for_callers(entry)));
    // This line's own channel was the one closed, so the line has nowhere to go.
    if (most_call == call && most_ch == data.ch) return;
  }
  call->caller->send_data(std::move(line), flow);
  // Between the flow's bound and the hard limit above, the channel may stay over for the stall
  // limit; `watched` avoids starting another watcher while one is waiting.
  if (flow->queued > flow->bound && !flow->watched) tasks_.spawn(watch_stall(call, data.ch, flow));
}

// The arguments are taken by value, so the call and flow outlive the channel's removal during the
// wait.
asio::awaitable<void> CallSwitch::watch_stall(std::shared_ptr<Call> call, std::uint32_t ch,
                                              std::shared_ptr<Flow> flow) {
  flow->watched = true;
  bool moving = co_await back_pressure(flow);
  flow->watched = false;
  // A flow closed meanwhile means its channel has already been dealt with, and dropping it again
  // would be a second close.
  if (moving || flow->closed || call->ended) co_return;
  drop_channel(*call, ch, "stalled (the caller takes nothing)");
}

// The PC gets no close back, as it sent this one. Unlike drop_channel(), this discards nothing
// still queued for the caller.
void CallSwitch::host_closes(HostEntry& entry, const sh::ToServer::Close& close) {
  auto call = call_of(entry, close.token);
  if (!call) return;
  auto channel = call->channels.find(close.ch);
  if (channel == call->channels.end()) return;
  close_flows(channel->second);
  call->channels.erase(channel);
  call->caller->send(caller_close(close.ch));
}

// Opens a channel to one of the PC's registered ports, once the PC has accepted the call. A denial
// sends the reason and returns false, so serve_caller() charges the line to the caller's idle
// budget.
bool CallSwitch::caller_opens(Call& call, const std::shared_ptr<HostEntry>& host, std::uint16_t port) {
  auto deny = [&](std::string why) {
    log_.note(fmt::format("refused an open: {}", why),
              fmt::format("rendezvous: refused an open from the caller at {}: {}", call.caller->address_text(), why));
    call.caller->send(caller_error(why));
    return false;
  };
  const auto& ports = host->ports;
  if (!call.accepted) return deny("the PC has not accepted the call");
  // Port 0 is refused by itself, since it would otherwise match a service whose port is 0.
  if (port == 0 || (port != ports.http && port != ports.https && port != ports.rtsp))
    return deny(fmt::format("port {} is not one the PC registered", port));
  if (call.channels.size() >= limits_.max_channels_per_call)
    return deny(fmt::format("at most {} channels per call", limits_.max_channels_per_call));
  while (call.channels.contains(call.next_ch)) ++call.next_ch;
  // next_ch moves past each number given out, which is how later lines are judged: once channel 5
  // is opened next_ch is 6, so a line for 5 counts as valid even after its close, and one for 6
  // does not.
  auto ch = call.next_ch++;
  call.channels[ch] = Channel{port, std::make_shared<Flow>(io_.get_executor(), limits_.max_queued_per_channel),
                              std::make_shared<Flow>(io_.get_executor(), limits_.max_queued_per_channel)};
  // The PC's open is queued before the caller learns the number, so no data for the channel can be
  // queued ahead of it.
  to_host(call, host, {sh::FromServer::Open{call.token, ch, port, call.caller->address_text()}});
  call.caller->send(caller_opened(ch));
  return true;
}

// Lines for a channel the PC has just closed cross its close; only a channel never opened is held
// against the caller.
asio::awaitable<bool> CallSwitch::caller_sends_data(std::shared_ptr<Call> call, std::shared_ptr<HostEntry> host,
                                                    CallerLine::Data data) {
  // Decided before the wait below, so the channel closing meanwhile does not turn a valid line
  // into an idle one.
  bool acted = data.ch != 0 && data.ch < call->next_ch;
  auto channel = call->channels.find(data.ch);
  if (channel == call->channels.end()) co_return acted;
  auto flow = channel->second.to_host;
  host->peer->send_data(line_of({sh::FromServer::Data{call->token, data.ch, std::move(data.b64)}}), flow);
  // The caller is not read while its bytes wait for the PC; that holds up this caller alone.
  if (!co_await back_pressure(flow)) {
    log_.write(
        fmt::format("rendezvous: channel {} of the call from {} to PC {} stalled (the PC takes nothing): "
                    "closed on both sides",
                    data.ch, call->caller->address_text(), host->id));
    // Does nothing if the channel was removed in the meantime, so neither side gets a second
    // close.
    close_channel(*call, data.ch);
  }
  co_return acted;
}

// Passes the close on to the PC and sends the caller none back. A repeated close, or one that
// crossed the PC's, finds no channel but still returns true, because the number was once opened.
bool CallSwitch::caller_closes(Call& call, const std::shared_ptr<HostEntry>& host, std::uint32_t ch) {
  bool acted = ch != 0 && ch < call.next_ch;
  auto channel = call.channels.find(ch);
  if (channel != call.channels.end()) {
    close_flows(channel->second);
    call.channels.erase(channel);
    to_host(call, host, {sh::FromServer::Close{call.token, ch}});
  }
  return acted;
}

}  // namespace larkspool::rendezvous_server
