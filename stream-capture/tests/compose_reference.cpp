// The reference: every canvas pixel runs the desktop shader, the pointer layers blend over it, and
// each output sample runs the luma or chroma shader, in single precision; an 8-bit stream's
// samples in the integer arithmetic of its 8-bit canvas codes instead (written out here again).
#include "compose_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "stream-capture/canvas_geometry.h"
#include "stream-capture/colour_math.h"

namespace larkspool::stream_capture::testing {

namespace {

using Colour = std::array<float, 4>;  // R, G, B, A

constexpr int bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};

Colour texel(const ImageView& image, std::int64_t x, std::int64_t y) {
  x = std::clamp<std::int64_t>(x, 0, image.width - 1);
  y = std::clamp<std::int64_t>(y, 0, image.height - 1);
  const auto* p = reinterpret_cast<const std::uint8_t*>(image.row(std::uint32_t(y))) + x * 4;
  return {p[2] * inv255, p[1] * inv255, p[0] * inv255, p[3] * inv255};
}

// Linear filtering with clamped addressing: texel = uv·size − 0.5, rows blended first.
template <class Fetch>
Colour bilinear(Fetch fetch, float pixel_x, float pixel_y, float texels_per_pixel_x, float texels_per_pixel_y) {
  float tx = pixel_x * texels_per_pixel_x - 0.5f;
  float ty = pixel_y * texels_per_pixel_y - 0.5f;
  float fx = tx - std::floor(tx), fy = ty - std::floor(ty);
  auto x0 = static_cast<std::int64_t>(std::floor(tx)), y0 = static_cast<std::int64_t>(std::floor(ty));
  Colour a = fetch(x0, y0), b = fetch(x0, y0 + 1), c = fetch(x0 + 1, y0), d = fetch(x0 + 1, y0 + 1);
  Colour out;
  for (int i = 0; i < 4; ++i) {
    float left = a[i] * (1.0f - fy) + b[i] * fy;
    float right = c[i] * (1.0f - fy) + d[i] * fy;
    out[i] = left * (1.0f - fx) + right * fx;
  }
  return out;
}

// An 8-bit desktop on a normal stream at another size, in integers: per axis, shrinking shares an
// output's area [i in, (i + 1) in) (in 1/out of a pixel) among the source pixels it covers, the
// weights (of `total`) rounded down and the rest one each to the largest remainders, the first on a
// tie; enlarging takes the pixels either side of the centre (2i + 1) in / (2 out) - 1/2, the second's
// weight its distance rounded half up, clamped at the edges. Rows first into twice the code:
// (sum wv p + 64) >> 7, wv of 256; then columns: (sum wh q + 128) >> 8, wh of 128. Enlarging rows,
// columns first the same way, wh of 256 then wv of 128.
std::vector<std::pair<std::uint32_t, std::uint32_t>> integer_taps(std::uint32_t in, std::uint32_t out,
                                                                  std::uint32_t total, std::uint32_t i) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taps;  // (source pixel, weight)
  if (in < out) {
    std::int64_t num = (2 * std::int64_t(i) + 1) * in - out, den = 2 * std::int64_t(out);
    std::int64_t left = std::int64_t(std::floor(double(num) / double(den)));
    std::int64_t part = num - left * den;
    auto second = std::uint32_t((2 * part * total + den) / (2 * den));
    if (left < 0) return {{0, total}};
    if (left + 1 >= std::int64_t(in)) return {{in - 1, total}};
    return {{std::uint32_t(left), total - second}, {std::uint32_t(left + 1), second}};
  }
  std::uint64_t from = std::uint64_t(i) * in, to = from + in;
  std::vector<std::uint64_t> rest;
  std::uint32_t given = 0;
  for (std::uint32_t s = 0; s < in; ++s) {
    std::uint64_t lo = std::max<std::uint64_t>(std::uint64_t(s) * out, from);
    std::uint64_t hi = std::min<std::uint64_t>(std::uint64_t(s + 1) * out, to);
    if (lo >= hi) continue;
    taps.push_back({s, std::uint32_t((hi - lo) * total / in)});
    rest.push_back((hi - lo) * total % in);
    given += taps.back().second;
  }
  for (; given < total; ++given) {
    auto best = std::size_t(std::max_element(rest.begin(), rest.end()) - rest.begin());
    ++taps[best].second;
    rest[best] = 0;
  }
  return taps;
}

