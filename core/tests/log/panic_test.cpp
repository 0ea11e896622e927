/*
 * Checks how a panic or another thrown value becomes text, and how a guarded body that panics
 * ends. The first test turns each throw into an exception pointer and asks for its message; the
 * second runs a panicking body on a named thread and reads the captured log once that thread is
 * joined.
 */
#include "core/log/panic.h"

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/log/captured_log.h"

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
    // Empty for thrown values that are not exceptions, even a string.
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

// A guarded body's panic goes to the log the guard was handed, named by the thread it ended, and
// only the body ends.
TEST(RunGuarded, APanicIsWrittenToTheHandedLog) {
  testkit::CapturedLog log;
  bool after = false;
  // A thread of its own keeps the remembered name off the test's thread, and the join makes
  // `after` and the log lines ready to read.
  std::thread([&] {
    remember_thread_name("prueba-guardada");
    run_guarded(log.log(), [] { panic("se rompió"); });
    after = true;
  }).join();
  EXPECT_TRUE(after);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("PÁNICO en el hilo prueba-guardada: ")) << lines[0];
  // The source position comes before the line break, the panic's text after it.
  EXPECT_NE(lines[0].find("panic_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\nse rompió")) << lines[0];
}

}  // namespace
}  // namespace larkspool::core
