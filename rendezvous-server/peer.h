// One connection of the rendezvous server: whole lines in, a bounded queue of whole lines out,
// and the time limits that close it. Everything runs on the server's one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "rendezvous-server/server_limits.h"

namespace larkspool::rendezvous_server {

// The relay bytes queued toward one side of one channel; the reader of the other side waits on
// `drained` while `queued` is over the bound.
struct Flow {
  explicit Flow(const asio::any_io_executor& executor) : drained(executor) {}
  std::size_t queued = 0;
  asio::steady_timer drained;
  bool closed = false;  // the channel is gone: nobody waits any more
};

// What a read gives: a line (without LF and one CR before it), or the end with its reason.
struct ReadLine {
  std::optional<std::string> line;
  std::string end;  // why there is no line
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  Peer(asio::ip::tcp::socket socket, const ServerLimits& limits);

  // The address as a peer would write it (an IPv4 peer on a dual-stack listener as dotted IPv4).
  const std::string& address_text() const { return address_text_; }
  const asio::ip::address& address() const { return address_; }

  // Starts the writer and the watchdog; `closed` runs once when the connection is gone, with why.
  void start(std::function<void(std::string)> closed);

  // A control line (LF included). Past the control bound the peer is closed as too slow.
  void send(std::string line);
  // A relay line of `flow`, counted there until written.
  void send_data(std::string line, std::shared_ptr<Flow> flow);

  // The next line; a line over the bound ends the connection.
  asio::awaitable<ReadLine> read_line();

  // Closes once `limit` passes with nothing read (and, for `count_sends`, nothing sent either);
  // each line re-arms it.
  void set_idle_limit(std::chrono::steady_clock::duration limit, bool count_sends);

  // Lets what is queued leave (within the flush bound), then closes.
  void close_after_flush();
  void close(std::string_view why = {});
  bool open() const { return !closed_ && !closing_; }
  // Why it was closed ("closed" when nothing said why).
  const std::string& close_reason() const { return close_reason_; }

 private:
  struct Item {
    std::string line;
    std::shared_ptr<Flow> flow;
  };
  asio::awaitable<void> write_loop();
  asio::awaitable<void> watch();
  void rearm();
  void release(Item& item);

  asio::ip::tcp::socket socket_;
  const ServerLimits& limits_;
  asio::ip::address address_;
  std::string address_text_;
  std::deque<Item> queue_;
  std::size_t control_queued_ = 0;
  asio::steady_timer wake_;
  asio::steady_timer watchdog_;
  std::chrono::steady_clock::duration idle_limit_{};
  bool count_sends_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::function<void(std::string)> on_closed_;
  std::string close_reason_;
  std::string pending_;
  std::string buffer_;
};

}  // namespace larkspool::rendezvous_server
