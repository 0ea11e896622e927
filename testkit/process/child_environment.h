// Tests that start our program with an environment of their own pass the sanitizer settings on,
// so a child built with a sanitizer writes its reports where the run collects them.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

namespace larkspool::testkit {

inline void add_sanitizer_settings(std::vector<std::string>& env) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
}

}  // namespace larkspool::testkit
