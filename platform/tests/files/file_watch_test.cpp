#include "platform/files/file_watch.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;

class FileWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "larkspool-watch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_ = folder_ / "config.ini";
    write(file_, "host_input_mouse=1\n");
  }
  void TearDown() override { fs::remove_all(folder_); }

  static void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

  // The watch's next change, awaited on the test's context.
  std::future<core::Result<void>> next(FileWatch& watch) {
    return asio::co_spawn(io_, watch.changed(), asio::use_future);
  }
  // Runs what is ready now, the watch's reads of what the kernel has queued included; true when
  // `change` has come.
  bool came(std::future<core::Result<void>>& change) {
    while (io_.poll() > 0) {
    }
    io_.restart();
    return change.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  core::Result<void> wait(std::future<core::Result<void>>& change) {
    io_.restart();
    io_.run();  // the changed() coroutine is the only work: run returns once it has its answer
    return change.get();
  }

  asio::io_context io_;
  fs::path folder_, file_;
};

// The ways a file is saved: written in place, or written beside and renamed onto it.
TEST_F(FileWatchTest, AWriteInPlaceAndARenameOntoTheFileAreChanges) {
  auto watch = FileWatch::open(io_.get_executor(), file_);
  ASSERT_TRUE(watch) << watch.error().detail;
  auto change = next(*watch);
  ASSERT_FALSE(came(change));
  write(file_, "host_input_mouse=0\n");
  EXPECT_TRUE(wait(change).has_value());

  change = next(*watch);
  write(folder_ / "config.ini.tmp", "host_input_mouse=1\n");
  // A file beside it is no change to it.
  EXPECT_FALSE(came(change));
  fs::rename(folder_ / "config.ini.tmp", file_);
  EXPECT_TRUE(wait(change).has_value());
}

// Other files of the folder, a read of the file and its removal wake nobody.
TEST_F(FileWatchTest, ReadsAndOtherFilesAreNoChange) {
  auto watch = FileWatch::open(io_.get_executor(), file_);
  ASSERT_TRUE(watch) << watch.error().detail;
  auto change = next(*watch);
  write(folder_ / "larkspool-puente.log", "línea\n");
  { std::ifstream(file_).get(); }
  write(folder_ / "config.ini.other", "x\n");
  fs::remove(folder_ / "config.ini.other");
  EXPECT_FALSE(came(change));
  write(file_, "host_input_keyboard=0\n");
  EXPECT_TRUE(wait(change).has_value());
}

// A folder that goes ends the watch with a failure, so its owner makes a new one.
TEST_F(FileWatchTest, TheFolderGoingEndsTheWatch) {
  auto watch = FileWatch::open(io_.get_executor(), file_);
  ASSERT_TRUE(watch) << watch.error().detail;
  auto change = next(*watch);
  fs::remove_all(folder_);
  auto ended = wait(change);
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error().code, core::Errc::not_found);
}

TEST_F(FileWatchTest, AMissingFolderCannotBeWatched) {
  auto watch = FileWatch::open(io_.get_executor(), folder_ / "absent" / "config.ini");
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().code, core::Errc::unavailable);
}

}  // namespace
}  // namespace larkspool::platform
