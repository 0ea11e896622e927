#include "core/random_bytes.h"

#include <sys/random.h>

#include <cerrno>

namespace larkspool::core {

Result<void> random_bytes(std::span<std::uint8_t> out) {
  // Without flags getrandom waits until the kernel's pool is seeded, then never runs dry; large
  // requests may come back in parts, and a signal may cut one short.
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail_errno(Errc::crypto, "getrandom");
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace larkspool::core
