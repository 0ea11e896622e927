// A shell command's standard output, for tests that check a result with an outside tool.
#pragma once

#include <cstdio>
#include <string>

namespace larkspool::testkit {

// All the command printed; empty when it could not start. The exit status is not looked at.
inline std::string run_command(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

}  // namespace larkspool::testkit
