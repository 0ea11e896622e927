// NV12 on AVX-512 with VNNI: the integer arithmetic with its multiply-adds folded into the sums
// (vpdpwssd); P010 stays on the AVX-512 kernel.
// Built with -mavx512f -mavx512bw -mavx512vnni -mavx512vbmi2 -mprfchw.
#include "stream-capture/detail/nv12_avx512.inl"

namespace larkspool::stream_capture::detail {

const ComposeKernels* avx512_vnni_compose_kernels() {
  static const ComposeKernels* kernels = []() -> const ComposeKernels* {
    const auto* avx512 = avx512_compose_kernels();
    if (avx512 == nullptr || !__builtin_cpu_supports("avx512vnni") || !__builtin_cpu_supports("avx512vbmi2"))
      return nullptr;
    static const ComposeKernels set{"avx512-vnni", nv12_pair_integer<Avx512Nv12>, avx512->p010_pair,
                                    avx512->p010_bgra_pair, avx512->scale};
    return &set;
  }();
  return kernels;
}

}  // namespace larkspool::stream_capture::detail
