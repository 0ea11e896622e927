#include "core/log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files/paths.h"
#include "core/log/log_sink.h"
#include "core/tests/log/fresh_log.h"
#include "core/tests/temp_data_env.h"

namespace larkspool::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempProgramPlaces;
using test_support::write_text;
using Strings = std::vector<std::string>;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message part of stamped lines; fails the test on a line that is not stamped.
Strings messages_of(const Strings& lines) {
  static const std::regex stamped(R"(^\d\d:[0-5]\d:[0-5]\d\.\d{3}Z (.*)$)");
  Strings out;
  for (const auto& line : lines) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(line, m, stamped)) << line;
    out.push_back(m.size() > 1 ? m[1].str() : line);
  }
  return out;
}

std::string fmt_message(int thread, int index, const std::string& padding) {
  return "hilo " + std::to_string(thread) + " n.º " + std::to_string(index) + " " + padding;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { begin(); }

  // What the log wrote before is out of the file and of the recent lines this test reads.
  void begin() { mark_ = test_support::begin_fresh_log(log_path()); }

  fs::path log_path() const { return env_.data() / "larkspool-puente.log"; }
  Strings file_messages() const { return messages_of(split_lines(read_text(log_path()))); }
  // The recent lines since begin(); all of them once its line has been pushed out.
  Strings recent_messages() const {
    Strings all = messages_of(recent_log_lines());
    auto mark = std::find(all.rbegin(), all.rend(), mark_);
    return Strings(mark.base(), all.end());
  }

  // Logs the messages and returns what reached standard output.
  std::string log_capturing_stdout(const Strings& messages) {
    ::testing::internal::CaptureStdout();
    for (const auto& m : messages) log_line(m);
    return ::testing::internal::GetCapturedStdout();
  }

  TempProgramPlaces env_;  // the program's log writes where the start put the places
  std::string mark_;
};

struct RepeatCase {
  const char* name;
  Strings messages;
  Strings file;
  Strings shown;  // standard output and recent lines
};

const RepeatCase repeat_cases[] = {
    {"three then another", {"A", "A", "A", "B"}, {"A", "(lo anterior se repitió 3 veces: A)", "B"}, {"A", "B"}},
    {"two then another", {"A", "A", "B"}, {"A", "(lo anterior se repitió 2 veces: A)", "B"}, {"A", "B"}},
    {"no repeat", {"A", "B"}, {"A", "B"}, {"A", "B"}},
    {"a run still going is never summarised", {"A", "A", "A"}, {"A"}, {"A"}},
    {"the comparison is exact", {"A", "A ", "A"}, {"A", "A ", "A"}, {"A", "A ", "A"}},
    {"runs one after another",
     {"A", "A", "B", "B", "B", "A"},
     {"A", "(lo anterior se repitió 2 veces: A)", "B", "(lo anterior se repitió 3 veces: B)", "A"},
     {"A", "B", "A"}},
};

TEST_F(LogTest, RepeatsFoldIntoANoticeInTheFileOnly) {
  for (const auto& c : repeat_cases) {
    SCOPED_TRACE(c.name);
    begin();
    std::string printed = log_capturing_stdout(c.messages);
    EXPECT_EQ(file_messages(), c.file);
    EXPECT_EQ(recent_messages(), c.shown);
    EXPECT_EQ(messages_of(split_lines(printed)), c.shown);
  }
}

// A line feed or other control character in a message stays inside one line everywhere, and a
// name's bidi override, isolate or zero-width character is shown rather than obeyed.
TEST_F(LogTest, ControlCharactersAreEscapedIntoOneLine) {
  std::string printed = log_capturing_stdout(
      {"puente: uno\ndos\r\x01tres\x7f\tfin\xC2\x9b"
       "x \u202e"
       "enohp\u202c ro\u200bth\u2066 (127.0.0.1)\u2069 ñ"});
  const std::string want =
      "puente: uno\\ndos\\r\\x01tres\\x7f\\tfin\\u009bx \\u202eenohp\\u202c ro\\u200bth\\u2066 (127.0.0.1)\\u2069 ñ";
  EXPECT_EQ(file_messages(), Strings{want});
  EXPECT_EQ(recent_messages(), Strings{want});
  EXPECT_EQ(messages_of(split_lines(printed)), Strings{want});
}

