// Autostart entries: what start at logon would run, read back by a real desktop-entry launcher.
#include "platform/desktop/autostart.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/options.h"
#include "testkit/eventually.h"

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;

// A file that is missing or can't be opened reads as an empty string, not as an error. The
// run-once test relies on this when it polls for a log that does not exist yet.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An unset PATH counts as empty and gives false. Empty components are skipped, though a shell
// would take them as the current folder.
bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's inside the buffer itself, so the pattern has to be a modifiable
    // string, and it holds the real folder name afterwards.
    std::string pattern = (fs::temp_directory_path() / "autostart-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only the path is set here. The folder is not created, so a test can tell from its absence
    // that nothing was written.
    options_.config_home = (root_ / "config").string();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path folder() const { return root_ / "config" / "autostart"; }
  // directory_iterator throws when the folder is missing, so call this only once an entry has been
  // written.
  std::size_t files_in_folder() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()));
  }
  fs::path root_;
  PlatformOptions options_;
};

TEST_F(AutostartTest, OnWritesTheEntryOffRemovesIt) {
  fs::path entry = folder() / "larkspool.desktop";
  EXPECT_EQ(autostart_entry_path(options_).value(), entry);
  ASSERT_TRUE(set_autostart(options_, false, true).has_value()) << "off with no entry is fine";

  // "Start in the tray" decides the --tray; a second on rewrites the same entry either way.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  // The order covers creating with the flag, dropping it, repeating without it and bringing it
  // back, so a leftover from the previous write would show.
  for (bool in_tray : {true, false, false, true}) {
    ASSERT_TRUE(set_autostart(options_, true, in_tray).has_value());
    std::string text = read_file(entry);
    auto argv = in_tray ? std::vector<std::string>{exe, "--tray"} : std::vector<std::string>{exe};
    // The newlines on both sides demand a whole line: without the tray, "Exec=/x --tray" does not
    // satisfy a search for "Exec=/x".
    EXPECT_NE(text.find("\nExec=" + desktop_exec_line(argv) + "\n"), std::string::npos) << in_tray << text;
    EXPECT_EQ(text.find("--tray") != std::string::npos, in_tray) << text;
    // rfind from position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(text.rfind("[Desktop Entry]\nType=Application\n", 0), 0u) << text;
    EXPECT_EQ(files_in_folder(), 1u) << "no temporary file is left";
  }
  ASSERT_TRUE(set_autostart(options_, false, true).has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(set_autostart(options_, false, false).has_value());
}

TEST(DesktopExecLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::vector<std::string> argv;
    const char* line;
  };
  // Spaces, quotes, backslashes, $ and ` put the argument in double quotes, and inside them ", \,
  // $ and ` also gain a backslash. A % is only doubled, so /100%/x becomes /100%%/x unquoted. An
  // empty argument is written as "" so that it still counts as one.
  const Case cases[] = {
      {{"/usr/bin/larkspool", "--tray"}, "/usr/bin/larkspool --tray"},
      {{"/opt/mis programas/larkspool", "--tray"}, "\"/opt/mis programas/larkspool\" --tray"},
      {{"/a\"b"}, "\"/a\\\"b\""},
      {{"/a\\b"}, "\"/a\\\\b\""},
      {{"/a$b`c"}, "\"/a\\$b\\`c\""},
      {{"/100%/x", "%f"}, "/100%%/x %%f"},
      {{"/x", ""}, "/x \"\""},
      {{"/x", "it's"}, "/x \"it's\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(desktop_exec_line(c.argv), c.line);
  }
}

TEST_F(AutostartTest, RunOnceEntryRunsExactlyItsArguments) {
  if (!on_path("gio")) GTEST_SKIP() << "gio (libglib2.0-bin) is not installed";
  // A program in a folder whose name holds the characters the Exec rules care about. Not '%':
  // GLib looks the program up before it undoes the doubling, so it would not load such an entry.
  fs::path odd = root_ / "dir with 'q' \"dq\" $x `b` \\ ~;#";
  fs::create_directories(odd);
  fs::path program = odd / "restore";
  fs::path log = root_ / "ran";
  {
    // The inner block closes the script before the launch: its text is flushed, and Linux refuses
    // to execute a file still open for writing.
    std::ofstream script(program);
    // The script writes the argument count, then each argument on its own line. It fills a .tmp
    // file and renames it, so the polling below sees either no log or a complete one.
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << log.string() << ".tmp'\nmv '" << log.string()
           << ".tmp' '" << log.string() << "'\n";
  }
  fs::permissions(program, fs::perms(0755));
  const std::vector<std::string> args = {
      "--restaurar-pantallas", "a b", "100%", "%f", "x\\y", "$HOME", "\"q\"", "new\nline"};
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_TRUE(set_run_once(options_, "LarkspoolDevolverPantallas", argv).has_value());

  fs::path entry = run_once_entry_path(options_, "LarkspoolDevolverPantallas").value();
  EXPECT_EQ(entry, folder() / "larkspool-runonce-LarkspoolDevolverPantallas.desktop");
  std::string command = "gio launch '" + entry.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(entry);

  // The count comes first because "new\nline" takes two lines: 8 arguments print as 9 lines, and
  // the count tells that apart from 9 arguments.
  std::string want = std::to_string(args.size()) + "\n";
  for (const auto& arg : args) want += arg + "\n";
  std::string got;
  // The launcher's exit does not show that the program has finished, hence the wait. The lambda
  // leaves the last text read in got for the comparison.
  EXPECT_TRUE(testkit::eventually([&] { return !(got = read_file(log)).empty(); })) << "the entry's program never ran";
  EXPECT_EQ(got, want) << read_file(entry);

  ASSERT_TRUE(clear_run_once(options_, "LarkspoolDevolverPantallas").has_value());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_TRUE(clear_run_once(options_, "LarkspoolDevolverPantallas").has_value()) << "absent is fine";
}

TEST_F(AutostartTest, RunOnceRefusesNamesThatLeaveTheFolder) {
  for (const char* name : {"", "../x", "a/b", "a b", "ñ", ".."}) {
    SCOPED_TRACE(name);
    auto set = set_run_once(options_, name, {"/bin/true"});
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().code, core::Errc::invalid);
    EXPECT_EQ(clear_run_once(options_, name).error().code, core::Errc::invalid);
  }
  // A valid name with no program to run is refused too.
  EXPECT_FALSE(set_run_once(options_, "vacio", {}).has_value());
  // SetUp never creates this folder, so its absence shows that every refusal came before anything
  // was written.
  EXPECT_FALSE(fs::exists(root_ / "config"));
}

}  // namespace
}  // namespace larkspool::platform
