// The scaler's taps and its reference loops.
#include <algorithm>
#include <numeric>

#include "stream-capture/detail/scale_kernels.h"

namespace larkspool::stream_capture::detail {

namespace {

// Output i covers [i * inputs, (i + 1) * inputs) and source pixel s covers [s * outputs,
// (s + 1) * outputs), both in 1/outputs of a source pixel: the coverage is an exact integer.
void shrink(AxisTaps& a, std::uint16_t total) {
  const std::uint64_t in = a.inputs, out = a.outputs;
  // An interval of in / out pixels that starts part way into one can touch one pixel more than its
  // rounded-up length, hence the extra tap. For 5 inputs and 2 outputs that makes 4; axis_taps
  // later trims what stayed unused.
  a.taps = std::uint32_t((in + out - 1) / out + 1);
  a.first.resize(out);
  a.weight.assign(out * a.taps, 0);
  std::vector<std::uint64_t> remainder(a.taps);
  for (std::uint64_t i = 0; i < out; ++i) {
    std::uint64_t from = i * in, to = (i + 1) * in;
    std::uint64_t first = from / out, end = (to + out - 1) / out;
    a.first[i] = std::uint32_t(first);
    std::uint16_t* w = &a.weight[i * a.taps];
    std::uint32_t given = 0;
    for (std::uint64_t s = first; s < end; ++s) {
      std::uint64_t cover = std::min((s + 1) * out, to) - std::max(s * out, from);
      // Rounding down keeps the sum at or below total, and the remainder records what was lost.
      // With 5 inputs, 2 outputs and total 128, output 0 covers 2, 2 and 1 fifths: weights 51, 51,
      // 25, remainders 1, 1, 3.
      w[s - first] = std::uint16_t(cover * total / in);
      remainder[s - first] = cover * total % in;
      given += w[s - first];
    }
    // Hands out the missing units, largest remainder first and the earlier pixel on a tie, so that
    // the weights add up to total exactly and a flat area keeps its value. In the 5 to 2 case one
    // unit is missing and the third weight becomes 26.
    for (; given < total; ++given) {
      std::size_t best = 0;
      for (std::size_t t = 1; t < end - first; ++t)
        if (remainder[t] > remainder[best]) best = t;
      ++w[best];
      // A zeroed remainder keeps a pixel from winning twice. The units missing are always fewer
      // than the nonzero remainders, because each remainder is below in.
      remainder[best] = 0;
    }
  }
}

// Output i's centre is at (2i + 1) * inputs / (2 * outputs) source pixels; the pixel centres either
// side of it and the share of the second, rounded half up.
void enlarge(AxisTaps& a, std::uint16_t total) {
  const std::int64_t in = a.inputs, out = a.outputs;
  a.taps = 2;
  a.first.resize(std::size_t(out));
  a.weight.assign(std::size_t(out) * 2, 0);
  for (std::int64_t i = 0; i < out; ++i) {
    std::int64_t num = (2 * i + 1) * in - out, den = 2 * out;
    // Division truncates towards zero, so negative positions are rounded down by hand. For 2
    // inputs and 4 outputs, output 0 has num -2 and den 8, which gives left -1 rather than 0.
    std::int64_t left = num >= 0 ? num / den : -((-num + den - 1) / den);
    std::int64_t part = num - left * den;
    // Adding den before dividing by 2 * den is the rounding by half. Going from 2 to 4 with total
    // 128, output 1 has part 2 of 8, so second is 520 / 16 = 32 and the first weight is 96.
    auto second = std::uint16_t((2 * part * total + den) / (2 * den));
    std::uint16_t* w = &a.weight[std::size_t(i) * 2];
    // Before the first pixel centre or past the last there is no neighbour to blend with, so the
    // edge pixel takes the whole total and the second weight stays 0.
    if (left < 0) {
      a.first[i] = 0;
      w[0] = total;
    } else if (left + 1 >= in) {
      a.first[i] = std::uint32_t(in - 1);
      w[0] = total;
    } else {
      a.first[i] = std::uint32_t(left);
      w[0] = std::uint16_t(total - second);
      w[1] = second;
    }
  }
}

}  // namespace

AxisTaps axis_taps(std::uint32_t inputs, std::uint32_t outputs, std::uint16_t total) {
  AxisTaps a;
  a.inputs = inputs;
  a.outputs = outputs;
  // Returns before either helper can divide by zero.
  if (inputs == 0 || outputs == 0) return a;
  if (inputs < outputs)
    enlarge(a, total);
  else
    shrink(a, total);
  // Trailing taps no output uses go.
  std::uint32_t used = 1;
  // Finds the widest use over all outputs, since they share one tap count. Equal sizes go through
  // shrink with 2 taps, of which only the first is ever nonzero, so they end with 1.
  for (std::uint32_t i = 0; i < outputs; ++i)
    for (std::uint32_t t = used; t < a.taps; ++t)
      if (a.weight[std::size_t(i) * a.taps + t] != 0) used = t + 1;
  if (used < a.taps) {
    // The tap count is also the stride of the weight table, so the rows have to be repacked before
    // taps may change.
    std::vector<std::uint16_t> kept(std::size_t(outputs) * used);
    for (std::uint32_t i = 0; i < outputs; ++i)
      std::copy_n(&a.weight[std::size_t(i) * a.taps], used, &kept[std::size_t(i) * used]);
    a.weight = std::move(kept);
    a.taps = used;
  }
  return a;
}

HorizontalTaps horizontal_taps(const AxisTaps& axis) {
  HorizontalTaps h;
  h.outputs = axis.outputs;
  // An odd tap count is rounded up, and the spare half of the last pair keeps weight 0. The loops
  // still read that pixel, so 2 * pairs pixels from each first must be readable.
  h.pairs = (axis.taps + 1) / 2;
  h.first = axis.first;
  h.weights.assign(std::size_t(h.pairs) * h.outputs * 8, 0);
  for (std::uint32_t i = 0; i < h.outputs; ++i)
    for (std::uint32_t t = 0; t < axis.taps; ++t) {
      // All outputs of one pair lie together, eight weights each, so one vector load covers
      // neighbouring outputs. Each weight is repeated for its pixel's four channels. With 10
      // outputs, tap 3 of output 2 starts at (1 * 10 + 2) * 8 + 4 = 100.
      std::uint16_t* w = &h.weights[(std::size_t(t / 2) * h.outputs + i) * 8 + (t % 2) * 4];
      std::fill_n(w, 4, axis.weight[std::size_t(i) * axis.taps + t]);
    }
  if (h.pairs == 1) {
    h.byte_places.resize(std::size_t(h.outputs) * 8);
    h.byte_weights.resize(std::size_t(h.outputs) * 8);
    for (std::uint32_t i = 0; i < h.outputs && !h.byte_places.empty(); ++i) {
      // Places count from the first pixel of the even output of each two, so that both outputs can
      // draw on the same 16 bytes.
      std::uint32_t place = h.first[i] - h.first[i & ~1u];
      std::uint16_t w0 = axis.weight[std::size_t(i) * axis.taps];
      std::uint16_t w1 = axis.taps > 1 ? axis.weight[std::size_t(i) * axis.taps + 1] : 0;
      std::uint32_t p0 = place, p1 = place + 1;
      // 256 does not fit in a byte, so the one pixel is named twice at half the weight: 256
      // becomes 128 + 128 with the same sum.
      if (w0 >= 256 || w1 >= 256) {
        p0 = p1 = w0 >= 256 ? place : place + 1;
        w0 = w1 = std::uint16_t((w0 + w1) / 2);
      } else if (w1 == 0) {
        // The unused second pixel is folded onto the first; otherwise a place of 3 would reach to
        // 4 and fail the test below for a weight of 0.
        p1 = p0;
      }
      // One output that does not fit empties both tables, so they are either complete or empty.
      if (p1 > 3 || w0 > 255 || w1 > 255) {
        h.byte_places.clear();
        h.byte_weights.clear();
        break;
      }
      for (std::uint32_t c = 0; c < 4; ++c) {
        h.byte_places[i * 8 + c * 2] = std::uint8_t(p0 * 4 + c);
        h.byte_places[i * 8 + c * 2 + 1] = std::uint8_t(p1 * 4 + c);
        h.byte_weights[i * 8 + c * 2] = std::uint8_t(w0);
        h.byte_weights[i * 8 + c * 2 + 1] = std::uint8_t(w1);
      }
    }
  }
  // One entry of eight places for each full group of four outputs, holding the first pair only;
  // the AVX-512 kernel adds 2 for each further pair. Outputs left over after the last full group
  // have no entry.
  h.window.resize(std::size_t(h.outputs / 4) * 8);
  h.window_reach = 2 * h.pairs;
  for (std::uint32_t g = 0; g < h.outputs / 4; ++g)
    for (std::uint32_t o = 0; o < 4; ++o) {
      std::uint32_t place = h.first[g * 4 + o] - h.first[g * 4];
      // The last pair must fit too: place 5 with 2 pairs needs 9 pixels from the group's first. If
      // any group reaches too far the window is emptied, which sends the AVX-512 kernel to its
      // separate loads, and the reach is set above any that fits.
      if (place + 2 * h.pairs > HorizontalTaps::window_pixels) {
        h.window.clear();
        h.window_reach = HorizontalTaps::window_pixels + 1;
        return h;
      }
      h.window_reach = std::max(h.window_reach, place + 2 * h.pairs);
      h.window[g * 8 + o * 2] = std::uint8_t(place);
      h.window[g * 8 + o * 2 + 1] = std::uint8_t(place + 1);
    }
  return h;
}

// Flattens the axis to single channel values in blocks of 16, each with a base and byte offsets
// from it. Only the first two weights of an output are taken, so the axis should have no more than
// two taps, as an enlarging one has.
PlaneTaps plane_taps(const AxisTaps& axis, std::uint32_t channels) {
  PlaneTaps t;
  t.outputs = axis.outputs * channels;
  std::uint32_t blocks = (t.outputs + 15) / 16;
  t.base.resize(blocks);
  t.first.resize(std::size_t(blocks) * 16);
  t.second.resize(t.first.size());
  t.first_w.assign(t.first.size(), 0);
  t.second_w.assign(t.first.size(), 0);
  // Counts the leading blocks that are full and whose offsets all stay within 16 bytes of the
  // base. The tables themselves also cover a partial last block.
  t.blocks = t.outputs / 16;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    // The base is the start of a whole pixel even when the block begins inside one. With 3
    // channels, block 1 begins at value 16, which is channel 1 of output 5, so its first offset is
    // 1.
    std::uint32_t base = axis.first[b * 16 / channels] * channels;
    t.base[b] = base;
    for (std::uint32_t k = b * 16; k < std::min(t.outputs, b * 16 + 16); ++k) {
      std::uint32_t i = k / channels, c = k % channels;
      std::uint32_t a = axis.first[i] * channels + c;
      std::uint16_t w0 = axis.weight[std::size_t(i) * axis.taps];
      std::uint16_t w1 = axis.taps > 1 ? axis.weight[std::size_t(i) * axis.taps + 1] : 0;
      // A tap of weight 0 past the row's last pixel reads the first again.
      std::uint32_t second = w1 != 0 ? a + channels : a;
      // The first block that reaches too far ends the run, and later ones are not counted even if
      // they fit.
      if (second - base > 15) t.blocks = std::min(t.blocks, b);
      t.first[k] = std::uint8_t(std::min<std::uint32_t>(a - base, 255));
      t.second[k] = std::uint8_t(std::min<std::uint32_t>(second - base, 255));
      t.first_w[k] = w0;
      t.second_w[k] = w1;
    }
  }
  return t;
}

