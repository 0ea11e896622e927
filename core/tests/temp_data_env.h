// Tests run against a private data folder: LOCALAPPDATA and XDG_CONFIG_HOME point into a temp dir.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "core/files/paths.h"
#include "testkit/process_options.h"

namespace larkspool::core::test_support {

// Sets or unsets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (const auto& [name, old] : saved_) {
      if (old)
        ::setenv(name.c_str(), old->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    testkit::adopt_environment();
  }
  void set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
    testkit::adopt_environment();
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// A fresh temp folder, removed with everything in it, and the data places that put the data
// folder in it: handed to the code under test, so that no case sees another's files.
class TempPlaces {
 public:
  TempPlaces() {
    std::string pattern = (std::filesystem::temp_directory_path() / "larkspool-core-XXXXXX").string();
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

// A fresh temp folder named by LOCALAPPDATA; removed with everything in it.
class TempDataEnv {
 public:
  TempDataEnv() {
    std::string pattern = (std::filesystem::temp_directory_path() / "larkspool-core-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    env_.set("LOCALAPPDATA", root_.string());
    env_.set("XDG_CONFIG_HOME", (root_ / "config").string());
  }
  ~TempDataEnv() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "Larkspool"; }
  ScopedEnv& env() { return env_; }

 private:
  std::filesystem::path root_;
  ScopedEnv env_;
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
