// main() of every test program: the process starts with its data folder, settings, seal key and
// autostart entries in a private temp folder, so no test ever touches the user's own files; a
// panic of a task the test started fails that test at once.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "testkit/process_options.h"
#include "testkit/task_panics.h"

namespace {

// Each test starts with no panic on record.
class TaskPanicReset : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { larkspool::testkit::clear_task_panics(); }
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // Started as a session's guardian by a test that handed this program in as the restore program
  // (own_program.h): there is nothing of the user's to put back, and running every test again
  // would not end.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--guardian") return 0;
  std::string pattern = (fs::temp_directory_path() / "larkspool-test-XXXXXX").string();
  const char* root = ::mkdtemp(pattern.data());
  if (root != nullptr) {
    ::setenv("LOCALAPPDATA", (fs::path(root) / "local").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (fs::path(root) / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (fs::path(root) / "data").c_str(), 1);
  }
  // Remote access and updates stay on loopback: refused ports and no echo services, unless a test
  // names its own fakes.
  ::setenv("LARKSPOOL_RENDEZVOUS", "127.0.0.1:1", 0);
  ::setenv("LARKSPOOL_PUBLIC_IP_URLS", "", 0);
  ::setenv("LARKSPOOL_UPDATE_URL", "https://127.0.0.1:1/api/v1", 0);
  // A test never reaches the user's real screens: the X display a test uses is a private one it
  // names, and the display system handed to the code under test is the emulated PC unless a test
  // says otherwise (the program itself never runs it: a real program a test starts has no X display
  // but the one the test names).
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("LARKSPOOL_DISPLAYS", "emulated", 0);
  larkspool::testkit::adopt_environment();
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new TaskPanicReset);
  larkspool::testkit::set_task_panic_handler(
      [](const std::string& message) { ADD_FAILURE() << "a task the test started panicked: " << message; });
  int status = RUN_ALL_TESTS();
  if (root != nullptr) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return status;
}
