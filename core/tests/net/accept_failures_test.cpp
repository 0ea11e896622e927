// One log line per run of failed accepts.
#include "core/net/accept_failures.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

std::size_t lines_with(std::string_view text) {
  auto lines = recent_log_lines();
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

TEST(AcceptFailures, ARunOfFailuresIsLoggedOnce) {
  reset_log_for_test();
  AcceptFailures failures("prueba");
  // Another line between failures must not make each of them a line of its own.
  for (int i = 0; i < 5; ++i) {
    failures.failed("Too many open files");
    log_line("otra cosa");
  }
  EXPECT_EQ(failures.run(), 5u);
  EXPECT_EQ(lines_with("prueba: no se pudo aceptar una conexión (Too many open files); se sigue escuchando"), 1u);
  failures.accepted();
  EXPECT_EQ(failures.run(), 0u);
  failures.failed("Too many open files");
  EXPECT_EQ(lines_with("prueba: no se pudo aceptar una conexión"), 2u);
}

}  // namespace
}  // namespace larkspool::core
