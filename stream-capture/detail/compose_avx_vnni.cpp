// NV12 on AVX2 with AVX-VNNI (the 256-bit dot products of processors without AVX-512): the integer
// arithmetic with its multiply-adds folded into the sums (vpdpwssd); P010 stays on the AVX2 kernel.
// Built with -mavx2 -mavxvnni.
#include <cpuid.h>

#include "stream-capture/detail/nv12_avx2.inl"

namespace larkspool::stream_capture::detail {
namespace {

// Leaf 7, sub-leaf 1, EAX bit 4; asked of the processor, as not every compiler's
// __builtin_cpu_supports knows the name. The AVX2 check has already asked the system for the
// 256-bit registers.
bool has_avx_vnni() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx) != 0 && (eax & (1u << 4)) != 0;
}

}  // namespace

const ComposeKernels* avx_vnni_compose_kernels() {
  static const ComposeKernels* kernels = []() -> const ComposeKernels* {
    const auto* avx2 = avx2_compose_kernels();
    if (avx2 == nullptr || !has_avx_vnni()) return nullptr;
    static const ComposeKernels set{"avx-vnni", nv12_pair_integer<Avx2Nv12>, avx2->p010_pair, avx2->p010_bgra_pair,
                                    avx2->scale};
    return &set;
  }();
  return kernels;
}

}  // namespace larkspool::stream_capture::detail
