// The PC's name: the one the start was given (COMPUTERNAME) when usable, else the host name the
// kernel holds.
#include "platform/net/computer_name.h"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace larkspool::platform {
namespace {

// Read where the kernel publishes it, not through the call under test.
std::string kernel_host_name() {
  std::ifstream file("/proc/sys/kernel/hostname");
  std::string name;
  std::getline(file, name);
  return name;
}

TEST(ComputerName, GivenNameWhenUsableElseHostName) {
  const std::string host = kernel_host_name();
  ASSERT_FALSE(host.empty());
  struct Case {
    const char* label;
    std::optional<std::string> variable;
    std::string want;
  };
  const Case cases[] = {
      {"set", "ESCRITORIO", "ESCRITORIO"}, {"not ASCII but UTF-8", "Salón-PC", "Salón-PC"},
      {"unset", std::nullopt, host},       {"empty", "", host},
      {"not UTF-8", "\xFF\xFE", host},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(computer_name(c.variable), c.want);
  }
}

// A host name that is not UTF-8 and no variable: no name at all, so callers use their fallback.
// Run in a child with its own host name namespace, which needs root.
TEST(ComputerName, NoneWhenNeitherIsUsable) {
  constexpr int skipped = 77;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWUTS) != 0) _exit(skipped);
    const char bad[] = "\xFF\xFEpc";
    if (sethostname(bad, sizeof bad - 1) != 0) _exit(skipped);
    _exit(computer_name(std::nullopt).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == skipped) GTEST_SKIP() << "no host name namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace larkspool::platform
