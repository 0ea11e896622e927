// A connection's reading, bounded writing and time limits.
#include "rendezvous-server/door/peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/as_result.h"

namespace larkspool::rendezvous_server {

namespace {
using core::as_result;

std::string address_text_of(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// A task of the peer's that holds it while it runs.
asio::awaitable<void> holding([[maybe_unused]] std::shared_ptr<Peer> self, asio::awaitable<void> body) {
  co_await std::move(body);
}
}  // namespace

Peer::Peer(const asio::any_io_executor& executor, const asio::ip::address& address, const ServerLimits& limits)
    : socket_(executor), limits_(limits), wake_(executor), watchdog_(executor), lines_(limits.max_line_bytes) {
  address_ = address;
  if (address_.is_v6() && address_.to_v6().is_v4_mapped())
    address_ = asio::ip::make_address_v4(asio::ip::v4_mapped, address_.to_v6());
  address_text_ = address_text_of(address_);
  wake_.expires_at(asio::steady_timer::time_point::max());
  watchdog_.expires_at(asio::steady_timer::time_point::max());
}

bool Peer::adopt(int fd, const asio::ip::tcp& protocol) {
  asio::error_code ec;
  socket_.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    closed_ = true;
    close_reason_ = ec.message();
    return false;
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Reads are tried at once and waited for only when nothing is there (read_line).
  socket_.non_blocking(true, ec);
  return true;
}

void Peer::start(ServerTasks& tasks, std::function<void(std::string)> closed) {
  on_closed_ = std::move(closed);
  tasks.spawn(holding(shared_from_this(), write_loop()));
  tasks.spawn(holding(shared_from_this(), watch()));
}

void Peer::send(std::string line) {
  if (closed_) return;
  if (control_queued_ + line.size() > limits_.max_queued_control) {
    close("too slow to take its lines");
    return;
  }
  control_queued_ += line.size();
  queue_.push_back(Item{std::move(line), nullptr});
  if (count_sends_) rearm();
  wake_.cancel();
}

void Peer::send_data(std::string line, std::shared_ptr<Flow> flow) {
  if (closed_) return;
  flow->queued += line.size();
  flow_queued_ += line.size();
  queue_.push_back(Item{std::move(line), std::move(flow)});
  if (count_sends_) rearm();
  wake_.cancel();
}

void Peer::drop_queued(Flow& flow) {
  if (queue_.size() < 2) return;
  // The front line may be on its way out: it stays whole.
  auto kept = std::stable_partition(queue_.begin() + 1, queue_.end(),
                                    [&](const Item& item) { return item.flow.get() != &flow; });
  for (auto it = kept; it != queue_.end(); ++it) release(*it);
  queue_.erase(kept, queue_.end());
}

void Peer::release(Item& item) {
  if (item.flow) {
    item.flow->queued -= item.line.size();
    flow_queued_ -= item.line.size();
    if (item.flow->queued <= item.flow->bound) item.flow->drained.cancel();
  } else {
    control_queued_ -= item.line.size();
  }
}

asio::awaitable<void> Peer::write_loop() {
  auto self = shared_from_this();
  while (!closed_) {
    if (queue_.empty()) {
      if (closing_) {
        close();
        break;
      }
      wake_.expires_at(asio::steady_timer::time_point::max());
      (void)co_await wake_.async_wait(as_result);
      continue;
    }
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(queue_.front().line), as_result);
    if (closed_) break;
    if (ec) {
      close(ec.message());
      break;
    }
    release(queue_.front());
    queue_.pop_front();
  }
}

void Peer::set_idle_limit(std::chrono::steady_clock::duration limit, bool count_sends) {
  idle_limit_ = limit;
  count_sends_ = count_sends;
  if (closed_ || closing_) return;
  // The new limit may be shorter than the wait under way: the watch looks again now.
  deadline_ = asio::steady_timer::clock_type::now() + idle_limit_;
  watchdog_.expires_at(deadline_);
}

void Peer::rearm() {
  if (closed_ || closing_) return;
  deadline_ = asio::steady_timer::clock_type::now() + idle_limit_;
}

bool Peer::spend_idle_line() {
  auto now = std::chrono::steady_clock::now();
  if (idle_lines_ == 0 || now - idle_window_start_ >= limits_.beat) {
    idle_window_start_ = now;
    idle_lines_ = 0;
  }
  return ++idle_lines_ <= limits_.max_idle_lines;
}

asio::awaitable<void> Peer::watch() {
  auto self = shared_from_this();
  while (!closed_) {
    watchdog_.expires_at(deadline_);
    (void)co_await watchdog_.async_wait(as_result);
    if (closed_) break;
    // Lines since the wait began moved the deadline on: wait again for the rest.
    if (deadline_ <= asio::steady_timer::clock_type::now()) {
      close(closing_ ? "its lines did not leave in time" : "silent for too long");
      break;
    }
  }
}

namespace {
// What each read takes at most; one per thread, used only between a read and its append.
thread_local std::array<char, 16384> read_buffer;
}  // namespace

asio::awaitable<ReadLine> Peer::read_line() {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return ReadLine{std::nullopt, close_reason_};
    if (closing_) co_return ReadLine{std::nullopt, "closed"};
    std::string_view line;
    auto taken = lines_.take(line);
    if (taken == LineBuffer::Take::TooLong) co_return ReadLine{std::nullopt, "line too long", true};
    if (taken == LineBuffer::Take::Line) {
      if (idle_limit_.count() > 0) rearm();
      co_return ReadLine{std::string(line), {}};
    }
    // Read now, into the thread's one buffer, whose bytes go to this connection's lines before
    // anything else runs: a connection holds no read buffer of its own (a crowd's thousands of
    // connections would each cost one, allocated and cleared when it came), only what it sent.
    asio::error_code ec;
    auto n = socket_.read_some(asio::buffer(read_buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      auto [waited] = co_await socket_.async_wait(asio::socket_base::wait_read, as_result);
      if (closed_) co_return ReadLine{std::nullopt, close_reason_};
      if (waited) co_return ReadLine{std::nullopt, waited.message()};
      continue;
    }
    if (ec) co_return ReadLine{std::nullopt, ec == asio::error::eof ? std::string("closed by the peer") : ec.message()};
    lines_.append(read_buffer.data(), n);
  }
}

void Peer::close_after_flush() {
  if (closed_ || closing_) return;
  closing_ = true;
  deadline_ = asio::steady_timer::clock_type::now() + limits_.flush;
  watchdog_.expires_at(deadline_);
  wake_.cancel();
}

void Peer::close_with(std::string_view line, std::string_view why) {
  if (closed_) return;
  // A line being written would be cut by this one: then none is sent.
  if (queue_.empty() && socket_.is_open())
    (void)::send(socket_.native_handle(), line.data(), line.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  close(why);
}

void Peer::close(std::string_view why) {
  if (closed_) return;
  closed_ = true;
  close_reason_ = why.empty() ? "closed" : std::string(why);
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  wake_.cancel();
  watchdog_.cancel();
  for (auto& item : queue_) release(item);
  queue_.clear();
  if (auto closed = std::move(on_closed_)) closed(close_reason_);
}

}  // namespace larkspool::rendezvous_server
