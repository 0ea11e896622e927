// The wall clock in Unix time.
#include "core/clocks/unix_clock.h"

#include <chrono>

namespace larkspool::core {

namespace {

template <class Unit>
std::uint64_t since_epoch() {
  auto count = std::chrono::duration_cast<Unit>(std::chrono::system_clock::now().time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

}  // namespace

std::uint64_t unix_now() { return since_epoch<std::chrono::seconds>(); }

}  // namespace larkspool::core
