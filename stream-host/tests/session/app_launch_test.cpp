// Application launch: target kinds, argument vectors and real process groups.
#include "stream-host/session/app_launch.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/options.h"

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AppTargetKind, Table) {
  const std::pair<const char*, AppTargetKind> cases[] = {
      {"", AppTargetKind::None},
      {"   \t", AppTargetKind::None},
      {"  C:\\Games\\Game.EXE  ", AppTargetKind::Program},
      {"tool.bat", AppTargetKind::Program},
      {"steam://rungameid/570", AppTargetKind::Url},
      {"://nothing", AppTargetKind::Other},
      {"my app://x", AppTargetKind::Other},
      {"/home/user/manual.pdf", AppTargetKind::Other},
      {"notepad", AppTargetKind::Other},
      {".bashrc", AppTargetKind::Other},
      {"/usr/bin/..", AppTargetKind::Other},
      {"/bin/sleep", AppTargetKind::Program},  // an executable file is a program on Linux
  };
  for (const auto& [target, kind] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(app_target_kind(target), kind);
  }
}

// This classification is coarser than app_target_kind: URLs, documents and malformed targets all
// become ShellOpen, and a blank target is Empty. The rows for Program all carry one of the endings
// exe, cmd, com or bat, in any case.
TEST(ClassifyLaunchTarget, Table) {
  const std::pair<const char*, LaunchTargetKind> cases[] = {
      {"   ", LaunchTargetKind::Empty},
      {"steam://rungameid/10", LaunchTargetKind::ShellOpen},
      {"my+app-1.x://go", LaunchTargetKind::ShellOpen},
      {"C:\\Games\\Game.EXE", LaunchTargetKind::Program},
      {"/usr/games/run.Cmd", LaunchTargetKind::Program},
      {"tool.com", LaunchTargetKind::Program},
      {"start.bat", LaunchTargetKind::Program},
      {"notes.txt", LaunchTargetKind::ShellOpen},
      {"C:\\Games\\", LaunchTargetKind::ShellOpen},
      {".exe", LaunchTargetKind::ShellOpen},
      {"://", LaunchTargetKind::ShellOpen},
      {"..", LaunchTargetKind::ShellOpen},
  };
  for (const auto& [target, want] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(classify_launch_target(target), want);
  }
}

TEST(SplitArguments, LikeShellWordsWithoutExpansion) {
  using Words = std::vector<std::string>;
  // A run of spaces separates words once and makes no empty ones, at the ends either.
  EXPECT_EQ(split_arguments("  -w 1280   -h 720 "), (Words{"-w", "1280", "-h", "720"}));
  EXPECT_EQ(split_arguments("--name \"My Game\" 'a b' c\\ d"), (Words{"--name", "My Game", "a b", "c d"}));
  // Substitutions, separators and wildcards stay plain text, split only at spaces, so nothing in
  // the arguments is run.
  EXPECT_EQ(split_arguments("$(rm -rf /) `id` ; | *"), (Words{"$(rm", "-rf", "/)", "`id`", ";", "|", "*"}));
  // An empty pair of quotes is a word of its own, while an empty line gives no words.
  EXPECT_EQ(split_arguments("\"say \\\"hi\\\"\" ''"), (Words{"say \"hi\"", ""}));
  EXPECT_TRUE(split_arguments("").empty());
}

TEST(LaunchApplication, EmptyTargetStartsNothing) {
  auto launched = launch_application(AppEntry{.id = 3, .title = "Nada", .target = "  "}, "");
  // Two layers: the outer one says whether the launch failed, the inner one whether anything was
  // started. A blank target is a success that leaves nothing to follow.
  ASSERT_TRUE(launched.has_value());
  EXPECT_FALSE(launched->has_value());
}

