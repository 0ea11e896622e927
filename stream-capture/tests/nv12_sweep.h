// Whole-domain sweeps of an NV12 kernel against the scalar functions of the integer arithmetic
// (detail::nv12_luma, detail::nv12_chroma): every 8-bit colour's luma and every 2 x 2 block's
// chroma (its channel sums, 0..1020 each, are all that reach the arithmetic).
#pragma once

#include <cstdint>
#include <string>

#include "stream-capture/detail/compose_kernels.h"

namespace larkspool::stream_capture::testing {

struct [[nodiscard]] SweepResult {
  std::uint64_t samples = 0, mismatches = 0;
  std::string first;  // the first mismatch, described
};

// All 2^24 colours at all 16 dither positions (alpha bytes set to noise), through kernels.nv12_pair.
SweepResult sweep_luma(const detail::ComposeKernels& kernels, const detail::Nv12Constants& k);

// All 1021^3 block sums at dither position `position` (row pair mod 4 times 4 plus block mod 4),
// the block's column position taken from its place in the row; or, `rotate`, each (G, R) sum row at
// the next of the 16 positions, so one sweep meets every position.
SweepResult sweep_chroma(const detail::ComposeKernels& kernels, const detail::Nv12Constants& k, std::uint32_t position,
                         bool rotate = false);

}  // namespace larkspool::stream_capture::testing
