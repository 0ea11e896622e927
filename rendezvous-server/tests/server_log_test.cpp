// The server's log lines: date and time in UTC to the millisecond, and a peer's control and
// other hidden characters kept inside the line and shown.
#include "rendezvous-server/server_log.h"

#include <stdexcept>
#include <string>
#include <vector>

#include "core/log/log_fold.h"
#include "rendezvous-server/server_tasks.h"

#include <gtest/gtest.h>

namespace larkspool::rendezvous_server {
namespace {

TEST(ServerLog, StampsDateAndTimeInUtcAndEscapesControlAndHiddenCharacters) {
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
      {at,
       "rendezvous: \u202e"
       "enohp kroW\u202c calls PC ro\u200bth\u2066\u0085",
       "2026-12-14T20:30:01.007Z rendezvous: \\u202eenohp kroW\\u202c calls PC ro\\u200bth\\u2066\\u0085"},
      {system_clock::time_point(seconds(951'782'400)), "leap day", "2000-02-29T00:00:00.000Z leap day"},
      {system_clock::time_point(seconds(-5)), "before 1970", "1970-01-01T00:00:00.000Z before 1970"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_server_log_line(c.when, c.message), c.line);
}

// Within a window the first line of a kind is written and the rest counted into one line when the
// window ends; kinds fold apart, and after its window a kind's next line is written again.
TEST(ServerFolding, WritesTheFirstLineOfAKindAndCountsTheRestIntoOneLine) {
  using namespace std::chrono_literals;
  using Lines = std::vector<std::string>;
  Lines written;
  core::LineFolder folder(10s, server_count_line);
  auto note = [&](std::string_view kind, std::string line, core::LineFolder::Clock::time_point now) {
    for (auto& each : folder.add(kind, std::move(line), now)) written.push_back(std::move(each));
  };
  // What the server's timer does when it wakes: the counts due, then when to wake next.
  auto flush = [&](core::LineFolder::Clock::time_point now) {
    for (auto& each : folder.due(now)) written.push_back(std::move(each));
    return folder.next_due();
  };
  const core::LineFolder::Clock::time_point t0{};
  note("refused: full", "refused a connection from 192.0.2.1: full", t0);
  note("refused: full", "refused a connection from 192.0.2.2: full", t0 + 1s);
  note("refused: full", "refused a connection from 192.0.2.3: full", t0 + 2s);
  note("refused: slow", "refused a connection from 192.0.2.4: slow", t0 + 3s);
  EXPECT_EQ(written, (Lines{"refused a connection from 192.0.2.1: full", "refused a connection from 192.0.2.4: slow"}));
  EXPECT_EQ(flush(t0 + 5s), t0 + 10s);
  EXPECT_EQ(written.size(), 2u);
  EXPECT_EQ(flush(t0 + 10s), t0 + 13s);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[2], "rendezvous: … and 2 more like this within 10 s: refused: full");
  // A kind whose window held one line alone adds nothing when it ends.
  EXPECT_EQ(flush(t0 + 13s), std::nullopt);
  EXPECT_EQ(written.size(), 3u);
  note("refused: full", "refused a connection from 192.0.2.5: full", t0 + 14s);
  note("refused: full", "refused a connection from 192.0.2.6: full", t0 + 30s);
  note("refused: full", "refused a connection from 192.0.2.7: full", t0 + 31s);
  for (auto& each : folder.drain()) written.push_back(std::move(each));
  EXPECT_EQ(written, (Lines{"refused a connection from 192.0.2.1: full", "refused a connection from 192.0.2.4: slow",
                            "rendezvous: … and 2 more like this within 10 s: refused: full",
                            "refused a connection from 192.0.2.5: full", "refused a connection from 192.0.2.6: full",
                            "rendezvous: … and 1 more like this within 10 s: refused: full"}));
}

// A task of the server's that throws is written to the server's log as a panic and ends alone:
// the next task runs, and the owner's count of its tasks comes back to none.
TEST(ServerTasks, AThrowingTaskIsLoggedAndTheOthersRun) {
  asio::io_context io(1);
  std::vector<std::string> lines;
  ServerTasks tasks(io, [&](std::string line) { lines.push_back(std::move(line)); });
  bool ran = false;
  tasks.spawn([]() -> asio::awaitable<void> {
    throw std::runtime_error("línea rota");
    co_return;
  }());
  tasks.spawn([](bool& ran) -> asio::awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_EQ(tasks.running(), 2u);
  io.run();
  EXPECT_TRUE(ran);
  EXPECT_EQ(tasks.running(), 0u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("PÁNICO en el hilo ")) << lines[0];
  EXPECT_NE(lines[0].find("línea rota"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace larkspool::rendezvous_server