void scale_plane_wide_scalar(const std::uint8_t* row, const PlaneTaps& t, std::uint32_t from, std::uint16_t* wide) {
  for (std::uint32_t k = from; k < t.outputs; ++k) {
    const std::uint8_t* p = row + t.base[k / 16];
    wide[k] = std::uint16_t((t.first_w[k] * p[t.first[k]] + t.second_w[k] * p[t.second[k]] + 64) >> 7);
  }
}

void scale_vertical_scalar(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps,
                           std::uint32_t from, std::uint32_t bytes, std::uint16_t* wide) {
  for (std::uint32_t x = from; x < bytes; ++x) {
    // 64 is half of the 128 divided out below. Weights that add up to 256 give at most 255 * 256 +
    // 64 = 65344, so the vector kernel's 16-bit lanes reach the same sum without wrapping.
    std::uint32_t sum = 64;
    for (std::uint32_t t = 0; t < taps; ++t) sum += std::uint32_t(weights[t]) * rows[t][x];
    wide[x] = std::uint16_t(sum >> 7);
  }
}

void scale_horizontal_scalar(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                             std::uint8_t* out) {
  for (std::uint32_t i = from; i < to; ++i) {
    const std::uint16_t* px = wide + std::size_t(h.first[i]) * 4;
    // Rounds for the shift by 8. The two passes shift by 15 bits together, so their weight totals
    // must multiply to 32768 to keep the brightness. With 256 and then 128, a flat 200 becomes 400
    // and then 200 again.
    std::uint32_t sum[4] = {128, 128, 128, 128};
    for (std::uint32_t p = 0; p < h.pairs; ++p) {
      const std::uint16_t* w = &h.weights[(std::size_t(p) * h.outputs + i) * 8];
      // The mask folds both pixels of the pair into the same four channel sums.
      for (int k = 0; k < 8; ++k) sum[k & 3] += std::uint32_t(w[k]) * px[p * 8 + k];
    }
    for (int c = 0; c < 4; ++c) out[i * 4 + c] = std::uint8_t(sum[c] >> 8);
  }
}

