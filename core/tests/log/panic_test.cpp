#include "core/log/panic.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace larkspool::core {
namespace {

std::exception_ptr caught(const std::function<void()>& thrower) {
  try {
    thrower();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(PanicMessage, TextOnlyFromExceptions) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"runtime error", [] { throw std::runtime_error("x"); }, "x"},
      {"panic", [] { panic("roto"); }, "roto"},
      {"a thrown string", [] { throw std::string("texto"); }, std::nullopt},
      {"a thrown literal", [] { throw "literal"; }, std::nullopt},
      {"a thrown number", [] { throw 42; }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(panic_message(caught(c.thrower)), c.want);
  }
}

}  // namespace
}  // namespace larkspool::core
