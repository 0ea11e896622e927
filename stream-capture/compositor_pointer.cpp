// The pointer's pass of a frame: its layers blended over the canvas (or the HDR planes), the
// rows it covers, and its columns converted again over enlarged planes.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "stream-capture/colour_math.h"
#include "stream-capture/compositor.h"
#include "stream-capture/detail/compose_kernels.h"
#include "stream-capture/detail/texel_sampling.h"

namespace larkspool::stream_capture {

using detail::lerp;
using detail::quantise8;
using detail::texel_pair;

// Resamples each pointer layer bilinearly at the centres of the canvas pixels it covers and blends
// it, premultiplied, into the 8-bit canvas rows or the HDR float planes. Drawing goes through
// rows_, so the rows must have been made for this frame first. The row bounds are worked out apart
// from the drawing, so that rows the pointer left or enters can be made again; both calculations
// have to agree. Over enlarged planes the canvas rows under the pointer are made first, then drawn
// on, and only the covered columns are converted to NV12.
void Compositor::draw_pointer(const ImageView& image, const PointerState& pointer) {
  const auto& g = geometry_;
  for (const auto& layer : pointer.layers) {
    if (layer.width == 0 || layer.height == 0) continue;
    float left = g.offset_x + static_cast<float>(pointer.x) * g.scale;
    float top = g.offset_y + static_cast<float>(pointer.y) * g.scale;
    // At least one canvas pixel wide, so a tiny layer on a reduced canvas still spans a pixel
    // centre instead of falling between two.
    float width = std::max(static_cast<float>(layer.width) * g.scale, 1.0f);
    float height = std::max(static_cast<float>(layer.height) * g.scale, 1.0f);
    float right = left + width, bottom = top + height;
    // Layer texels per canvas pixel: 32 texels at scale 0.5 cover 16 pixels, a ratio of 2.
    float ratio_x = static_cast<float>(layer.width) / width;
    float ratio_y = static_cast<float>(layer.height) / height;
    // A loose range that the centre test below narrows. With left at 10.3 it starts at column 9,
    // whose centre 9.5 is rejected, and 10.5 is the first drawn. The clamps cut a pointer hanging
    // over an edge.
    auto from_x = static_cast<std::int64_t>(std::max(0.0f, std::floor(left - 0.5f)));
    auto to_x = std::min<std::int64_t>(g.width, static_cast<std::int64_t>(std::ceil(right)) + 1);
    auto from_y = static_cast<std::int64_t>(std::max(0.0f, std::floor(top - 0.5f)));
    auto to_y = std::min<std::int64_t>(g.height, static_cast<std::int64_t>(std::ceil(bottom)) + 1);
    const std::uint8_t* px = layer.pixels.data();
    for (std::int64_t y = from_y; y < to_y; ++y) {
      float cy = static_cast<float>(y) + 0.5f;
      if (!(cy >= top && cy < bottom)) continue;
      auto ty = texel_pair(cy - top, ratio_y, layer.height);
      // On the direct path the planes hold nothing for this row until it is filled. The mark keeps
      // a second layer from refilling it and wiping out the first.
      if (direct_ && !planar_[y]) {
        hdr_row(image, std::uint32_t(y));  // the pointer blends over the planes
        planar_[y] = 1;
      }
      if (!hdr_ && rows_[y] != reinterpret_cast<const std::uint8_t*>(canvas_.row(std::uint32_t(y)))) {
        // The row still is the captured image: copy it before drawing on it.
        std::memcpy(canvas_.row(y), rows_[y], std::size_t(g.width) * 4);
        rows_[y] = reinterpret_cast<const std::uint8_t*>(canvas_.row(y));
      }
      for (std::int64_t x = from_x; x < to_x; ++x) {
        float cx = static_cast<float>(x) + 0.5f;
        if (!(cx >= left && cx < right)) continue;
        auto tx = texel_pair(cx - left, ratio_x, layer.width);
        float s[4];
        for (int c = 0; c < 4; ++c) {
          auto at = [&](std::int64_t tx_, std::int64_t ty_) {
            return unorm8(px[(std::size_t(ty_) * layer.width + std::size_t(tx_)) * 4 + c]);
          };
          // Blends down each of the two columns, then across them.
          s[c] = lerp(lerp(at(tx.first, ty.first), at(tx.first, ty.second), ty.weight),
                      lerp(at(tx.second, ty.first), at(tx.second, ty.second), ty.weight), tx.weight);
        }
        float src[3] = {s[2], s[1], s[0]};  // R, G, B
        float alpha = s[3];
        float dst[3];
        std::uint8_t* out8 = nullptr;
        std::size_t at = std::size_t(y) * g.width + std::size_t(x);
        if (hdr_) {
          for (int c = 0; c < 3; ++c) {
            // The sRGB curve holds for straight colour only, so alpha is divided out, the value
            // decoded and scaled to SDR white, and alpha multiplied back. At alpha 0.5 a stored
            // 0.5 is full white and gives half of white_; decoded as stored it would give about
            // 0.21 of it.
            float straight = alpha > 0.0f ? src[c] / alpha : 0.0f;
            src[c] = srgb_decode(straight) * white_ * alpha;
            dst[c] = planes_[c][at];
          }
        } else {
          out8 = reinterpret_cast<std::uint8_t*>(canvas_.row(std::uint32_t(y))) + x * 4;
          dst[0] = unorm8(out8[2]);
          dst[1] = unorm8(out8[1]);
          dst[2] = unorm8(out8[0]);
        }
        float result[3];
        for (int c = 0; c < 3; ++c) result[c] = src[c] + dst[c] * (1.0f - alpha);  // premultiplied over
        if (hdr_) {
          for (int c = 0; c < 3; ++c) planes_[c][at] = result[c];
        } else {
          out8[2] = quantise8(result[0]);
          out8[1] = quantise8(result[1]);
          out8[0] = quantise8(result[2]);
        }
      }
    }
  }
}

platform::RowBand Compositor::pointer_rows(const PointerState& pointer) const {
  if (!pointer.visible) return {};
  const auto& g = geometry_;
  // An inverted band, so the first layer on the canvas sets both ends.
  platform::RowBand rows{g.height, 0};
  // As draw_pointer bounds its rows.
  for (const auto& layer : pointer.layers) {
    if (layer.width == 0 || layer.height == 0) continue;
    float top = g.offset_y + static_cast<float>(pointer.y) * g.scale;
    float bottom = top + std::max(static_cast<float>(layer.height) * g.scale, 1.0f);
    auto from_y = static_cast<std::int64_t>(std::max(0.0f, std::floor(top - 0.5f)));
    auto to_y = std::min<std::int64_t>(g.height, static_cast<std::int64_t>(std::ceil(bottom)) + 1);
    // Skips a layer wholly off the canvas. One ending at row -18 has to_y -17, which would become
    // a huge row number once made unsigned.
    if (from_y >= to_y) continue;
    rows.first = std::min(rows.first, std::uint32_t(from_y));
    rows.end = std::max(rows.end, std::uint32_t(to_y));
  }
  return rows.first < rows.end ? rows : platform::RowBand{};
}

void Compositor::draw_pointer_planes(const ImageView& image, const PointerState& pointer, VideoFrame& output) {
  const auto& g = geometry_;
  auto rows = pointer_rows(pointer);
  // Widened to whole pairs, as two luma rows share one chroma row: rows 5 to 8 become pairs 2 to
  // 4, rows 4 to 9.
  std::uint32_t first = rows.first / 2, end = std::min(g.height / 2, (rows.end + 1) / 2);
  if (first >= end) return;
  // The columns the layers cover, as draw_pointer bounds them; from a multiple of 8, so the dither
  // of the columns converted lines up with the whole row's.
  std::int64_t from_x = g.width, to_x = 0;
  for (const auto& layer : pointer.layers) {
    if (layer.width == 0 || layer.height == 0) continue;
    float left = g.offset_x + static_cast<float>(pointer.x) * g.scale;
    float right = left + std::max(static_cast<float>(layer.width) * g.scale, 1.0f);
    from_x = std::min(from_x, static_cast<std::int64_t>(std::max(0.0f, std::floor(left - 0.5f))));
    to_x = std::max(to_x, std::min<std::int64_t>(g.width, static_cast<std::int64_t>(std::ceil(right)) + 1));
  }
  from_x &= ~std::int64_t(7);
  // Rounded up to an even column, because each U, V pair spans two.
  to_x = std::min<std::int64_t>(g.width, (to_x + 1) & ~std::int64_t(1));
  if (from_x >= to_x) return;
  // The pointer's rows of the canvas as the B, G, R, A path makes them, the pointer over them, and
  // its columns converted over the enlarged planes.
  for (std::uint32_t y = first * 2; y < end * 2; ++y) sdr_row(image, 0, y);
  draw_pointer(image, pointer);
  auto x = static_cast<std::uint32_t>(from_x), width = static_cast<std::uint32_t>(to_x - from_x);
  // The column offset is four bytes a pixel in the canvas but one in both planes, a U, V pair
  // being two bytes for two columns: column 8 is byte 32 of the canvas and byte 8 of luma and
  // chroma.
  for (std::uint32_t j = first; j < end; ++j)
    kernels_->nv12_pair(rows_[2 * j] + std::size_t(x) * 4, rows_[2 * j + 1] + std::size_t(x) * 4, width, j,
                        reinterpret_cast<std::uint8_t*>(output.luma.row(2 * j)) + x,
                        reinterpret_cast<std::uint8_t*>(output.luma.row(2 * j + 1)) + x,
                        reinterpret_cast<std::uint8_t*>(output.chroma.row(j)) + x, *nv12_);
}

}  // namespace larkspool::stream_capture
