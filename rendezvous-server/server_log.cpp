// Stamping, folding and writing the server's log lines.
#include "rendezvous-server/server_log.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/text/readable_name.h"

namespace larkspool::rendezvous_server {

// Stamps the server's lines in UTC, escapes what peers put in them and folds repeated kinds into
// counts. A line with a kind goes through folder_, which returns what to write now and keeps count
// of the rest. Noting one also starts write_counts() unless it already runs: a single task that
// sleeps until folder_ next has a count due and ends when none is left. An embedder's function
// gets lines raw; stamping and escaping happen only on the way to standard error.
std::string format_server_log_line(std::chrono::system_clock::time_point when, std::string_view message) {
  auto since = when.time_since_epoch();
  if (since.count() < 0) since = {};
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since - seconds).count();
  std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  ::gmtime_r(&whole, &utc);
  std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z ", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  // Peers name themselves: a control character of theirs never starts a line of its own, and a
  // bidi override or zero-width character of theirs is shown, never obeyed.
  std::string shown;
  core::append_hidden_escaped(shown, message);
  // The bytes are read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be
  // negative and count as control characters.
  for (unsigned char c : shown) {
    if (c < 0x20 || c == 0x7F)
      line += fmt::format("\\x{:02x}", c);
    else
      line += static_cast<char>(c);
  }
  return line;
}

void log_to_standard_error(std::string_view message) {
  auto line = format_server_log_line(std::chrono::system_clock::now(), message);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string server_count_line(std::string_view kind, const std::string&, std::size_t more,
                              std::chrono::steady_clock::duration window) {
  // Whole seconds, rounded down: a window of 2,500 ms reads as 2 s.
  return fmt::format("rendezvous: … and {} more like this within {} s: {}", more,
                     std::chrono::duration_cast<std::chrono::seconds>(window).count(), kind);
}

ServerLog::ServerLog(asio::io_context& io, std::chrono::steady_clock::duration fold_window, ServerTasks& tasks,
                     std::function<void(std::string)> write)
    : tasks_(tasks), write_(std::move(write)), folder_(fold_window, server_count_line), timer_(io) {}

void ServerLog::write(std::string line) {
  if (write_)
    write_(std::move(line));
  else
    log_to_standard_error(line);
}

void ServerLog::note(std::string_view kind, std::string line) {
  if (kind.empty()) {
    write(std::move(line));
    return;
  }
  for (auto& each : folder_.add(kind, std::move(line), core::LineFolder::Clock::now())) write(std::move(each));
  // timer_set_ keeps this to one counting task at a time; after stop() none is started.
  if (!timer_set_ && !stopped_) {
    timer_set_ = true;
    tasks_.spawn(write_counts());
  }
}

asio::awaitable<void> ServerLog::write_counts() {
  for (;;) {
    for (auto& line : folder_.due(core::LineFolder::Clock::now())) write(std::move(line));
    auto next = folder_.next_due();
    if (!next || stopped_) break;
    timer_.expires_at(*next);
    (void)co_await timer_.async_wait(core::as_result);
  }
  timer_set_ = false;
}

void ServerLog::stop() {
  if (stopped_) return;
  // Set before the cancel, so that the woken write_counts() finds it and leaves its loop instead
  // of waiting again.
  stopped_ = true;
  timer_.cancel();
  for (auto& line : folder_.drain()) write(std::move(line));
}

}  // namespace larkspool::rendezvous_server
