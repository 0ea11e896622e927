// The server's switch: calls from callers to registered PCs and the relay channels inside them,
// each caller's connection from its call to its end, with the flows that hold a sender back and
// the bounds on what waits for a slow side. Runs on the server's one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "core/bytes.h"
#include "rendezvous-lines/rendezvous_message.h"
#include "rendezvous-server/door/peer.h"
#include "rendezvous-server/registry/pc_registry.h"
#include "rendezvous-server/server_limits.h"
#include "rendezvous-server/server_log.h"
#include "rendezvous-server/server_tasks.h"
#include "rendezvous-server/switch/caller_lines.h"

namespace larkspool::rendezvous_server {

struct Channel {
  std::uint16_t port = 0;
  std::shared_ptr<Flow> to_host;
  std::shared_ptr<Flow> to_caller;
};

struct Call {
  Call(const asio::any_io_executor& executor, std::size_t bound)
      : to_host(std::make_shared<Flow>(executor, bound)), knock_timer(executor) {}
  std::string token;
  std::uint64_t serial = 0;  // later calls have higher serials
  std::shared_ptr<Peer> caller;
  // The call's own lines to its PC (knock, opens, closes): the caller is held back by them.
  std::shared_ptr<Flow> to_host;
  std::weak_ptr<HostEntry> host;
  std::string host_id;
  bool answered = false;
  bool accepted = false;
  bool ended = false;
  std::map<std::uint32_t, Channel> channels;
  std::uint32_t next_ch = 1;
  asio::steady_timer knock_timer;
};

class CallSwitch {
 public:
  // The switch's own tasks (knock deadlines, stall watches) are `tasks`'.
  CallSwitch(asio::io_context& io, const ServerLimits& limits, ServerLog& log, ServerTasks& tasks);

  // A caller's connection from its call to `host` (the PC serving the identity it names; null when
  // none does) to its end.
  asio::awaitable<void> serve_caller(std::shared_ptr<Peer> peer, CallerLine::Call line,
                                     std::shared_ptr<HostEntry> host);

  // Ends a call: the PC hears a close for each open channel, the caller `why` (when given) and the
  // end of its connection once its lines have left.
  void end_call(const std::shared_ptr<Call>& call, std::string_view why);

  // The PC's lines. None of them waits: one slow caller never holds up the PC's other lines.
  void host_answers(HostEntry& entry, const stream_host::ToServer::Answer& answer);
  void host_sends_data(HostEntry& entry, const stream_host::ToServer::Data& data);
  void host_closes(HostEntry& entry, const stream_host::ToServer::Close& close);

 private:
  // Knocks on `host` for `caller`; the call ends when the knock is not answered in time.
  std::shared_ptr<Call> start_call(const std::shared_ptr<HostEntry>& host, const std::shared_ptr<Peer>& caller,
                                   const CallerLine::Call& line);
  // The caller's lines; false when the line asked for nothing (refused, or for a channel never
  // opened). Data waits while its channel's bytes wait for the PC.
  bool caller_opens(Call& call, const std::shared_ptr<HostEntry>& host, std::uint16_t port);
  asio::awaitable<bool> caller_sends_data(std::shared_ptr<Call> call, std::shared_ptr<HostEntry> host,
                                          CallerLine::Data data);
  bool caller_closes(Call& call, const std::shared_ptr<HostEntry>& host, std::uint32_t ch);

  // The call that gives its place to a new one from `address` when every call place of `host` is
  // held: the newest of the busiest block and address, when that leaves them more even; else none.
  std::shared_ptr<Call> call_to_give_way(const HostEntry& host, const asio::ip::address& address) const;

  // Waits while `flow` holds more than its bound; false when it stayed over it for the stall limit.
  asio::awaitable<bool> back_pressure(std::shared_ptr<Flow> flow);

  void to_host(Call& call, const std::shared_ptr<HostEntry>& host, stream_host::FromServer message);
  void close_channel(Call& call, std::uint32_t ch);
  // Closes a channel whose caller does not take the PC's bytes; what still waits for it is dropped.
  void drop_channel(Call& call, std::uint32_t ch, std::string_view why);
  asio::awaitable<void> knock_deadline(std::shared_ptr<Call> call);
  asio::awaitable<void> watch_stall(std::shared_ptr<Call> call, std::uint32_t ch, std::shared_ptr<Flow> flow);
  static std::shared_ptr<Call> call_of(const HostEntry& entry, const std::string& token);

  asio::io_context& io_;
  const ServerLimits& limits_;
  ServerLog& log_;
  ServerTasks& tasks_;
  std::uint64_t next_serial_ = 0;
};

}  // namespace larkspool::rendezvous_server
