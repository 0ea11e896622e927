// Returns from main with a child still running, as the program does with its display guardian: the
// process's reaper must stop at exit without waiting for that child. Prints the child's pid. An exit
// handler registered before the reaper exists runs after the reaper's stop and checks that its
// thread is gone. Exit codes: 0 as it should be; 2 no child started; 3 a child that ended was not
// reaped with its code; 4 the reaper's thread still running after the stop.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process/process.h"
#include "platform/process/thread.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The reaper's threads still here (a sanitizer's runtime keeps threads of its own, so not all).
int reaper_threads() {
  const std::string reaper = larkspool::platform::kernel_thread_name("larkspool-reaper");
  int count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == reaper) ++count;
  }
  return count;
}

// A joined thread may linger a moment in /proc as the kernel finishes it; one the stop did not
// end stays for good (the reaper used to sit in a wait for each child it had).
void check_alone() {
  for (int i = 0; i < 5000 && reaper_threads() > 0; ++i) std::this_thread::sleep_for(2ms);
  if (reaper_threads() > 0) std::_Exit(4);
}

}  // namespace

int main() {
  using namespace larkspool::platform;
  std::atexit(check_alone);
  auto quick = spawn_process_group("sh", {"-c", "exit 5"});
  auto lasting = spawn_process_group("sleep", {"60"});
  if (!quick || !lasting) return 2;
  if (!wait_for_exit(*quick, 60s) || exit_status(*quick) != 5) return 3;
  std::printf("%d\n", lasting->pid);
  std::fflush(stdout);
  return 0;
}
