// Tests that start our program with an environment of their own pass the sanitizer settings on,
// so a child built with a sanitizer writes its reports where the run collects them. A test that
// steers a program it starts through the environment hands the variables to that child alone.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace larkspool::testkit {

// A name and its value for a child's environment; no value: the child goes without it.
using ChildVariable = std::pair<std::string, std::optional<std::string>>;

// This process's environment with `changes` made, later changes over earlier ones: what a child
// started with it sees ("NAME=value" entries). The test process's own environment stays as it is.
inline std::vector<std::string> environment_with(const std::vector<ChildVariable>& changes) {
  auto changed = [&](std::string_view name) {
    for (const auto& change : changes)
      if (change.first == name) return true;
    return false;
  };
  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (!changed(text.substr(0, text.find('=')))) environment.emplace_back(text);
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    bool overridden = false;
    for (std::size_t j = i + 1; j < changes.size(); ++j)
      overridden = overridden || changes[j].first == changes[i].first;
    if (!overridden && changes[i].second) environment.push_back(changes[i].first + "=" + *changes[i].second);
  }
  return environment;
}

inline void add_sanitizer_settings(std::vector<std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
}

}  // namespace larkspool::testkit
