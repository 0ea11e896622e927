// The kernels on AVX-512 (F and BW), sixteen lanes, where the processor has it. Built with
// -mavx512f -mavx512bw; the same arithmetic as every other kernel set.
#include "stream-capture/detail/avx512_lanes.h"
#include "stream-capture/detail/compose_kernels.h"

#include "stream-capture/detail/compose_simd.inl"

namespace larkspool::stream_capture::detail {

const ComposeKernels* avx512_compose_kernels() {
  static const ComposeKernels kernels{"avx512", nv12_pair_simd<Avx512>, p010_pair_simd<Avx512>};
  static const bool usable = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return usable ? &kernels : nullptr;
}

}  // namespace larkspool::stream_capture::detail
