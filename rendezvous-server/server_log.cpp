// Stamping and writing the server's log lines.
#include "rendezvous-server/server_log.h"

#include <cstdio>
#include <ctime>

#include <fmt/format.h>

namespace larkspool::rendezvous_server {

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
  // Peers name themselves: a control character of theirs never starts a line of its own.
  for (unsigned char c : message) {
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

}  // namespace larkspool::rendezvous_server
