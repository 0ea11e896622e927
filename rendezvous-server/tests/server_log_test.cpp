// The server's log lines: date and time in UTC to the millisecond, and a peer's control
// characters kept inside the line.
#include "rendezvous-server/server_log.h"

#include <gtest/gtest.h>

namespace larkspool::rendezvous_server {
namespace {

TEST(ServerLog, StampsDateAndTimeInUtcAndEscapesControlCharacters) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point when;
    std::string message;
    std::string line;
  };
  const auto at = system_clock::time_point(seconds(1'797'280'201) + milliseconds(7));  // 2026-12-14 20:30:01.007 UTC
  const Case cases[] = {
      {at, "rendezvous: stopped", "2026-12-14T20:30:01.007Z rendezvous: stopped"},
      {at, "PC a\nb\r\x1b[2J\x7f", "2026-12-14T20:30:01.007Z PC a\\x0ab\\x0d\\x1b[2J\\x7f"},
      {at, "caf\xC3\xA9", "2026-12-14T20:30:01.007Z caf\xC3\xA9"},
      {system_clock::time_point(seconds(951'782'400)), "leap day", "2000-02-29T00:00:00.000Z leap day"},
      {system_clock::time_point(seconds(-5)), "before 1970", "1970-01-01T00:00:00.000Z before 1970"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_server_log_line(c.when, c.message), c.line);
}

}  // namespace
}  // namespace larkspool::rendezvous_server
