// Points the data folder and the seal key of the whole test process at temp folders.
#include "stream-host/tests/temp_home.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "testkit/process_options.h"

namespace larkspool::stream_host::testing {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
  std::string pattern = (fs::temp_directory_path() / "larkspool-host-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_all(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << bytes;
}

namespace {

class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (home_.path() / "local").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    testkit::adopt_environment();
  }

 private:
  TempFolder home_;
};

[[maybe_unused]] auto* const temp_home = ::testing::AddGlobalTestEnvironment(new TempHome);

}  // namespace

}  // namespace larkspool::stream_host::testing
