// Reading and raising the limit on open descriptors.
#include "rendezvous-server/door/descriptor_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

namespace larkspool::rendezvous_server {

// Works out how many connections the machine has room for. connection_room starts from the soft
// descriptor limit and lowers the figure when half the memory holds fewer, so
// raise_descriptor_limit has to run before it for a raised limit to count. A limit that is
// infinite or cannot be read becomes SIZE_MAX, which leaves memory, when known, to decide.
std::size_t descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  return static_cast<std::size_t>(files.rlim_cur);
}

std::size_t raise_descriptor_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    rlimit raised{files.rlim_max, files.rlim_max};
    // An unlimited hard limit is more than the kernel grants one process: its own ceiling then.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && files.rlim_max == RLIM_INFINITY) {
      if (std::FILE* nr_open = std::fopen("/proc/sys/fs/nr_open", "r")) {
        unsigned long ceiling = 0;
        if (std::fscanf(nr_open, "%lu", &ceiling) == 1 && ceiling > files.rlim_cur) {
          raised.rlim_cur = ceiling;
          ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        std::fclose(nr_open);
      }
    }
  }
  // Read again rather than assumed, so after a failed raise the caller gets the limit still in
  // force.
  return descriptor_limit();
}

namespace {

// The machine's memory, or the control group's bound when one is set lower.
std::size_t memory_bytes() {
  auto pages = ::sysconf(_SC_PHYS_PAGES);
  auto page = ::sysconf(_SC_PAGESIZE);
  std::size_t bytes = pages > 0 && page > 0 ? static_cast<std::size_t>(pages) * static_cast<std::size_t>(page) : 0;
  if (std::FILE* group = std::fopen("/sys/fs/cgroup/memory.max", "r")) {
    unsigned long long bound = 0;
    // Without a bound the file says "max", which parses as no number and leaves the machine's
    // memory standing.
    if (std::fscanf(group, "%llu", &bound) == 1 && bound > 0 && (bytes == 0 || bound < bytes))
      bytes = static_cast<std::size_t>(bound);
    std::fclose(group);
  }
  return bytes;
}

}  // namespace

ConnectionRoom connection_room(std::size_t bytes_per_place) {
  auto limit = descriptor_limit();
  // The comparison keeps the unsigned subtraction from wrapping: a limit of 1024 gives 1008, one
  // of 16 or less gives 1.
  ConnectionRoom room{limit > descriptor_reserve ? limit - descriptor_reserve : 1,
                      fmt::format("the descriptor limit is {}", limit)};
  auto memory = memory_bytes();
  // Unknown memory (0) leaves the descriptor figure. 1 GiB at 64 KiB each gives 8192, which
  // replaces 65520 but not 1008.
  if (memory > 0 && bytes_per_place > 0 && memory / 2 / bytes_per_place < room.connections) {
    room.connections = std::max<std::size_t>(memory / 2 / bytes_per_place, 1);
    room.bound = fmt::format("half of {} MiB of memory at {} KiB each", memory >> 20, bytes_per_place >> 10);
  }
  return room;
}

}  // namespace larkspool::rendezvous_server
