// The data folder and what the program writes in it are the user's alone, whatever was there.
#include "core/files/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/files/durable_file.h"
#include "core/files/paths.h"
#include "core/tests/temp_data_env.h"

namespace larkspool::core {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::TempPlaces;
using test_support::write_text;

mode_t entry_mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void file_with_mode(const fs::path& path, mode_t mode) {
  write_text(path, "x");
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// A folder someone made with a wider mode is narrowed the moment it is used; one that another
// account owns is refused, and nothing is ever written into it.
TEST(DataFolder, AnExistingFolderIsNarrowedOrRefused) {
  struct Case {
    mode_t at_start;
    mode_t after;
  };
  const Case cases[] = {{0700, 0700}, {0755, 0700}, {0777, 0700}, {0750, 0700}, {0711, 0700}, {0500, 0500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.at_start);
    TempPlaces env;
    fs::create_directories(env.data());
    ASSERT_EQ(::chmod(env.data().c_str(), c.at_start), 0);
    EXPECT_EQ(data_folder(env.places()), std::optional(env.data()));
    EXPECT_EQ(entry_mode(env.data()), c.after);
    EXPECT_EQ(data_folder_refusal(env.places()), std::nullopt);
    ::chmod(env.data().c_str(), 0700);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another account needs root to make";
  TempPlaces env;
  fs::create_directories(env.data());
  ASSERT_EQ(::chmod(env.data().c_str(), 0777), 0);
  ASSERT_EQ(::chown(env.data().c_str(), 65534, 65534), 0);
  EXPECT_EQ(data_folder(env.places()), std::nullopt);
  auto refused = data_folder_refusal(env.places());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->first, env.data());
  EXPECT_EQ(refused->second, "es de otra cuenta del equipo (uid 65534)");
  EXPECT_EQ(entry_mode(env.data()), 0777u);  // not ours to change
  // Whatever is saved goes nowhere rather than into it.
  EXPECT_EQ(data_folder_or_place(env.places()), fs::path("/dev/null/Larkspool"));
  EXPECT_TRUE(fs::is_empty(env.data()));
}

// What an older run or an unpacked copy left: every folder 0700 and every file without group or
// others' bits; links are not followed, and a FIFO is neither opened nor waited on.
TEST(NarrowPrivateTree, LeavesNothingOthersCanReach) {
  TempPlaces env;
  const fs::path data = env.data();
  fs::create_directories(data / "host" / "deep");
  fs::create_directories(data / "webview" / "data");
  file_with_mode(data / "config.ini", 0644);
  file_with_mode(data / "host" / "paired.json", 0666);
  file_with_mode(data / "host" / "deep" / "key.pem", 0640);
  file_with_mode(data / "updates-program", 0755);
  file_with_mode(data / "already.txt", 0600);
  file_with_mode(env.root() / "outside.txt", 0644);
  fs::create_symlink(env.root() / "outside.txt", data / "link-out");
  ASSERT_EQ(::mkfifo((data / "fifo").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((data / "fifo").c_str(), 0666), 0);
  for (const auto& folder : {data, data / "host", data / "host" / "deep", data / "webview", data / "webview" / "data"})
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);

  EXPECT_EQ(narrow_private_tree(data), 5u + 4u);  // five folders, four files
  struct Want {
    fs::path path;
    mode_t mode;
  };
  const Want wants[] = {
      {data, 0700},
      {data / "host", 0700},
      {data / "host" / "deep", 0700},
      {data / "webview" / "data", 0700},
      {data / "config.ini", 0600},
      {data / "host" / "paired.json", 0600},
      {data / "host" / "deep" / "key.pem", 0600},
      {data / "updates-program", 0700},  // an installer keeps its owner's execute bit
      {data / "already.txt", 0600},
      {env.root() / "outside.txt", 0644},  // behind a link: not the program's to change
      {data / "fifo", 0666},
  };
  for (const auto& w : wants) EXPECT_EQ(entry_mode(w.path), w.mode) << w.path;
  EXPECT_EQ(narrow_private_tree(data), 0u);  // nothing left to do
}

// Every writer's own steps: a file left wider by an older run is narrowed when written again, a
// folder made or found is 0700, and a link standing at a file's name is never followed.
TEST(PrivateWrites, NarrowWhatTheyFindAndFollowNoLink) {
  TempPlaces env;
  const fs::path root = env.root();
  file_with_mode(root / "paired.json", 0644);
  ASSERT_TRUE(write_file_synced(root / "paired.json", "new", 0644));
  EXPECT_EQ(entry_mode(root / "paired.json"), 0600u);
  EXPECT_EQ(read_text(root / "paired.json"), "new");
  ASSERT_TRUE(replace_file(root / "config.ini", root / "config.ini.tmp", "a=1\n", 0666));
  EXPECT_EQ(entry_mode(root / "config.ini"), 0600u);

  // New folders with their parents, and an old one found wider.
  ASSERT_TRUE(make_private_folder(root / "a" / "b" / "host"));
  for (const auto& folder : {root / "a", root / "a" / "b", root / "a" / "b" / "host"})
    EXPECT_EQ(entry_mode(folder), 0700u) << folder;
  fs::create_directories(root / "updates");
  ASSERT_EQ(::chmod((root / "updates").c_str(), 0775), 0);
  ASSERT_TRUE(make_private_folder(root / "updates"));
  EXPECT_EQ(entry_mode(root / "updates"), 0700u);
  EXPECT_FALSE(make_private_folder(root / "paired.json"));  // a file is no folder

  // Appending (the log) and truncating (downloads) alike.
  file_with_mode(root / "larkspool-puente.log", 0644);
  for (int flags : {O_APPEND, O_TRUNC}) {
    int fd = open_private_for_writing(root / "larkspool-puente.log", flags);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(entry_mode(root / "larkspool-puente.log"), 0600u);
  }
  int fresh = open_private_for_writing(root / "fresh.bin", O_TRUNC);
  ASSERT_GE(fresh, 0);
  ::close(fresh);
  EXPECT_EQ(entry_mode(root / "fresh.bin"), 0600u);
  file_with_mode(root / "precious", 0644);
  fs::create_symlink(root / "precious", root / "linked.log");
  errno = 0;
  EXPECT_EQ(open_private_for_writing(root / "linked.log", O_APPEND), -1);
  EXPECT_EQ(errno, ELOOP);
  EXPECT_FALSE(write_file_synced(root / "linked.log", "over", 0600));
  EXPECT_EQ(read_text(root / "precious"), "x");
  EXPECT_EQ(entry_mode(root / "precious"), 0644u);
}

}  // namespace
}  // namespace larkspool::core
