#include "platform/desktop/detail/tray_icon_file.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/tests/temp_data_env.h"
#include "testkit/log/captured_log.h"

namespace larkspool::platform::detail {
namespace {

namespace fs = std::filesystem;

// Which of the setup's folders can take the icon; the temp folder always can.
struct TrayCase {
  const char* name;
  bool icon_folder_takes_it;
  bool runtime_folder_takes_it;
};

constexpr TrayCase tray_cases[] = {
    {"the setup's folder", true, true},
    {"the runtime folder after the setup's refused", false, true},
    {"a fresh temp folder after both refused", false, false},
};

// A folder the icon goes to where it can, each refusal on the way said once in the log handed in:
// the first refused folder with its reason, and where the icon went instead.
TEST(PlaceTrayIcon, FallsBackFolderByFolderAndSaysTheFirstRefusalInItsLog) {
  for (const auto& c : tray_cases) {
    SCOPED_TRACE(c.name);
    core::test_support::TempPlaces temp("larkspool-tray");
    const auto blocker = temp.root() / "a-file";
    core::test_support::write_text(blocker, "not a folder");
    DesktopSetup setup;
    setup.tray_id = "larkspool-tray-test";
    setup.tray_icon_rgba.assign(64 * 64 * 4, 0x80);
    setup.icon_folder = c.icon_folder_takes_it ? temp.root() / "icons" : blocker / "icons";
    setup.runtime_folder = c.runtime_folder_takes_it ? temp.root() / "runtime" : blocker / "runtime";
    testkit::CapturedLog log;

    auto placed = place_tray_icon(setup, log.log());

    ASSERT_TRUE(placed);
    EXPECT_TRUE(fs::is_regular_file(*placed / "larkspool-tray-test-tray.png"));
    if (c.icon_folder_takes_it) {
      EXPECT_EQ(*placed, setup.icon_folder);
      EXPECT_TRUE(log.lines().empty());
    } else {
      if (c.runtime_folder_takes_it) {
        EXPECT_EQ(*placed, setup.runtime_folder / "larkspool-tray-test-icons");
      } else {
        EXPECT_TRUE(fs::equivalent(placed->parent_path(), fs::temp_directory_path())) << *placed;
        EXPECT_TRUE(placed->filename().string().starts_with("larkspool-tray-test-icons-")) << *placed;
      }
      auto lines = log.lines();
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("icono de bandeja: no se pudo guardar en " + setup.icon_folder.string() + " ("))
          << lines[0];
      EXPECT_TRUE(lines[0].ends_with("); se usa " + placed->string())) << lines[0];
    }
    if (!c.runtime_folder_takes_it) fs::remove_all(*placed);
  }
}

}  // namespace
}  // namespace larkspool::platform::detail
