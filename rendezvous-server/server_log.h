// The server's log: standard error alone (unless the embedder takes the lines), each line stamped
// with date and time in UTC, and lines a peer can cause at any rate folded by kind.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include "core/log/log_fold.h"
#include "rendezvous-server/server_tasks.h"

namespace larkspool::rendezvous_server {

// "2026-12-14T20:30:01.123Z message"; control characters escaped as \xNN, other hidden
// characters (core/text/readable_name.h) as \uNNNN.
std::string format_server_log_line(std::chrono::system_clock::time_point when, std::string_view message);
// One stamped line to standard error.
void log_to_standard_error(std::string_view message);

// The line that stands for `more` folded lines of `kind`:
// "rendezvous: … and {more} more like this within {s} s: {kind}".
std::string server_count_line(std::string_view kind, const std::string& last, std::size_t more,
                              std::chrono::steady_clock::duration window);

// Runs on the server's one thread.
class ServerLog {
 public:
  // `write`: where the lines go (none: standard error). The task that writes the counts is one of
  // `tasks`.
  ServerLog(asio::io_context& io, std::chrono::steady_clock::duration fold_window, ServerTasks& tasks,
            std::function<void(std::string)> write);

  // A line of kind `kind` (none: never folded); the first of a kind within the fold window is
  // written, the rest counted into one line when the window ends.
  void note(std::string_view kind, std::string line);
  // A line never folded.
  void write(std::string line);
  // Writes every count now; later counts wait for no timer.
  void stop();

 private:
  asio::awaitable<void> write_counts();

  ServerTasks& tasks_;
  std::function<void(std::string)> write_;
  core::LineFolder folder_;
  asio::steady_timer timer_;
  bool timer_set_ = false;
  bool stopped_ = false;
};

}  // namespace larkspool::rendezvous_server
