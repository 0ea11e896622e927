// Secret-grade random bytes, from the kernel's generator. A failure is returned, never papered over
// with a weaker generator: each caller decides whether it refuses, reports or ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/result.h"

namespace larkspool::core {

// Fills all of out, or fails with Errc::crypto (nothing in out is to be used then).
Result<void> random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_array() {
  std::array<std::uint8_t, N> bytes{};
  if (auto filled = random_bytes(bytes); !filled) return std::unexpected(std::move(filled.error()));
  return bytes;
}

}  // namespace larkspool::core
