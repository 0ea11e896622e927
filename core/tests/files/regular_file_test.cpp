// Files named from outside: only regular files are read, never by waiting in open, never past a bound.
#include "core/files/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

namespace fs = std::filesystem;

class RegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / fmt::format("regular-file-{}-{}", ::getpid(), counter_++);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  std::string write(const std::string& name, const std::string& bytes) {
    auto path = folder_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }

  fs::path folder_;
  inline static int counter_ = 0;
};

// Each answer comes at once: a FIFO with no writer would hold a blocking open for ever, /dev/zero
// would grow a reader without a bound, and a /proc file claims 0 bytes but holds more.
TEST_F(RegularFileTest, OnlyRegularFilesWithinTheirBoundAreRead) {
  auto fifo = (folder_ / "pipe").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, folder_ / "link-to-pipe");
  fs::create_symlink("/dev/zero", folder_ / "link-to-zero");
  auto small = write("small.bin", std::string("\0\1\2three", 8));
  auto exact = write("exact.bin", std::string(100, 'x'));
  auto big = write("big.bin", std::string(101, 'x'));
  struct Case {
    std::string path;
    std::size_t limit;
    std::optional<std::string> bytes;
    FileRefused refused = FileRefused::Unreadable;
  } cases[] = {
      {small, 100, std::string("\0\1\2three", 8)},
      {exact, 100, std::string(100, 'x')},
      {big, 100, std::nullopt, FileRefused::TooLarge},
      {fifo, 100, std::nullopt, FileRefused::NotRegular},
      {(folder_ / "link-to-pipe").string(), 100, std::nullopt, FileRefused::NotRegular},
      {"/dev/zero", 1 << 20, std::nullopt, FileRefused::NotRegular},
      {(folder_ / "link-to-zero").string(), 1 << 20, std::nullopt, FileRefused::NotRegular},
      {folder_.string(), 100, std::nullopt, FileRefused::NotRegular},
      {"/proc/self/environ", 1, std::nullopt, FileRefused::TooLarge},  // its size says 0
      {(folder_ / "none").string(), 100, std::nullopt, FileRefused::Unreadable},
      {"", 100, std::nullopt, FileRefused::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = read_regular_file(c.path, c.limit);
    ASSERT_EQ(read.has_value(), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(*read, *c.bytes);
    } else {
      EXPECT_EQ(read.error(), c.refused);
    }
  }
}

TEST_F(RegularFileTest, ReadsInPiecesAndStopsAtTheEnd) {
  auto path = write("song.bin", "ID3 and then some");
  auto file = RegularFile::open(path);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size(), 17u);
  char head[3];
  ASSERT_TRUE(file->read_exact(head, 3));
  EXPECT_EQ(std::string(head, 3), "ID3");
  char rest[64];
  EXPECT_FALSE(file->read_exact(rest, sizeof rest));  // ends first
}

}  // namespace
}  // namespace larkspool::core
