// Panics: an exception that escapes a thread body or a task. Logged as "PÁNICO en el hilo {}: {}";
// only the failing thread or task ends.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/log/log_sink.h"

namespace larkspool::core {

class Panic : public std::runtime_error {
 public:
  Panic(const std::string& message, std::source_location where) : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const { return where_; }

 private:
  std::source_location where_;
};

[[noreturn]] void panic(const std::string& message, std::source_location where = std::source_location::current());

// The calling thread's full name for logs ("main" for the main thread, "?" for others never
// named); platform::set_current_thread_name keeps it here and gives the kernel 15 bytes.
void remember_thread_name(std::string name);
std::string thread_name();

// "file:line:column" then a line feed and the message.
std::string describe_panic(std::exception_ptr error);
// The text message, when the failure carried one.
std::optional<std::string> panic_message(std::exception_ptr error);
// Logs "PÁNICO en el hilo {}: {}" with the calling thread's name to `log`.
void log_panic(std::exception_ptr error, const Log& log);

// Runs a thread body; a panic is logged to `log` and ends only this body.
template <class F>
void run_guarded(const Log& log, F&& body) {
  try {
    body();
  } catch (...) {
    log_panic(std::current_exception(), log);
  }
}

// A text quoted as a debug string: double quotes, with quotes, backslashes and controls escaped.
std::string debug_quote(std::string_view text);

}  // namespace larkspool::core
