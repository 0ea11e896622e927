/*
 * Checks writing files so that a failure leaves the old content whole. replace_file writes a
 * temporary file and renames it over the target, and write_temp_beside stops after the temporary,
 * under a name of its own choosing. Failures carry the step, the path and the errno value, which
 * the tests compare one by one.
 */
#include "core/files/durable_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/tests/temp_data_env.h"

namespace larkspool::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempPlaces;
using test_support::write_text;

// The mask keeps the set-id and sticky bits as well as the permissions, so a stray one would fail
// the comparison.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(ReplaceFile, NewContentAndNoTemporaryLeft) {
  TempPlaces env;
  auto file = env.root() / "a.json";
  auto tmp = env.root() / "a.json.tmp";
  write_text(file, "old");
  // The length is given because a view made from the bare literal would end at the zero byte.
  ASSERT_TRUE(replace_file(file, tmp, std::string_view("n\0w", 3), 0600).has_value());
  EXPECT_EQ(read_text(file), std::string("n\0w", 3));
  EXPECT_FALSE(fs::exists(tmp));
}

TEST(ReplaceFile, UnwritableTemporaryLeavesTheOldFile) {
  TempPlaces env;
  auto file = env.root() / "a.json";
  auto tmp = env.root() / "a.json.tmp";
  write_text(file, "old");
  // A folder at that name makes the open fail with EISDIR even for root, whom permission bits
  // would not stop.
  fs::create_directory(tmp);  // the temporary file cannot be made
  auto replaced = replace_file(file, tmp, "new", 0644);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().step, FileStep::Create);
  EXPECT_EQ(replaced.error().file, tmp);
  EXPECT_EQ(replaced.error().error, EISDIR);
  EXPECT_EQ(read_text(file), "old");
  EXPECT_TRUE(fs::is_directory(tmp));  // not ours to remove
  EXPECT_EQ(describe_file_failure(replaced.error()).detail, "open " + tmp.string() + ": Is a directory");
}

TEST(ReplaceFile, FailedRenameRemovesTheTemporaryFile) {
  TempPlaces env;
  auto target = env.root() / "busy";
  auto tmp = env.root() / "busy.tmp";
  write_text(target / "inside", "x");  // a non-empty folder cannot be renamed over
  auto replaced = replace_file(target, tmp, "new", 0644);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().step, FileStep::Rename);
  // The failure names the temporary, the source of the rename, though it is the target that stands
  // in the way.
  EXPECT_EQ(replaced.error().file, tmp);
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_EQ(read_text(target / "inside"), "x");
}

TEST(WriteTempBeside, UniqueNameWithTheOwnersBitsOfTheMode) {
  TempPlaces env;
  auto target = env.root() / "key";
  auto first = write_temp_beside(target, "k1", 0600);
  auto second = write_temp_beside(target, "k2", 0666);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Both calls name the same target, so distinct results show that two writers would not share a
  // temporary.
  EXPECT_NE(*first, *second);
  EXPECT_EQ(first->parent_path(), env.root());
  EXPECT_TRUE(first->filename().string().starts_with("key."));
  EXPECT_EQ(first->extension(), ".tmp");
  EXPECT_EQ(read_text(*first), "k1");
  EXPECT_EQ(mode_of(*first), 0600u);
  EXPECT_EQ(mode_of(*second), 0600u);  // group and others never get any
  // The target is not touched: moving the temporary into place is left to the caller.
  EXPECT_FALSE(fs::exists(target));
}

TEST(WriteTempBeside, MissingFolderFailsAtCreate) {
  TempPlaces env;
  // The missing parent is not created on the way, so the open itself fails with ENOENT.
  auto made = write_temp_beside(env.root() / "missing" / "key", "k", 0600);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().step, FileStep::Create);
  EXPECT_EQ(made.error().error, ENOENT);
}

}  // namespace
}  // namespace larkspool::core
