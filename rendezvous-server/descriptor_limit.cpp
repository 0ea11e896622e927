// Reading and raising the limit on open descriptors.
#include "rendezvous-server/descriptor_limit.h"

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>

namespace larkspool::rendezvous_server {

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
  return descriptor_limit();
}

}  // namespace larkspool::rendezvous_server
