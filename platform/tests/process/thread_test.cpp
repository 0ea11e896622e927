// Thread names as the kernel and the program see them, priority, monotonic sleeps.
#include "platform/process/thread.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace larkspool::platform {
namespace {

std::string kernel_name_of_current_thread() {
  std::ifstream comm("/proc/self/task/" + std::to_string(::gettid()) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadName, KernelGetsFifteenBytesProgramKeepsAll) {
  struct Case {
    const char* full;
    const char* kernel;
  };
  const Case cases[] = {
      {"puente-io", "puente-io"},
      {"hilo de vídeo", "hilo de vídeo"},           // 14 bytes: fits
      {"abcdefghijklmnopqrst", "abcdefghijklmno"},  // plain cut at 15
      {"hilo-de-vídeo-€€", "hilo-de-vídeo-"},       // a character starts right at the cut
      {"vídeo-hilo12-€€", "vídeo-hilo12-"},         // 20 bytes: the first € straddles the cut
      {"codificación-ñ", "codificación-"},          // ñ at bytes 15-16
      {"captura 😀😀😀", "captura 😀"},                 // four-byte characters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    std::string kernel;
    std::string kept;
    std::thread([&] {
      set_current_thread_name(c.full);
      kernel = kernel_name_of_current_thread();
      kept = current_thread_name();
    }).join();
    EXPECT_EQ(kernel, c.kernel);
    EXPECT_EQ(kept, c.full);
    EXPECT_LE(kernel.size(), 15u);
  }
}

TEST(ThreadName, UnnamedThreadsReportMainOrQuestionMark) {
  ASSERT_EQ(::gettid(), ::getpid()) << "GoogleTest runs cases on the main thread";
  EXPECT_EQ(current_thread_name(), "main");
  std::string other;
  std::thread([&] { other = current_thread_name(); }).join();
  EXPECT_EQ(other, "?");
}

TEST(ThreadPriority, RaisingOneThreadLeavesOthersAlone) {
  ASSERT_FALSE(current_thread_priority_is_raised());
  bool raised = false;
  bool seen_raised = false;
  std::thread([&] {
    raised = raise_current_thread_priority();
    seen_raised = current_thread_priority_is_raised();
  }).join();
  // Without the privilege to raise, the call says so and nothing changes.
  EXPECT_EQ(seen_raised, raised);
  EXPECT_FALSE(current_thread_priority_is_raised());
}

TEST(SleepUntil, NeverWakesBeforeTheDeadline) {
  using namespace std::chrono_literals;
  for (auto delay : {0ms, 1ms, 15ms}) {
    auto deadline = std::chrono::steady_clock::now() + delay;
    sleep_until(deadline);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  }
  sleep_until(std::chrono::steady_clock::now() - 1h);  // the past returns at once
  sleep_until(std::chrono::steady_clock::time_point{});
}

TEST(PacingClock, MeetsItsDeadlinesAndPausesOnTheTimer) {
  using namespace std::chrono_literals;
  PacingClock clock(300us);
  for (auto delay : {0ms, 1ms, 5ms}) {
    auto deadline = clock.now() + delay;
    clock.block_until(deadline);
    EXPECT_GE(clock.now(), deadline);
  }
  clock.block_until(clock.now() - 1h);  // the past returns at once
  auto start = clock.now();
  clock.block_for(2ms);
  EXPECT_GE(clock.now() - start, 2ms);
}

}  // namespace
}  // namespace larkspool::platform