void scale_box2_scalar(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t from, std::uint32_t width,
                       std::uint8_t* out) {
  for (std::uint32_t i = from; i < width; ++i)
    for (int c = 0; c < 4; ++c) {
      // Each output takes two source pixels of four bytes, so both rows must hold 2 * width
      // pixels. The 2 added below rounds half up: 10, 11, 11, 11 sum to 43, and 45 >> 2 is 11.
      std::size_t a = i * 8 + c;
      out[i * 4 + c] = std::uint8_t((row0[a] + row0[a + 4] + row1[a] + row1[a + 4] + 2) >> 2);
    }
}

// The first pass when columns go before rows: it shifts by 7 and leaves wide values for
// scale_rows_narrow_scalar, which shifts by the other 8.
void scale_columns_wide_scalar(const std::uint8_t* row, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                               std::uint16_t* wide) {
  for (std::uint32_t i = from; i < to; ++i) {
    const std::uint8_t* px = row + std::size_t(h.first[i]) * 4;
    std::uint32_t sum[4] = {64, 64, 64, 64};
    for (std::uint32_t p = 0; p < h.pairs; ++p) {
      const std::uint16_t* w = &h.weights[(std::size_t(p) * h.outputs + i) * 8];
      for (int k = 0; k < 8; ++k) sum[k & 3] += std::uint32_t(w[k]) * px[p * 8 + k];
    }
    for (int c = 0; c < 4; ++c) wide[i * 4 + c] = std::uint16_t(sum[c] >> 7);
  }
}