TEST_F(LogTest, RepeatsAreComparedBeforeEscaping) {
  log_line("a\nb");
  log_line("a\\nb");  // the same once escaped, yet another message
  log_line("x\ny");
  log_line("x\ny");
  log_line("z");
  EXPECT_EQ(file_messages(), (Strings{"a\\nb", "a\\nb", "x\\ny", "(lo anterior se repitió 2 veces: x\\ny)", "z"}));
}

TEST_F(LogTest, KeepsTheLastSixtyLines) {
  for (int i = 1; i <= 61; ++i) log_line("m" + std::to_string(i));
  Strings want;
  for (int i = 2; i <= 61; ++i) want.push_back("m" + std::to_string(i));
  EXPECT_EQ(recent_messages(), want);
}

// A handle is always handed a sink: none is made without one, and a null one is refused rather than
// taken for the program's log.
static_assert(!std::is_default_constructible_v<Log>);

// A library writes through the handle it was given: a handed sink gets its lines and the program's
// log none of them; the program's log is named as such.
TEST_F(LogTest, AHandleWritesToTheSinkItWasGivenAndOnlyThere) {
  struct Kept final : LogSink {
    Strings lines;
    void line(std::string message) override { lines.push_back(std::move(message)); }
    void folded(std::string_view kind, std::string message) override {
      lines.push_back(std::string(kind) + ": " + message);
    }
  };
  auto kept = std::make_shared<Kept>();
  Log handed(kept);
  handed.line("uno");
  handed.folded("tls", "dos");
  EXPECT_EQ(kept->lines, (Strings{"uno", "tls: dos"}));
  EXPECT_EQ(recent_messages(), Strings{});

  Log program = program_log();
  program.line("tres");
  EXPECT_EQ(recent_messages(), Strings{"tres"});
  EXPECT_EQ(kept->lines.size(), 2u);

  EXPECT_THROW(Log(nullptr), std::invalid_argument);
  EXPECT_EQ(recent_messages(), Strings{"tres"});
}

TEST(FormatLogLine, StampsTheUtcTimeOfDay) {
  using namespace std::chrono;
  using Tp = system_clock::time_point;
  const std::pair<Tp, const char*> cases[] = {
      {Tp{}, "00:00:00.000Z x"},
      {Tp{hours(7) + minutes(5) + seconds(9) + milliseconds(42)}, "07:05:09.042Z x"},
      {Tp{days(20000) + hours(23) + minutes(59) + seconds(59) + milliseconds(999) + microseconds(999)},
       "23:59:59.999Z x"},
      {Tp{days(1)}, "00:00:00.000Z x"},
      {Tp{-milliseconds(1)}, "00:00:00.000Z x"},  // before 1970
      {Tp{-days(400) + hours(5)}, "00:00:00.000Z x"},
  };
  for (const auto& [when, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(format_log_line_at(when, "x"), want);
  }
  EXPECT_TRUE(std::regex_match(format_log_line("hola"), std::regex(R"(^\d\d:\d\d:\d\d\.\d{3}Z hola$)")));
}

struct RotationCase {
  const char* name;
  std::uintmax_t size;
  bool rotated;
};

const RotationCase rotation_cases[] = {
    {"exactly 0x800000 bytes", 0x800000, true},
    {"one byte short", 0x7FFFFF, false},
    {"well past the limit", 0x900000, true},
};

TEST_F(LogTest, RotatesAtTheThreshold) {
  fs::path old_copy = env_.data() / "larkspool-puente.log.1";
  for (const auto& c : rotation_cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(env_.data());
    write_text(old_copy, "older copy\n");
    fs::remove(log_path());
    write_text(log_path(), "");
    fs::resize_file(log_path(), c.size);

    std::string line = format_log_line("después");
    log_file_open(line);

    if (c.rotated) {
      EXPECT_EQ(fs::file_size(old_copy), c.size);  // the older copy is replaced
      EXPECT_EQ(read_text(log_path()), line + "\n");
    } else {
      EXPECT_EQ(read_text(old_copy), "older copy\n");
      EXPECT_EQ(fs::file_size(log_path()), c.size + line.size() + 1);
    }
  }
}

TEST_F(LogTest, LinesOfManyThreadsNeverMix) {
  constexpr int threads = 8;
  constexpr int per_thread = 200;
  std::string padding(300, '.');  // long lines make torn writes likely if they could happen
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([t, &padding] {
      for (int i = 0; i < per_thread; ++i) log_line(fmt_message(t, i, padding));
    });
  }
  for (auto& w : workers) w.join();
  ::testing::internal::GetCapturedStdout();

  Strings messages = file_messages();
  ASSERT_EQ(messages.size(), std::size_t{threads * per_thread});
  std::set<std::string> seen(messages.begin(), messages.end());
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < per_thread; ++i) EXPECT_TRUE(seen.contains(fmt_message(t, i, padding)));
  }
}