std::array<std::uint8_t, 4> integer_scaled(const ImageView& image, std::uint32_t out_w, std::uint32_t out_h,
                                           std::uint32_t x, std::uint32_t y) {
  std::uint32_t sum[4] = {128, 128, 128, 128};
  if (image.height < out_h) {
    for (auto [sy, wv] : integer_taps(image.height, out_h, 128, y)) {
      std::uint32_t wide[4] = {64, 64, 64, 64};
      for (auto [sx, wh] : integer_taps(image.width, out_w, 256, x)) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(image.row(sy)) + sx * 4;
        for (int c = 0; c < 4; ++c) wide[c] += wh * p[c];
      }
      for (int c = 0; c < 4; ++c) sum[c] += wv * (wide[c] >> 7);
    }
    return {std::uint8_t(sum[0] >> 8), std::uint8_t(sum[1] >> 8), std::uint8_t(sum[2] >> 8), std::uint8_t(sum[3] >> 8)};
  }
  auto columns = integer_taps(image.width, out_w, 128, x);
  for (auto [sx, wh] : columns) {
    std::uint32_t wide[4] = {64, 64, 64, 64};
    for (auto [sy, wv] : integer_taps(image.height, out_h, 256, y)) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(image.row(sy)) + sx * 4;
      for (int c = 0; c < 4; ++c) wide[c] += wv * p[c];
    }
    for (int c = 0; c < 4; ++c) sum[c] += wh * (wide[c] >> 7);
  }
  return {std::uint8_t(sum[0] >> 8), std::uint8_t(sum[1] >> 8), std::uint8_t(sum[2] >> 8), std::uint8_t(sum[3] >> 8)};
}

}  // namespace

std::vector<std::uint8_t> reference_scale(const ImageView& image, std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> out(std::size_t(width) * height * 4);
  for (std::uint32_t y = 0; y < height; ++y)
    for (std::uint32_t x = 0; x < width; ++x) {
      auto px = integer_scaled(image, width, height, x, y);
      std::copy(px.begin(), px.end(), &out[(std::size_t(y) * width + x) * 4]);
    }
  return out;
}

namespace {

// Written to a UNORM8 target and read back: the code times 1/255.
float to_unorm8(float v) { return std::nearbyint(std::clamp(v, 0.0f, 1.0f) * 255.0f) * inv255; }

std::uint16_t quantise(float v, float levels) {
  return std::uint16_t(std::nearbyint(std::clamp(v, 0.0f, 1.0f) * levels));
}

}  // namespace