void scale_rows_narrow_scalar(const std::uint16_t* const* wide, const std::uint16_t* weights, std::uint32_t taps,
                              std::uint32_t from, std::uint32_t values, std::uint8_t* out) {
  for (std::uint32_t x = from; x < values; ++x) {
    std::uint32_t sum = 128;
    for (std::uint32_t t = 0; t < taps; ++t) sum += std::uint32_t(weights[t]) * wide[t][x];
    out[x] = std::uint8_t(sum >> 8);
  }
}

namespace {

void columns_wide_generic(const std::uint8_t* row, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                          std::uint16_t* wide) {
  scale_columns_wide_scalar(row, h, from, to, wide);
}
void rows_narrow_generic(const std::uint16_t* const* wide, const std::uint16_t* weights, std::uint32_t taps,
                         std::uint32_t values, std::uint8_t* out) {
  scale_rows_narrow_scalar(wide, weights, taps, 0, values, out);
}

void vertical_generic(const std::uint8_t* const* rows, const std::uint16_t* weights, std::uint32_t taps,
                      std::uint32_t bytes, std::uint16_t* wide) {
  scale_vertical_scalar(rows, weights, taps, 0, bytes, wide);
}
void horizontal_generic(const std::uint16_t* wide, const HorizontalTaps& h, std::uint32_t from, std::uint32_t to,
                        std::uint8_t* out) {
  scale_horizontal_scalar(wide, h, from, to, out);
}
void plane_wide_generic(const std::uint8_t* row, const PlaneTaps& t, std::uint16_t* wide) {
  scale_plane_wide_scalar(row, t, 0, wide);
}
void box2_generic(const std::uint8_t* row0, const std::uint8_t* row1, std::uint32_t width, std::uint8_t* out) {
  scale_box2_scalar(row0, row1, 0, width, out);
}

}  // namespace

const ScaleKernels& generic_scale_kernels() {
  // The kernels are matched to the members by position, so this order must follow the struct's.
  // The table is built once, on first use, and the reference stays valid afterwards.
  static const ScaleKernels kernels{vertical_generic,     horizontal_generic,  box2_generic,
                                    columns_wide_generic, rows_narrow_generic, plane_wide_generic};
  return kernels;
}

}  // namespace larkspool::stream_capture::detail