// Something else than a file standing where the log goes (a link planted while the folder was open
// to others, a FIFO, a folder): it is set aside as it is, never written through nor waited on, and a
// new log begins with a line saying so; the next lines go on in that log.
TEST_F(LogTest, AnEntryThatIsNoFileOfOursIsSetAsideAndANewLogBegins) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& target)> plant;
    const char* said;
  } cases[] = {
      {"a link to another file", [](const fs::path& log, const fs::path& target) { fs::create_symlink(target, log); },
       "un enlace"},
      {"a link to nowhere",
       [](const fs::path& log, const fs::path& target) { fs::create_symlink(target.string() + ".none", log); },
       "un enlace"},
      {"a FIFO nobody reads", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       "algo que no es un fichero"},
      {"a folder", [](const fs::path& log, const fs::path&) { fs::create_directories(log / "inside"); }, "una carpeta"},
  };
  const fs::path target = env_.root() / "victim.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin();
    fs::remove_all(env_.data());
    fs::create_directories(env_.data());
    write_text(target, "not the log\n");
    c.plant(log_path(), target);
    log_capturing_stdout({"primera", "segunda"});

    struct stat info {};
    ASSERT_EQ(::lstat(log_path().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);
    Strings messages = file_messages();
    ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
    EXPECT_TRUE(
        messages[0].starts_with(fmt::format("registro: en lugar de larkspool-puente.log había {}; se aparta "
                                            "como larkspool-puente.log.damaged-",
                                            c.said)))
        << messages[0];
    EXPECT_EQ((Strings{messages[1], messages[2]}), (Strings{"primera", "segunda"}));
    EXPECT_EQ(read_text(target), "not the log\n");
    // What was planted is still there, as it was, under the name the line gives.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(env_.data()))
      if (entry.path().filename().string().starts_with("larkspool-puente.log.damaged-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(messages[0].find(aside[0].filename().string()), std::string::npos);
    struct stat kept {};
    ASSERT_EQ(::lstat(aside[0].c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & S_IFMT, std::string_view(c.name).starts_with("a link")   ? S_IFLNK
                                     : std::string_view(c.name).starts_with("a FIFO") ? S_IFIFO
                                                                                      : S_IFDIR);
  }
}

// With no data folder the log goes beside the executable.
TEST_F(LogTest, FallsBackToTheExecutablesFolder) {
  write_text(env_.root() / "file", "x");
  set_data_places({(env_.root() / "file" / "sub").string(), {}, (env_.root() / "file" / "sub").string(), {}});
  ASSERT_FALSE(data_folder(data_places()));
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  fs::path beside = exe->parent_path() / "larkspool-puente.log";
  bool existed = fs::exists(beside);
  std::string unique = "prueba de respaldo " + std::to_string(::getpid());
  ::testing::internal::CaptureStdout();
  log_line(unique);
  ::testing::internal::GetCapturedStdout();
  Strings messages = messages_of(split_lines(read_text(beside)));
  if (!existed) fs::remove(beside);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), unique);
}

}  // namespace
}  // namespace larkspool::core
