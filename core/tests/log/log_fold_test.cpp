// A flood of one kind of line costs one line per window, and none of it is lost from the count.
#include "core/log/log_fold.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/log/log.h"
#include "core/tests/log/fresh_log.h"
#include "core/tests/temp_data_env.h"

namespace larkspool::core {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(LineFolder, TheFirstIsWrittenTheRestCountedPerKindAndWindow) {
  LineFolder folder(60s);
  const LineFolder::Clock::time_point t0{};
  EXPECT_EQ(folder.add("tls", "fallo [a]", t0), Lines{"fallo [a]"});
  EXPECT_EQ(folder.add("tls", "fallo [b]", t0 + 1s), Lines{});
  EXPECT_EQ(folder.add("tls", "fallo [c]", t0 + 59s), Lines{});
  // Another kind has a window of its own.
  EXPECT_EQ(folder.add("cert", "rechazado x", t0 + 2s), Lines{"rechazado x"});
  EXPECT_EQ(folder.due(t0 + 59s), Lines{});
  // The window is over: its count, with the last line it folded; the lone line of the other kind
  // needs no count.
  EXPECT_EQ(folder.due(t0 + 62s), Lines{"fallo [c] (y 2 más como esta en 60 s)"});
  // Afresh: the next one is written again.
  EXPECT_EQ(folder.add("tls", "fallo [d]", t0 + 63s), Lines{"fallo [d]"});
  EXPECT_EQ(folder.add("tls", "fallo [e]", t0 + 64s), Lines{});
  // A line that comes after its window with no due() between closes the old window first.
  EXPECT_EQ(folder.add("tls", "fallo [f]", t0 + 200s), (Lines{"fallo [e] (y 1 más como esta en 60 s)", "fallo [f]"}));
  EXPECT_EQ(folder.add("tls", "fallo [g]", t0 + 201s), Lines{});
  EXPECT_EQ(folder.drain(), Lines{"fallo [g] (y 1 más como esta en 60 s)"});
  EXPECT_EQ(folder.drain(), Lines{});
}

// Through the program's log: 1000 failed handshakes in a burst are two lines in the file, and the
// count is there once the log is flushed at the stop.
TEST(LogLineFolded, AFloodIsTwoLinesInTheFile) {
  test_support::TempProgramPlaces env;
  test_support::begin_fresh_log(env.data() / "larkspool-puente.log");
  for (int i = 0; i < 1000; ++i)
    log_line_folded("host-tls", "host de streaming: saludo TLS fallido con [10.0.0.5:" + std::to_string(40000 + i) +
                                    " · casa]: no cert");
  log_line("otra cosa");
  flush_folded_log_lines();
  auto text = test_support::read_text(env.data() / "larkspool-puente.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
  EXPECT_NE(text.find("saludo TLS fallido con [10.0.0.5:40000 · casa]: no cert\n"), std::string::npos) << text;
  EXPECT_NE(text.find("otra cosa\n"), std::string::npos) << text;
  EXPECT_NE(text.find("saludo TLS fallido con [10.0.0.5:40999 · casa]: no cert (y 999 más como esta en 60 s)\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace larkspool::core
