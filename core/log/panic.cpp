// Panic descriptions and the panic log line.
#include "core/log/panic.h"

#include <unistd.h>

#include <fmt/format.h>

namespace larkspool::core {

namespace {
// Turns a caught exception into text by rethrowing it and matching its type. The name is held per
// thread, so log_panic must run on the thread that failed to name it correctly.
thread_local std::string current_name;
}  // namespace

void panic(const std::string& message, std::source_location where) { throw Panic(message, where); }

void remember_thread_name(std::string name) { current_name = std::move(name); }

std::string thread_name() {
  if (!current_name.empty()) return current_name;
  // On Linux the main thread's id equals the process id.
  return ::gettid() == ::getpid() ? "main" : "?";
}

// The pointer must hold an exception, as rethrowing a null one is undefined. Panic is caught
// before its base std::exception, or its location would be lost.
std::string describe_panic(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Panic& p) {
    return fmt::format("{}:{}:{}\n{}", p.where().file_name(), p.where().line(), p.where().column(), p.what());
  } catch (const std::exception& e) {
    return fmt::format("(sin ubicación)\n{}", e.what());
  } catch (...) {
    return "(sin ubicación)\n(sin mensaje)";
  }
}

std::optional<std::string> panic_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

void log_panic(std::exception_ptr error, const Log& log) {
  log.line(fmt::format("PÁNICO en el hilo {}: {}", thread_name(), describe_panic(error)));
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so UTF-8 bytes from 0x80 up are not taken for negative values below 0x20 and pass
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace larkspool::core
