// Tests run against a private data folder in a temp folder of their own, handed to the code under test.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "core/files/paths.h"

namespace larkspool::core::test_support {

// A fresh temp folder, removed with everything in it, and the data places that put the data
// folder in it: handed to the code under test, so that no case sees another's files.
class TempPlaces {
 public:
  // `prefix` names the folder, so a leftover one says which tests made it.
  explicit TempPlaces(std::string_view prefix = "larkspool-core") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    root_ = ::mkdtemp(pattern.data());
  }
  TempPlaces(const TempPlaces&) = delete;
  TempPlaces& operator=(const TempPlaces&) = delete;
  ~TempPlaces() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  // LOCALAPPDATA at the root, a home folder of its own below it.
  DataPlaces places() const { return {root_.string(), {}, (root_ / "home").string(), {}}; }
  std::filesystem::path data() const { return root_ / "Larkspool"; }

 private:
  std::filesystem::path root_;
};

// For the program's own log alone, which writes where the program's start put the process's data
// places: a fresh temp folder made those places for one scope, the start's put back after. Code
// below the start is handed a TempPlaces instead.
class TempProgramPlaces : public TempPlaces {
 public:
  TempProgramPlaces() : saved_(data_places()) { set_data_places(places()); }
  TempProgramPlaces(const TempProgramPlaces&) = delete;
  TempProgramPlaces& operator=(const TempProgramPlaces&) = delete;
  ~TempProgramPlaces() { set_data_places(saved_); }

 private:
  DataPlaces saved_;
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace larkspool::core::test_support