ReferenceFrame reference_compose(const ImageView& image, const PointerState& pointer, std::uint32_t request_width,
                                 std::uint32_t request_height, const StreamColour& colour, float dither_amplitude) {
  auto g = canvas_geometry(request_width, request_height, image.width, image.height);
  Csc csc = build_csc_constants(csc_params(colour), dither_amplitude);
  const std::uint32_t W = g.width, H = g.height;
  const bool hdr = colour.hdr;
  const float z = csc.opts[2];
  // The canvas: UNORM8 values for a normal stream, floats for HDR.
  std::vector<Colour> canvas(std::size_t(W) * H, Colour{0, 0, 0, 1});

  // Desktop pass.
  const bool integer_scaler = !hdr && !(g.scaled_width == float(W) && g.scaled_height == float(H) && image.width == W &&
                                        image.height == H);
  std::vector<std::uint8_t> scaled;
  if (integer_scaler) scaled = reference_scale(image, std::uint32_t(g.scaled_width), std::uint32_t(g.scaled_height));
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      float cx = x + 0.5f, cy = y + 0.5f;
      if (!(cx >= g.offset_x && cx < g.offset_x + g.scaled_width && cy >= g.offset_y &&
            cy < g.offset_y + g.scaled_height))
        continue;
      Colour s = bilinear([&](std::int64_t tx, std::int64_t ty) { return texel(image, tx, ty); }, cx - g.offset_x,
                          cy - g.offset_y, image.width / g.scaled_width, image.height / g.scaled_height);
      if (integer_scaler) {
        const std::uint8_t* p =
            &scaled[((y - std::size_t(g.offset_y)) * std::size_t(g.scaled_width) + (x - std::size_t(g.offset_x))) * 4];
        s = {p[2] * inv255, p[1] * inv255, p[0] * inv255, 1.0f};
      }
      Colour out{s[0], s[1], s[2], 1.0f};
      if (hdr)
        for (int i = 0; i < 3; ++i) out[i] = srgb_decode(s[i]) * z;  // ps_copy_srgb_to_linear
      if (!hdr)
        for (int i = 0; i < 3; ++i) out[i] = to_unorm8(out[i]);
      canvas[std::size_t(y) * W + x] = out;
    }
  }

  // Pointer pass.
  if (pointer.visible) {
    for (const auto& layer : pointer.layers) {
      float left = g.offset_x + pointer.x * g.scale, top = g.offset_y + pointer.y * g.scale;
      float width = std::max(layer.width * g.scale, 1.0f), height = std::max(layer.height * g.scale, 1.0f);
      for (std::uint32_t y = 0; y < H; ++y) {
        for (std::uint32_t x = 0; x < W; ++x) {
          float cx = x + 0.5f, cy = y + 0.5f;
          if (!(cx >= left && cx < left + width && cy >= top && cy < top + height)) continue;
          Colour s = bilinear(
              [&](std::int64_t tx, std::int64_t ty) {
                tx = std::clamp<std::int64_t>(tx, 0, layer.width - 1);
                ty = std::clamp<std::int64_t>(ty, 0, layer.height - 1);
                const std::uint8_t* p = &layer.pixels[(std::size_t(ty) * layer.width + tx) * 4];
                return Colour{p[2] * inv255, p[1] * inv255, p[0] * inv255, p[3] * inv255};
              },
              cx - left, cy - top, layer.width / width, layer.height / height);
          if (hdr) {  // ps_cursor_linear
            for (int i = 0; i < 3; ++i) {
              float straight = s[3] > 0 ? s[i] / s[3] : 0.0f;
              s[i] = srgb_decode(straight) * z * s[3];
            }
          }
          Colour& d = canvas[std::size_t(y) * W + x];
          for (int i = 0; i < 3; ++i) {
            float v = s[i] * 1.0f + d[i] * (1.0f - s[3]);
            d[i] = hdr ? v : to_unorm8(v);
          }
        }
      }
    }
  }

  // Luma and chroma passes.
  const float levels = csc.opts[1];
  auto dither = [&](const Colour& v, std::uint32_t x, std::uint32_t y) {
    if (csc.opts[0] == 0.0f || (v[0] == 0.0f && v[1] == 0.0f && v[2] == 0.0f)) return 0.0f;
    return csc.opts[0] * (bayer[y % 4][x % 4] / 16.0f - 0.5f) / csc.opts[1];
  };
  auto dot = [](const Colour& c, const std::array<float, 4>& k) { return c[0] * k[0] + c[1] * k[1] + c[2] * k[2]; };
  auto pq2020 = [&](const Colour& c) {
    Colour out{0, 0, 0, 1};
    const std::array<float, 4>* rows[3] = {&csc.m2020_r, &csc.m2020_g, &csc.m2020_b};
    for (int i = 0; i < 3; ++i) out[i] = pq_encode(dot(c, *rows[i]) * (80.0f / 10000.0f));
    return out;
  };
  ReferenceFrame frame{W, H, std::vector<std::uint16_t>(std::size_t(W) * H),
                       std::vector<std::uint16_t>(std::size_t(W) * H / 2)};
  if (!hdr) {
    // 8 bits: codes C of the canvas, weights w scaled by 2^s and rounded, and
    // code = clamp(floor((sum W * C + round((255 * offset + dither levels + 0.5) * 2^s)) / 2^s), 0, 255)
    // with s = 15 for a pixel, 17 for the channel sums of a block (its weights w / 4).
    auto code = [](const Colour& c, int i) { return static_cast<std::int64_t>(std::nearbyint(c[i] * 255.0f)); };
    auto fixed = [](double v, int s) { return static_cast<std::int64_t>(std::llround(std::ldexp(v, s))); };
    auto dither_levels = [&](bool black, std::uint32_t x, std::uint32_t y) {
      if (black) return 0.0;
      double d = double(csc.opts[0]) * (bayer[y % 4][x % 4] / 16.0 - 0.5) * 255.0 / double(levels);
      return std::clamp(d, -1024.0, 1024.0);
    };
    auto sample = [&](const std::array<float, 4>& k, const std::int64_t(&c)[3], double scale, int s, bool black,
                      std::uint32_t x, std::uint32_t y) {
      std::int64_t value = fixed(255.0 * k[3] + dither_levels(black, x, y) + 0.5, s);
      for (int i = 0; i < 3; ++i) value += fixed(double(k[i]) * scale, s) * c[i];
      return std::uint16_t(std::clamp<std::int64_t>(value >> s, 0, 255));
    };
    for (std::uint32_t y = 0; y < H; ++y)
      for (std::uint32_t x = 0; x < W; ++x) {
        const Colour& c = canvas[std::size_t(y) * W + x];
        std::int64_t codes[3] = {code(c, 0), code(c, 1), code(c, 2)};
        bool black = (codes[0] | codes[1] | codes[2]) == 0;
        frame.y[std::size_t(y) * W + x] = sample(csc.y_coef, codes, 1.0, 15, black, x, y);
      }
    for (std::uint32_t j = 0; j < H / 2; ++j)
      for (std::uint32_t i = 0; i < W / 2; ++i) {
        std::int64_t sums[3] = {0, 0, 0};
        for (std::uint32_t dy = 0; dy < 2; ++dy)
          for (std::uint32_t dx = 0; dx < 2; ++dx)
            for (int k = 0; k < 3; ++k) sums[k] += code(canvas[std::size_t(2 * j + dy) * W + 2 * i + dx], k);
        bool black = (sums[0] | sums[1] | sums[2]) == 0;
        std::size_t at = (std::size_t(j) * (W / 2) + i) * 2;
        frame.uv[at] = sample(csc.u_coef, sums, 0.25, 17, black, i, j);
        frame.uv[at + 1] = sample(csc.v_coef, sums, 0.25, 17, black, i, j);
      }
    return frame;
  }
  for (std::uint32_t y = 0; y < H; ++y) {
    for (std::uint32_t x = 0; x < W; ++x) {
      Colour c = pq2020(canvas[std::size_t(y) * W + x]);
      frame.y[std::size_t(y) * W + x] = quantise(dot(c, csc.y_coef) + csc.y_coef[3] + dither(c, x, y), levels);
    }
  }
  for (std::uint32_t j = 0; j < H / 2; ++j) {
    for (std::uint32_t i = 0; i < W / 2; ++i) {
      const Colour* p[4] = {&canvas[std::size_t(2 * j) * W + 2 * i], &canvas[std::size_t(2 * j) * W + 2 * i + 1],
                            &canvas[std::size_t(2 * j + 1) * W + 2 * i],
                            &canvas[std::size_t(2 * j + 1) * W + 2 * i + 1]};
      float u = 0, v = 0;
      Colour d_source{0, 0, 0, 1};
      for (const auto* q : p) {
        Colour e = pq2020(*q);
        u += dot(e, csc.u_coef);
        v += dot(e, csc.v_coef);
        for (int k = 0; k < 3; ++k) d_source[k] += e[k];
      }
      u *= 0.25f;
      v *= 0.25f;
      float d = dither(d_source, i, j);
      frame.uv[(std::size_t(j) * (W / 2) + i) * 2] = quantise(u + csc.u_coef[3] + d, levels);
      frame.uv[(std::size_t(j) * (W / 2) + i) * 2 + 1] = quantise(v + csc.v_coef[3] + d, levels);
    }
  }
  return frame;
}

}  // namespace larkspool::stream_capture::testing
