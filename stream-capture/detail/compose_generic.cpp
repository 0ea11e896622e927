// The portable kernels and the run-time choice among them.
#include "stream-capture/detail/compose_kernels.h"

#include <algorithm>
#include <bit>
#include <vector>

#include "stream-capture/stream_colour.h"

namespace larkspool::stream_capture::detail {

namespace {
constexpr int dither_matrix[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
}  // namespace

Nv12Constants nv12_constants(const Csc& csc) {
  Nv12Constants k;
  std::copy(csc.y_coef.begin(), csc.y_coef.end(), k.y);
  std::copy(csc.u_coef.begin(), csc.u_coef.end(), k.u);
  std::copy(csc.v_coef.begin(), csc.v_coef.end(), k.v);
  for (int row = 0; row < 4; ++row)
    for (int col = 0; col < 4; ++col)
      k.dither[row][col] = csc.opts[0] * (static_cast<float>(dither_matrix[row][col]) / 16.0f - 0.5f) / csc.opts[1];
  prepare_nv12_fixed(k);
  return k;
}

const PqTable& pq_table() {
  static const std::vector<float> values = [] {
    std::vector<float> v(PqTable::entries + 1);
    for (std::uint32_t i = 0; i < v.size(); ++i) v[i] = pq_encode(std::bit_cast<float>(i << PqTable::step_shift));
    return v;
  }();
  static const std::vector<float> rises = [] {
    std::vector<float> r(PqTable::entries);
    for (std::uint32_t i = 0; i < r.size(); ++i) r[i] = values[i + 1] - values[i];
    return r;
  }();
  static const PqTable table{values.data(), rises.data()};
  return table;
}

void nv12_pair_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from, std::uint32_t width,
                      std::uint32_t pair, std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  const float* d0 = k.dither[(pair * 2) & 3];
  const float* d1 = k.dither[(pair * 2 + 1) & 3];
  const float* dc = k.dither[pair & 3];
  for (std::uint32_t x = from; x < width; ++x) {
    y0[x] = nv12_luma(row0 + x * 4, k, d0[x & 3]);
    y1[x] = nv12_luma(row1 + x * 4, k, d1[x & 3]);
  }
  for (std::uint32_t i = from / 2; i < width / 2; ++i) {
    const std::uint8_t* a = row0 + i * 8;
    const std::uint8_t* c = row1 + i * 8;
    nv12_chroma(a, a + 4, c, c + 4, k, dc[i & 3], uv + i * 2);
  }
}

void p010_pair_scalar(const float* const* row0, const float* const* row1, std::uint32_t from, std::uint32_t width,
                      std::uint32_t pair, std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv,
                      const P010Constants& k) {
  const auto& b = k.base;
  const float* d0 = b.dither[(pair * 2) & 3];
  const float* d1 = b.dither[(pair * 2 + 1) & 3];
  const float* dc = b.dither[pair & 3];
  for (std::uint32_t i = from / 2; i < width / 2; ++i) {
    float pq[4][3];  // (2i, top), (2i, bottom), (2i+1, top), (2i+1, bottom)
    for (int dx = 0; dx < 2; ++dx) {
      std::uint32_t x = i * 2 + dx;
      pq2020(row0[0][x], row0[1][x], row0[2][x], k, pq[dx * 2]);
      pq2020(row1[0][x], row1[1][x], row1[2][x], k, pq[dx * 2 + 1]);
      // The PQ curve of 0 is above 0, so an HDR canvas is dithered everywhere.
      y0[x] = p010_code(dot3(pq[dx * 2], b.y) + b.y[3] + d0[x & 3]);
      y1[x] = p010_code(dot3(pq[dx * 2 + 1], b.y) + b.y[3] + d1[x & 3]);
    }
    const float* coef[2] = {b.u, b.v};
    for (int c = 0; c < 2; ++c) {
      float left = dot3(pq[0], coef[c]) + dot3(pq[1], coef[c]);
      float right = dot3(pq[2], coef[c]) + dot3(pq[3], coef[c]);
      float mean = (left + right) * 0.25f;
      uv[i * 2 + c] = p010_code(mean + coef[c][3] + dc[i & 3]);
    }
  }
}

namespace {

void nv12_pair_generic(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint32_t pair,
                       std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* uv, const Nv12Constants& k) {
  nv12_pair_scalar(row0, row1, 0, width, pair, y0, y1, uv, k);
}

void p010_pair_generic(const float* const* row0, const float* const* row1, std::uint32_t width, std::uint32_t pair,
                       std::uint16_t* y0, std::uint16_t* y1, std::uint16_t* uv, const P010Constants& k) {
  p010_pair_scalar(row0, row1, 0, width, pair, y0, y1, uv, k);
}

}  // namespace

const ComposeKernels& generic_compose_kernels() {
  static const ComposeKernels kernels{"generic", nv12_pair_generic, p010_pair_generic};
  return kernels;
}

const ComposeKernels& best_compose_kernels() {
  if (const auto* k = avx512_vnni_compose_kernels()) return *k;
  if (const auto* k = avx512_compose_kernels()) return *k;
  if (const auto* k = avx2_compose_kernels()) return *k;
  if (const auto* k = sse41_compose_kernels()) return *k;
  return generic_compose_kernels();
}

}  // namespace larkspool::stream_capture::detail
