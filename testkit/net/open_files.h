// Crowd tests hold hundreds of sockets at once, more than a default soft limit allows.
#pragma once

#include <sys/resource.h>

namespace larkspool::testkit {

// Raises the soft limit on open descriptors to at least `count` where the hard limit allows;
// false when the system refused.
inline bool allow_open_files(rlim_t count) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur >= count || files.rlim_max < count) return true;
  files.rlim_cur = count;
  return ::setrlimit(RLIMIT_NOFILE, &files) == 0;
}

}  // namespace larkspool::testkit
