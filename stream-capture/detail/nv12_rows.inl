// What the integer NV12 kernels share whatever their width: the weights packed as the 16-bit
// multiply-adds read them, and the row loop with its zero-padded tail and its choice of black's
// handling. Internal to each file that includes it: those files differ in their build flags.
// A kernel K gives `K::chunk` (pixels a step), `K::Vectors` (built from the constants and the row
// pair) and `K::step<luma_black, chroma_black, rows_go_on>(row0, row1, y0, y1, uv, vectors)`.
#include <cstdint>
#include <cstring>

#include "stream-capture/detail/compose_kernels.h"

namespace larkspool::stream_capture::detail {
namespace {

// Two signed words as one 32-bit lane, a first.
constexpr std::uint32_t nv12_words(std::int16_t a, std::int16_t b) {
  return std::uint32_t(std::uint16_t(a)) | std::uint32_t(std::uint16_t(b)) << 16;
}

// Four signed words as one 64-bit lane, a first.
constexpr std::uint64_t nv12_quad(std::int16_t a, std::int16_t b, std::int16_t c, std::int16_t d) {
  return std::uint64_t(nv12_words(a, b)) | std::uint64_t(nv12_words(c, d)) << 32;
}

template <class K, bool luma_black, bool chroma_black>
void nv12_rows(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
               std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  constexpr std::uint32_t chunk = K::chunk;
  const typename K::Vectors v(k.integer, pair);
  std::uint32_t x = 0;
  for (; x + chunk <= width; x += chunk)
    K::template step<luma_black, chroma_black, true>(row0 + x * 4, row1 + x * 4, y0 + x, y1 + x, uv + x, v);
  if (x == width) return;
  // The last columns through a zero-padded chunk; x stays a multiple of 4, so the dither lines up.
  alignas(64) std::uint8_t in[2][chunk * 4] = {}, out[3][chunk];
  std::uint32_t rest = width - x;
  std::memcpy(in[0], row0 + x * 4, rest * 4);
  std::memcpy(in[1], row1 + x * 4, rest * 4);
  K::template step<luma_black, chroma_black, false>(in[0], in[1], out[0], out[1], out[2], v);
  std::memcpy(y0 + x, out[0], rest);
  std::memcpy(y1 + x, out[1], rest);
  std::memcpy(uv + x, out[2], rest / 2 * 2);
}

// A kernel's nv12_pair: black is blended in only where the stream's dither would move its code.
template <class K>
void nv12_pair_integer(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                       std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  const auto& n = k.integer;
  auto rows = n.luma_black_differs ? (n.chroma_black_differs ? nv12_rows<K, true, true> : nv12_rows<K, true, false>)
                                   : (n.chroma_black_differs ? nv12_rows<K, false, true> : nv12_rows<K, false, false>);
  rows(row0, row1, width, pair, y0, y1, uv, k);
}

}  // namespace
}  // namespace larkspool::stream_capture::detail
