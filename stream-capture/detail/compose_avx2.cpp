// The kernels on AVX2, eight lanes. Built with -mavx2 and used only where the processor has it.
// NV12 in the integer arithmetic (Nv12Integer), formed with 16-bit multiply-adds.
#include "stream-capture/detail/avx2_lanes.h"
#include "stream-capture/detail/compose_kernels.h"
#include "stream-capture/detail/compose_simd.inl"
#include "stream-capture/detail/nv12_avx2.inl"

namespace larkspool::stream_capture::detail {

const ComposeKernels* avx2_compose_kernels() {
  static const ComposeKernels kernels{"avx2", nv12_pair_integer<Avx2Nv12>, p010_pair_simd<Avx2>,
                                      p010_bgra_pair_simd<Avx2>, &avx2_scale_kernels()};
  static const bool usable = __builtin_cpu_supports("avx2");
  return usable ? &kernels : nullptr;
}

}  // namespace larkspool::stream_capture::detail
