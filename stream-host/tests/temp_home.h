// Temp folders and whole-file reads and writes for the host's tests.
#pragma once

#include <filesystem>
#include <string>

namespace larkspool::stream_host::testing {

// A folder removed with everything in it at the end of its scope.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_all(const std::filesystem::path& file);
void write_all(const std::filesystem::path& file, const std::string& bytes);

}  // namespace larkspool::stream_host::testing
