// What a thread of this machine is doing, read from /proc: a test waits until another thread or
// process is parked in the call it expects, instead of giving it time.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace larkspool::testkit {

// True while the thread (a pid names its main thread) is blocked in poll or ppoll.
inline bool blocked_in_poll(pid_t pid, pid_t tid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;  // "running" or a thread that is gone
  return number == SYS_poll || number == SYS_ppoll;
}

// True while the process holds a pidfd (how a process waits for another to end).
inline bool holds_a_pidfd(pid_t pid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path(), link_ec) == "anon_inode:[pidfd]") return true;
  }
  return false;
}

}  // namespace larkspool::testkit
