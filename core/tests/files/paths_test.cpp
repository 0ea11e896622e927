/*
 * Checks where the program keeps its data and how it copes when that place cannot be used.
 * data_folder picks the first usable base among the given places, adds the program's folder and
 * creates it, or returns nothing. data_folder_or_place always has a path to give, even one where
 * saving must fail. The places are passed in as values, so the tests choose them without touching
 * the process environment.
 */
#include "core/files/paths.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/tests/temp_data_env.h"

namespace larkspool::core {
namespace {

namespace fs = std::filesystem;
using test_support::TempPlaces;

TEST(DataFolder, LocalAppDataWinsAndIsCreatedWithParents) {
  TempPlaces env;
  // The places are given in order of preference: the local app data, the XDG data home, then the
  // home folder. Both of the first two are usable here, so the result shows which one wins.
  DataPlaces places{(env.root() / "a" / "b").string(), (env.root() / "xdg").string(), {}, {}};
  auto folder = data_folder(places);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, env.root() / "a" / "b" / "Larkspool");
  EXPECT_TRUE(fs::is_directory(*folder));
  struct stat info {};
  ASSERT_EQ(::stat(folder->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(data_folder(places), folder);  // a second call finds it
}

struct FallbackCase {
  const char* name;
  // The word "relative" is a marker, for which the test puts in a path that does not start at the
  // root.
  std::optional<std::string> local;  // relative to the temp root unless empty
  std::optional<std::string> xdg;
  std::string want;  // relative to the temp root
};

const FallbackCase fallback_cases[] = {
    {"xdg when LOCALAPPDATA is unset", std::nullopt, "xdg", "xdg/Larkspool"},
    {"empty LOCALAPPDATA counts as unset", "", "xdg", "xdg/Larkspool"},
    {"home when neither is set", std::nullopt, std::nullopt, "home/.local/share/Larkspool"},
    {"a relative XDG_DATA_HOME is ignored", std::nullopt, "relative", "home/.local/share/Larkspool"},
    {"a relative LOCALAPPDATA is ignored", "relative", "xdg", "xdg/Larkspool"},
};

TEST(DataFolder, Fallbacks) {
  for (const auto& c : fallback_cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh root, so a folder made by one cannot satisfy the next.
    TempPlaces env;
    DataPlaces places;
    places.home = (env.root() / "home").string();
    // An unset entry and an empty one both reach data_folder as an empty string.
    if (c.local && *c.local == "relative")
      places.local_app_data = "Relative";
    else
      places.local_app_data = c.local.value_or("");
    if (c.xdg && *c.xdg == "relative")
      places.xdg_data_home = "some/relative/dir";
    else
      places.xdg_data_home = c.xdg ? (env.root() / *c.xdg).string() : std::string();
    auto folder = data_folder(places);
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, env.root() / c.want);
    EXPECT_TRUE(fs::is_directory(*folder));
  }
}

TEST(DataFolder, AbsentWhenItCannotBeCreated) {
  TempPlaces env;
  // A plain file as the parent makes creation fail for root too, which a read-only folder would
  // not.
  test_support::write_text(env.root() / "file", "not a folder");
  EXPECT_FALSE(data_folder({(env.root() / "file" / "below").string(), {}, {}, {}}));
}

// Without a data folder, files that would go in it name the place it would be: a save there
// fails, where a relative path would have written into the working folder.
TEST(DataFolder, OrPlaceIsWhereItWouldBeAndIsNeverMade) {
  TempPlaces env;
  test_support::write_text(env.root() / "file", "not a folder");
  EXPECT_EQ(data_folder_or_place({(env.root() / "file" / "below").string(), {}, {}, {}}),
            env.root() / "file" / "below" / "Larkspool");
  // A relative home is the only place given, so no base is usable, yet the answer must still be
  // absolute.
  auto place = data_folder_or_place({{}, {}, "relative-home", {}});
  EXPECT_TRUE(place.is_absolute()) << place;
  std::error_code ec;
  // create_directories also returns false for a folder that already exists, so the error code
  // below is what proves the failure.
  EXPECT_FALSE(fs::create_directories(place / "host", ec));
  EXPECT_TRUE(ec);
  // Where the folder can be made, data_folder_or_place does make it, just as data_folder would.
  EXPECT_EQ(data_folder_or_place({(env.root() / "fine").string(), {}, {}, {}}), env.root() / "fine" / "Larkspool");
  EXPECT_TRUE(fs::is_directory(env.root() / "fine" / "Larkspool"));
}

TEST(UnwritableReason, SaysWhyAndLeavesNothingBehind) {
  TempPlaces env;
  auto folder = env.root() / "writable";
  fs::create_directories(folder);
  EXPECT_EQ(unwritable_reason(folder), std::nullopt);
  EXPECT_TRUE(fs::is_empty(folder));  // the probe is gone again
  // A file where the folder should be (how a folder refuses even root).
  auto not_a_folder = env.root() / "file";
  { std::ofstream(not_a_folder) << "x"; }
  auto why = unwritable_reason(not_a_folder);
  ASSERT_TRUE(why);
  // This is the system's own text for ENOTDIR, with no path or step added.
  EXPECT_EQ(*why, "Not a directory");
}

TEST(ExecutablePath, NamesThisTestProgram) {
  auto path = executable_path();
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->is_absolute());
  // The name is that of the test binary, so renaming the build target means changing it here.
  EXPECT_EQ(path->filename(), "core_tests");
}

}  // namespace
}  // namespace larkspool::core
