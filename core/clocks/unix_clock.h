// The wall clock as the stored files and records count it: time since the Unix epoch.
#pragma once

#include <cstdint>

namespace larkspool::core {

// Whole seconds since 1970-01-01 UTC; 0 when the clock stands before it.
std::uint64_t unix_now();

}  // namespace larkspool::core
