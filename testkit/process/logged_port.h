// The port a server bound to port 0 names in a log, for tests that reach it from outside: the lines
// of a sink the test handed the server, or of a separate program's log file.
#pragma once

#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "testkit/log/captured_log.h"

namespace larkspool::testkit {

// The number the pattern's first group catches in the latest log line it matches; 0 when no
// line does yet.
inline std::uint16_t logged_port(const std::vector<std::string>& lines, const std::string& pattern) {
  const std::regex served(pattern);
  std::uint16_t port = 0;
  for (const auto& line : lines) {
    std::smatch m;
    if (std::regex_search(line, m, served)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  return port;
}

// In the lines a test's sink caught.
inline std::uint16_t logged_port(const CapturedLog& log, const std::string& pattern) {
  return logged_port(log.lines(), pattern);
}

}  // namespace larkspool::testkit
