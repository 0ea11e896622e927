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

#include "rendezvous-server/door/line_buffer.h"
#include "rendezvous-server/server_limits.h"
#include "rendezvous-server/server_tasks.h"

namespace larkspool::rendezvous_server {

// The bytes one sender has queued toward one peer (one side of one relay channel, or a call's
// lines to its PC); the sender is not read while `queued` is over `bound`, and waits on `drained`.
struct Flow {
  Flow(const asio::any_io_executor& executor, std::size_t bound) : drained(executor), bound(bound) {}
  std::size_t queued = 0;
  asio::steady_timer drained;
  const std::size_t bound;
  bool closed = false;   // the channel or call is gone: nobody waits any more
  bool watched = false;  // a stall watch waits on it
};

// What a read gives: a line (without LF and one CR before it), or the end with its reason.
struct ReadLine {
  std::optional<std::string> line;
  std::string end;        // why there is no line, for the log
  bool too_long = false;  // the end is a line over the bound
};

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // A connection from `address` whose descriptor it takes with adopt(), once it has a place.
  Peer(const asio::any_io_executor& executor, const asio::ip::address& address, const ServerLimits& limits);

  // Takes the accepted descriptor `fd` (of `protocol`); false when it could not (then closed).
  bool adopt(int fd, const asio::ip::tcp& protocol);

  // The address as a peer would write it (an IPv4 peer on a dual-stack listener as dotted IPv4).
  const std::string& address_text() const { return address_text_; }
  const asio::ip::address& address() const { return address_; }

  // Starts the writer and the watchdog, two of `tasks`; `closed` runs once when the connection is
  // gone, with why.
  void start(ServerTasks& tasks, std::function<void(std::string)> closed);

  // A line of the server's own (LF included). Past the control bound the peer is closed as too slow.
  void send(std::string line);
  // A line another peer caused, counted on its `flow` until written: that sender is held back,
  // never this peer dropped.
  void send_data(std::string line, std::shared_ptr<Flow> flow);
  // Drops the lines of `flow` still waiting (not one being written).
  void drop_queued(Flow& flow);
  // Bytes of other peers' lines waiting for this one.
  std::size_t queued_for_others() const { return flow_queued_; }

  // The next line; a line over the bound ends the connection.
  asio::awaitable<ReadLine> read_line();

  // Closes once `limit` passes with nothing read (and, for `count_sends`, nothing sent either);
  // each line re-arms it.
  void set_idle_limit(std::chrono::steady_clock::duration limit, bool count_sends);

  // A line that asked for nothing (`ServerLimits::max_idle_lines` says which): false once the
  // peer has sent more of them within one beat than the bound allows.
  bool spend_idle_line();

  // Lets what is queued leave (within the flush bound), then closes.
  void close_after_flush();
  void close(std::string_view why = {});
  // Closes now, its place given to another: `line` goes first when the socket takes it at once.
  void close_with(std::string_view line, std::string_view why);
  bool open() const { return !closed_ && !closing_; }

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
  std::size_t flow_queued_ = 0;
  asio::steady_timer wake_;
  // Waits for `deadline_`; moving the deadline later does not wake it (a line each microsecond
  // would otherwise wake it each microsecond), it looks again when it wakes.
  asio::steady_timer watchdog_;
  asio::steady_timer::time_point deadline_ = asio::steady_timer::time_point::max();
  std::chrono::steady_clock::duration idle_limit_{};
  std::chrono::steady_clock::time_point idle_window_start_{};
  std::size_t idle_lines_ = 0;
  bool count_sends_ = false;
  bool closing_ = false;
  bool closed_ = false;
  std::function<void(std::string)> on_closed_;
  std::string close_reason_;
  LineBuffer lines_;
};

}  // namespace larkspool::rendezvous_server