TEST(LaunchApplication, ProgramRunsInItsOwnGroupWithItsArguments) {
  // The process id in the name keeps test runs at the same time out of each other's folder.
  auto dir = fs::temp_directory_path() / ("larkspool-launch-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The shell takes the word after its -c script as $0, so 'x y' comes back in the output only if
  // it was passed as one argument. out.txt is a relative path and lands in the folder only if
  // working_dir was applied. The blanks around the target must be trimmed for it to start.
  AppEntry entry{.id = 7,
                 .title = "Eco",
                 .target = " /bin/sh ",
                 .args = "-c 'pwd > out.txt; echo \"$0\" >> out.txt' 'x y'",
                 .working_dir = dir.string(),
                 .session_follows_app = true,
                 .close_with_session = true};
  auto launched = launch_application(entry, "");
  ASSERT_TRUE(launched.has_value());
  ASSERT_TRUE(launched->has_value());
  auto& app = **launched;
  EXPECT_TRUE(app.held);
  EXPECT_TRUE(app.follows_app);
  EXPECT_TRUE(app.closes_with_session);
  EXPECT_EQ(app.app_id, 7u);
  ASSERT_TRUE(app.child.has_value());
  // The program leads its own group, so ending that group reaches what it started without touching
  // the test's own process.
  EXPECT_EQ(app.child->pgid, app.pid);
  // The file is complete only once the shell has ended, so the wait has to come before the read.
  ASSERT_TRUE(platform::wait_for_exit(*app.child, 10s));
  std::ifstream out(dir / "out.txt");
  std::string cwd, zero;
  std::getline(out, cwd);
  std::getline(out, zero);
  // pwd may print the path with symbolic links resolved, so the temp folder is resolved as well
  // before comparing.
  EXPECT_EQ(fs::path(cwd), fs::canonical(dir));
  EXPECT_EQ(zero, "x y");  // the argument arrived whole, with no shell of ours in between
  fs::remove_all(dir);
}

TEST(LaunchApplication, ProgramEndsWithItsGroup) {
  // One sleep runs in the background beside the other, so ending the first process alone would
  // leave it behind. Thirty seconds is far longer than the test takes, so the group cannot have
  // ended by itself.
  AppEntry entry{
      .id = 8, .title = "Dormir", .target = "/bin/sh", .args = "-c 'sleep 30 & sleep 30'", .close_with_session = true};
  auto launched = launch_application(entry, "");
  ASSERT_TRUE(launched.has_value() && launched->has_value());
  auto group = *(*launched)->child;
  EXPECT_TRUE(platform::process_running(group));
  ASSERT_TRUE(platform::terminate_process_group(group, 1s).has_value());
  EXPECT_FALSE(platform::process_running(group));
}

// What cannot start fails the launch with the reason, rather than reporting a process that runs
// nothing: a bare name not on the path (no opener takes it), and a script whose interpreter is
// missing, which names the interpreter rather than blaming the script.
TEST(LaunchApplication, ATargetThatCannotRunFailsWithTheReason) {
  auto dir = fs::temp_directory_path() / ("larkspool-launch-bad-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
  // file that is still open for writing, which would give another reason than the one tested.
  std::ofstream(dir / "broken") << "#!/nonexistent/interpreter\n";
  // Without the execute permission the launch would fail for that, and never get as far as the
  // interpreter.
  fs::permissions(dir / "broken", fs::perms::owner_all);
  // The test's folder lets the bare name "broken" be found; the system folders are there for
  // "true".
  const std::string search_path = dir.string() + ":/bin:/usr/bin";
  struct Case {
    std::string target;
    std::string args;
    std::string words;    // the log's
    std::string why_key;  // the page's
    std::string path;     // the path the page's words name; none for arguments
  };
  // The target "true" does exist, so its row can fail only on the quote left open in its
  // arguments.
  const Case cases[] = {
      {"firefox-not-installed-here", "", "no es ningún programa del PATH", "host.launch.why.notOnPath",
       "firefox-not-installed-here"},
      {"relative/game", "", "no es una ruta completa", "host.launch.why.relative", "relative/game"},
      {(dir / "gone").string(), "", "no existe", "host.launch.why.missing", (dir / "gone").string()},
      {(dir / "broken").string(), "", "el intérprete /nonexistent/interpreter, que no está en este PC",
       "host.launch.why.interpreter", "/nonexistent/interpreter"},
      {"broken", "", "el intérprete /nonexistent/interpreter, que no está en este PC", "host.launch.why.interpreter",
       "/nonexistent/interpreter"},  // found on the path
      {"true", "--nivel 'uno dos", "dejan abiertas unas comillas (')", "host.launch.why.openQuote", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto launched = launch_application(AppEntry{.id = 4, .title = "Mal", .target = c.target, .args = c.args},
                                       search_path);
    ASSERT_FALSE(launched.has_value());
    // Only a part of the log's text is compared, while the page's key and values below must match
    // exactly.
    EXPECT_NE(launched.error().system_text.find(c.words), std::string::npos) << launched.error().system_text;
    const auto& why = launched.error().why;
    EXPECT_EQ(why.key, c.why_key);
    using Values = std::vector<std::pair<std::string, std::string>>;
    // The values are an ordered list, title first. An empty path marks the row about arguments,
    // whose second value is the open quote instead of a path.
    EXPECT_EQ(why.values, c.path.empty() ? (Values{{"title", "Mal"}, {"quote", "'"}})
                                         : (Values{{"title", "Mal"}, {"path", c.path}}));
  }
  // A bare name on the path starts that program.
  auto found = launch_application(AppEntry{.id = 5, .title = "Cierto", .target = "true"}, search_path);
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_TRUE((*found)->held);
  // Ends the started program before its search folder is removed, so no child outlives the test.
  EXPECT_TRUE(platform::wait_for_exit(*(*found)->child, 10s));
  fs::remove_all(dir);
}

TEST(LaunchApplication, MissingProgramFails) {
  auto launched = launch_application(AppEntry{.id = 9, .title = "Falta", .target = "/nonexistent/game.exe"}, "");
  ASSERT_FALSE(launched.has_value());
  // The prefix comes from app_launch_error_text; the system's own reason is kept apart in
  // system_text, which must not be empty either.
  EXPECT_NE(app_launch_error_text(launched.error()).find("spawn failed: "), std::string::npos);
  EXPECT_FALSE(launched.error().system_text.empty());
}

// The end of what a program wrote, as the session tells it: the last lines, each on its own and
// cleaned of what only moves a terminal's cursor.
TEST(LastOutputLines, Table) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string output;
    std::size_t count;
    Lines lines;
  };
  // Blank lines do not use up the count: three of "uno, dos, tres, cuatro" are the last three. Of
  // a colour code only the escape byte goes, so "[31m" stays readable, and a tab becomes a space.
  // A stray continuation byte at the very start is dropped, but a bad byte further in becomes
  // U+FFFD. A line of 300 characters is cut to 200. The literal with \xff is split because the b
  // after it would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"the last few, blank ones left out", "uno\n\ndos\r\n  \ntres\ncuatro\n", 3, {"dos", "tres", "cuatro"}},
      {"a last line without its newline", "uno\ndos", 5, {"uno", "dos"}},
      {"colours and tabs", "\x1b[31merror:\x1b[0m\tfalta", 5, {"[31merror:[0m falta"}},
      {"a tail that begins inside a character", std::string("\xb1n\nfin"), 5, {"n", "fin"}},
      {"broken UTF-8 inside",
       std::string("a\xff"
                   "b\n"),
       5,
       {"a\uFFFDb"}},
      {"one long line cut", std::string(300, 'x'), 5, {std::string(200, 'x')}},
      {"nothing", "", 5, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(last_output_lines(c.output, c.count), c.lines);
  }
}

// How a held program ended, with what it wrote, once it has.
TEST(AppOutcome, ExitStatusAndLastLinesOnceItEnded) {
  // The program writes one line to each output stream, and both must turn up in last_lines in the
  // order written.
  auto launched = launch_application(
      AppEntry{.id = 2, .title = "Corto", .target = "/bin/sh", .args = "-c 'echo uno; echo dos >&2; exit 7'"}, "");
  ASSERT_TRUE(launched.has_value() && launched->has_value());
  auto& app = **launched;
  EXPECT_EQ(app.title, "Corto");
  // There is an outcome only after the program has ended, so asking without this wait could give
  // none.
  ASSERT_TRUE(platform::wait_for_exit(*app.child, 60s));
  auto outcome = app_outcome(app);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exit_status, 7u);
  EXPECT_EQ(outcome->last_lines, (std::vector<std::string>{"uno", "dos"}));
  // Something the opener started is never watched: no outcome.
  EXPECT_FALSE(app_outcome(LaunchedApp{}).has_value());
}

}  // namespace
}  // namespace larkspool::stream_host
