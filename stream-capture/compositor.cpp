// The passes of a frame: desktop, luma and chroma; the pointer's pass is compositor_pointer.cpp.
#include "stream-capture/compositor.h"

#include <algorithm>
#include <cmath>

#include "stream-capture/colour_math.h"
#include "stream-capture/detail/band_pool.h"
#include "stream-capture/detail/compose_kernels.h"
#include "stream-capture/detail/texel_sampling.h"

namespace larkspool::stream_capture {

using detail::lerp;
using detail::quantise8;
using detail::read_texel;
using detail::texel_pair;

Compositor::~Compositor() = default;

std::string_view Compositor::kernel_name() const { return kernels_->name; }

// Settles once everything that depends only on sizes and colour, so that a frame just follows it.
// The steps build on each other: the geometry gives the taps, the geometry and identity decide
// which scalers exist, and the scalers give the source rows of each canvas row.
core::Expected<std::unique_ptr<Compositor>, CaptureError> Compositor::build(
    CapturePixelFormat capture_format, std::uint32_t capture_width, std::uint32_t capture_height,
    std::uint32_t request_width, std::uint32_t request_height, const StreamColour& colour, float dither_amplitude,
    CompositorOptions options) {
  // Zero sizes are refused before they reach the geometry and the tap ratios.
  if (!capture_format.known() || capture_width == 0 || capture_height == 0)
    return std::unexpected(CaptureError::of(CaptureError::Kind::Unsupported));
  std::unique_ptr<Compositor> c(new Compositor());
  c->source_width_ = capture_width;
  c->source_height_ = capture_height;
  c->colour_ = colour;
  c->hdr_ = colour.hdr;
  c->geometry_ = canvas_geometry(request_width, request_height, capture_width, capture_height);
  c->csc_ = build_csc_constants(csc_params(colour), dither_amplitude);
  c->white_ = c->csc_.opts[2];
  // Kernels given by the caller win; otherwise the best set is picked here and kept for the life
  // of the compositor.
  c->kernels_ = options.kernels != nullptr ? options.kernels : &detail::best_compose_kernels();
  c->pool_ = std::make_unique<detail::BandPool>(std::max(1u, options.threads));

  const auto& g = c->geometry_;
  std::uint32_t w = g.width, h = g.height;
  // Identity means that each canvas pixel is the capture pixel at the same place, without bars or
  // scaling, so later passes can read the image directly.
  c->identity_ = g.scale == 1.0f && g.covers() && capture_width == w && capture_height == h;

  // Taps of the image area: the canvas pixel centre relative to the image rectangle, in texels.
  float ratio_x = static_cast<float>(capture_width) / g.scaled_width;
  float ratio_y = static_cast<float>(capture_height) / g.scaled_height;
  c->column_taps_.resize(w);
  for (std::uint32_t x = 0; x < w; ++x) {
    // With 2560 texels over 1920 columns the ratio is 1.333, so the centre of column 0, at 0.5,
    // lies at texel position 0.667. Columns in the bars get taps too, but the row passes below
    // read only those inside the image.
    auto t = texel_pair((static_cast<float>(x) + 0.5f) - g.offset_x, ratio_x, capture_width);
    c->column_taps_[x] = {std::uint32_t(t.first), std::uint32_t(t.second), t.weight};
  }
  c->row_taps_.resize(h);
  for (std::uint32_t y = 0; y < h; ++y) {
    auto t = texel_pair((static_cast<float>(y) + 0.5f) - g.offset_y, ratio_y, capture_height);
    c->row_taps_[y] = {std::uint32_t(t.first), std::uint32_t(t.second), t.weight};
  }

  auto y0 = static_cast<std::uint32_t>(g.offset_y);
  auto sw = static_cast<std::uint32_t>(g.scaled_width), sh = static_cast<std::uint32_t>(g.scaled_height);
  // HDR keeps the taps instead of a scaler, because its rows are decoded to linear light as they
  // are sampled.
  if (!c->hdr_ && !c->identity_ && sw > 0 && sh > 0) {
    c->scaler_ = std::make_unique<detail::Scaler>(capture_width, capture_height, sw, sh, *c->kernels_->scale);
    // One scratch per band, not per thread: bands run at the same time and each indexes the
    // scratch by its own number.
    c->scratch_.assign(c->pool_bands(), c->scaler_->scratch());
  }
  auto x0 = static_cast<std::uint32_t>(g.offset_x);
  // Chroma pairs of the desktop land on chroma pairs of the output: every size and offset even.
  bool even = capture_width % 2 == 0 && capture_height % 2 == 0 && sw % 2 == 0 && sh % 2 == 0 && x0 % 2 == 0 &&
              y0 % 2 == 0;
  // When the image grows both ways, it is cheaper to convert it to NV12 at its own size and
  // enlarge the planes than to convert the enlarged pixels. `scaler_` being set already implies
  // SDR and no identity.
  if (c->scaler_ && options.enlarge_planes && even && sw > capture_width && sh > capture_height) {
    const auto& scale = *c->kernels_->scale;
    c->luma_scaler_ = std::make_unique<detail::PlaneScaler>(capture_width, capture_height, sw, sh, 1, scale);
    c->chroma_scaler_ = std::make_unique<detail::PlaneScaler>(capture_width / 2, capture_height / 2, sw / 2, sh / 2, 2,
                                                              scale);
    c->luma_scratch_.assign(c->pool_bands(), c->luma_scaler_->scratch());
    c->chroma_scratch_.assign(c->pool_bands(), c->chroma_scaler_->scratch());
    // Both small planes can share this stride: a chroma row has half as many samples as a luma
    // row, but two bytes in each.
    c->small_stride_ = std::size_t(capture_width) + 32;
    c->small_luma_.assign(c->small_stride_ * capture_height, 0);
    c->small_chroma_.assign(c->small_stride_ * (capture_height / 2), 0);
  }
  // Rows in the bars keep an empty band, so no image change touches them; they are made when a
  // slot is composed whole.
  c->source_rows_.assign(h, platform::RowBand{});
  for (std::uint32_t y = y0; y < std::min(h, y0 + sh); ++y) {
    if (c->identity_) {
      c->source_rows_[y] = {y, y + 1};
    } else if (c->luma_scaler_) {
      // The row's luma rows, and the luma rows under its pair's chroma row.
      auto luma = c->luma_scaler_->source_rows(y - y0);
      auto chroma = c->chroma_scaler_->source_rows((y - y0) / 2);
      // Chroma row c stands for luma rows 2c and 2c + 1. Luma rows 7 to 10 (end excluded) and
      // chroma rows 3 to 6 therefore give image rows 6 to 12.
      c->source_rows_[y] = {std::min(luma.first, chroma.first * 2), std::max(luma.end, chroma.end * 2)};
    } else if (c->scaler_) {
      c->source_rows_[y] = c->scaler_->source_rows(y - y0);
    } else {
      // The row blends two image rows; the end is excluded, hence the + 1.
      c->source_rows_[y] = {c->row_taps_[y].first, std::max(c->row_taps_[y].first, c->row_taps_[y].second) + 1};
    }
  }

  c->rows_.resize(h);
  // At least one picture and at most two. Each slot has its own planes and its own record of what
  // it lacks.
  c->slots_.resize(std::clamp(options.pictures, 1u, 2u));
  for (auto& slot : c->slots_) {
    slot.output.ten_bit = c->hdr_;
    slot.output.width = w;
    slot.output.height = h;
    // Ten-bit samples take two bytes, and a chroma texel holds two samples, so the texel sizes are
    // 1 and 2 bytes for NV12, 2 and 4 for P010.
    slot.output.luma = ImageBuffer(w, h, c->hdr_ ? 2 : 1);
    slot.output.chroma = ImageBuffer(w / 2, h / 2, c->hdr_ ? 4 : 2);
  }

  auto nv12 = std::make_unique<detail::Nv12Constants>(detail::nv12_constants(c->csc_));
  const auto& csc = c->csc_;
  if (c->hdr_) {
    auto p010 = std::make_unique<detail::P010Constants>();
    p010->base = *nv12;
    const std::array<float, 4>* rows[3] = {&csc.m2020_r, &csc.m2020_g, &csc.m2020_b};
    // Each matrix row has four floats, of which the first three are copied.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) p010->m2020[i][j] = (*rows[i])[j];
    p010->nits_scale = 80.0f / 10000.0f;
    c->p010_ = std::move(p010);
    // The planes are needed with identity too: pairs under the pointer are converted from them.
    for (auto& plane : c->planes_) plane.assign(std::size_t(w) * h, 0.0f);
    if (c->identity_) {
      // The sampler returns the texel itself, so its curve can be looked up.
      c->linear_table_.resize(256);
      // The same product as in hdr_row's sampled path, computed once for the 256 codes an 8-bit
      // channel can have.
      for (std::uint32_t v = 0; v < 256; ++v) c->linear_table_[v] = srgb_decode(unorm8(v)) * c->white_;
      std::copy(c->linear_table_.begin(), c->linear_table_.end(), c->p010_->linear8);
      detail::prepare_pq_poly(*c->p010_);
      c->direct_ = true;
      // One flag per canvas row: nonzero means that the planes already hold the row, zero that it
      // must be read from the image.
      c->planar_.assign(h, 0);
    }
  } else {
    c->canvas_ = ImageBuffer(w, h, 4);
  }
  if (c->luma_scaler_) {
    // Black converts to one code whatever its place: its dither is none.
    std::uint8_t pixels[8] = {0, 0, 0, 255, 0, 0, 0, 255}, luma[2][2];
    // Two black rows of two pixels go through the ordinary conversion, so the bars get the same
    // codes as black in the picture. The chroma pair lands in `black_[1]` and `black_[2]`, the
    // luma in `black_[0]`.
    detail::nv12_pair_scalar(pixels, pixels, 0, 2, 0, luma[0], luma[1], c->black_ + 1, *nv12);
    c->black_[0] = luma[0][0];
  }
  // Moved last, because the P010 copy and the black codes above still read through the local
  // pointer.
  c->nv12_ = std::move(nv12);
  return c;
}

// Makes one BGRA canvas row: black bars at the sides, or all across when the row lies above or
// below the image, and the scaled image between them.
void Compositor::sdr_row(const ImageView& image, unsigned band, std::uint32_t y) {
  const auto& g = geometry_;
  auto* out = reinterpret_cast<std::uint8_t*>(canvas_.row(y));
  // Points the conversion at the canvas row; with identity desktop_rows points it at the image
  // instead.
  rows_[y] = out;
  auto x0 = static_cast<std::uint32_t>(g.offset_x), x1 = x0 + static_cast<std::uint32_t>(g.scaled_width);
  auto y0 = static_cast<std::uint32_t>(g.offset_y), y1 = y0 + static_cast<std::uint32_t>(g.scaled_height);
  auto black = [&](std::uint32_t from, std::uint32_t to) {
    for (std::uint32_t x = from; x < to; ++x) {
      out[x * 4] = out[x * 4 + 1] = out[x * 4 + 2] = 0;
      out[x * 4 + 3] = 255;
    }
  };
  if (y < y0 || y >= y1) {
    black(0, g.width);
    return;
  }
  black(0, x0);
  black(x1, g.width);
  if (scaler_) {
    // The scaler counts rows from the top of the image, not of the canvas, and writes from the
    // first column after the left bar.
    scaler_->row(image, y - y0, out + std::size_t(x0) * 4, scratch_[band]);
    return;
  }
  const auto& ty = row_taps_[y];
  const std::byte* top = image.row(ty.first);
  const std::byte* bottom = image.row(ty.second);
  for (std::uint32_t x = x0; x < x1; ++x) {
    const auto& tx = column_taps_[x];
    float a[3], b[3], c[3], d[3], sample[3];
    read_texel(top, tx.first, a);
    read_texel(bottom, tx.first, b);
    read_texel(top, tx.second, c);
    read_texel(bottom, tx.second, d);
    for (int i = 0; i < 3; ++i) sample[i] = lerp(lerp(a[i], b[i], ty.weight), lerp(c[i], d[i], ty.weight), tx.weight);
    // Samples come red first, while the canvas stores blue first, so the order is reversed.
    out[x * 4] = quantise8(sample[2]);
    out[x * 4 + 1] = quantise8(sample[1]);
    out[x * 4 + 2] = quantise8(sample[0]);
    out[x * 4 + 3] = 255;
  }
}

// Makes one row of the three float planes, in linear light scaled by `white_`. Each plane row
// starts at y times the canvas width, so different rows can be made at the same time.
void Compositor::hdr_row(const ImageView& image, std::uint32_t y) {
  const auto& g = geometry_;
  std::size_t base = std::size_t(y) * g.width;
  float* out[3] = {planes_[0].data() + base, planes_[1].data() + base, planes_[2].data() + base};
  if (identity_) {
    const auto* row = reinterpret_cast<const std::uint8_t*>(image.row(y));
    const float* table = linear_table_.data();
    for (std::uint32_t x = 0; x < g.width; ++x) {
      const auto* p = row + x * 4;
      // The image stores blue, green, red, and the planes are ordered red, green, blue.
      out[0][x] = table[p[2]];
      out[1][x] = table[p[1]];
      out[2][x] = table[p[0]];
    }
    return;
  }
  auto x0 = static_cast<std::uint32_t>(g.offset_x), x1 = x0 + static_cast<std::uint32_t>(g.scaled_width);
  auto y0 = static_cast<std::uint32_t>(g.offset_y), y1 = y0 + static_cast<std::uint32_t>(g.scaled_height);
  // Clears the full row first, which leaves the bars black and removes what an earlier frame wrote
  // there.
  for (auto* plane : out) std::fill(plane, plane + g.width, 0.0f);
  if (y < y0 || y >= y1) return;
  const auto& ty = row_taps_[y];
  const std::byte* top = image.row(ty.first);
  const std::byte* bottom = image.row(ty.second);
  for (std::uint32_t x = x0; x < x1; ++x) {
    const auto& tx = column_taps_[x];
    float a[3], b[3], c[3], d[3];
    read_texel(top, tx.first, a);
    read_texel(bottom, tx.first, b);
    read_texel(top, tx.second, c);
    read_texel(bottom, tx.second, d);
    for (int i = 0; i < 3; ++i) {
      // The blend is done on encoded values and the curve applied afterwards: halfway between
      // codes of 0 and 1 is 0.5, which decodes to about 0.214, not to 0.5.
      float sample = lerp(lerp(a[i], b[i], ty.weight), lerp(c[i], d[i], ty.weight), tx.weight);
      out[i][x] = srgb_decode(sample) * white_;
    }
  }
}

// Prepares the canvas rows that convert_rows will read. It must run on a pair before its
// conversion in the same frame, since `rows_` may still point into an earlier image.
void Compositor::desktop_rows(const ImageView& image, unsigned band, std::uint32_t first, std::uint32_t end) {
  for (std::uint32_t y = first; y < end; ++y) {
    if (direct_) {
      rows_[y] = reinterpret_cast<const std::uint8_t*>(image.row(y));
      // Resets the flag left by an earlier frame; otherwise convert_rows would take old plane
      // contents for this row.
      planar_[y] = 0;
    } else if (hdr_)
      hdr_row(image, y);
    else if (identity_)
      rows_[y] = reinterpret_cast<const std::uint8_t*>(image.row(y));  // the canvas is the image itself
    else
      sdr_row(image, band, y);
  }
}

// Converts pairs of canvas rows, because one chroma row covers two luma rows: pair 10 reads rows
// 20 and 21 and writes chroma row 10.
void Compositor::convert_rows(const ImageView& image, VideoFrame& output, std::uint32_t first_pair,
                              std::uint32_t end_pair) {
  const auto& g = geometry_;
  for (std::uint32_t j = first_pair; j < end_pair; ++j) {
    std::uint32_t y = j * 2;
    // The direct path needs both rows to be plain image rows. If one of them is in the planes, the
    // pair kernel must read both from there.
    if (direct_ && !planar_[y] && !planar_[y + 1]) {
      kernels_->p010_bgra_pair(rows_[y], rows_[y + 1], g.width, j, reinterpret_cast<std::uint16_t*>(output.luma.row(y)),
                               reinterpret_cast<std::uint16_t*>(output.luma.row(y + 1)),
                               reinterpret_cast<std::uint16_t*>(output.chroma.row(j)), *p010_);
    } else if (hdr_) {
      // A pair half under the pointer: its other row through the planes too.
      if (direct_ && !planar_[y]) hdr_row(image, y);
      if (direct_ && !planar_[y + 1]) hdr_row(image, y + 1);
      std::size_t a = std::size_t(y) * g.width, b = a + g.width;
      const float* row0[3] = {planes_[0].data() + a, planes_[1].data() + a, planes_[2].data() + a};
      const float* row1[3] = {planes_[0].data() + b, planes_[1].data() + b, planes_[2].data() + b};
      kernels_->p010_pair(row0, row1, g.width, j, reinterpret_cast<std::uint16_t*>(output.luma.row(y)),
                          reinterpret_cast<std::uint16_t*>(output.luma.row(y + 1)),
                          reinterpret_cast<std::uint16_t*>(output.chroma.row(j)), *p010_);
    } else {
      kernels_->nv12_pair(rows_[y], rows_[y + 1], g.width, j, reinterpret_cast<std::uint8_t*>(output.luma.row(y)),
                          reinterpret_cast<std::uint8_t*>(output.luma.row(y + 1)),
                          reinterpret_cast<std::uint8_t*>(output.chroma.row(j)), *nv12_);
    }
  }
}

// Collects in `pairs_` what the slot's picture must remake: the changed image rows, the rows where
// this slot last showed the pointer, and those where the pointer is now.
void Compositor::changed_pairs(const platform::ChangedRows& changed, platform::RowBand last_pointer,
                               const PointerState& pointer) {
  const auto& g = geometry_;
  pairs_.clear();
  // Rounds outwards so that a pair touched by one row is remade whole: rows 5 to 8 (end excluded)
  // become pairs 2 to 4.
  auto add_rows = [&](std::uint32_t first, std::uint32_t end) { pairs_.add(first / 2, (end + 1) / 2); };
  if (identity_) {
    for (const auto& band : changed.bands()) add_rows(band.first, std::min(band.end, g.height));
  } else {
    // A scaled canvas row changed when any image row it is made from did.
    auto touched = [&](std::uint32_t y) {
      // Both ranges exclude their end, so bands that merely meet do not overlap, and the empty
      // band of a bar row matches nothing.
      const auto& rows = source_rows_[y];
      for (const auto& band : changed.bands())
        if (band.first < rows.end && rows.first < band.end) return true;
      return false;
    };
    // Neighbouring touched rows are gathered into one run before they are added.
    for (std::uint32_t y = 0; y < g.height;) {
      if (!touched(y)) {
        ++y;
        continue;
      }
      std::uint32_t end = y + 1;
      while (end < g.height && touched(end)) ++end;
      add_rows(y, end);
      y = end;
    }
  }
  // Removes the old pointer from the picture. The rows are the slot's own, because the other slot
  // may have been composed with the pointer elsewhere.
  add_rows(last_pointer.first, last_pointer.end);
  auto now = pointer_rows(pointer);
  add_rows(now.first, now.end);
  // An odd last row has no pair: a height of 1081 gives 540 pairs.
  std::uint32_t pairs = g.height / 2;
  if (!pairs_.empty() && pairs_.bands().back().end > pairs) {
    // A pointer past the last pair, or an odd last row: nothing there is converted.
    platform::ChangedRows clipped;
    for (const auto& band : pairs_.bands()) clipped.add(band.first, std::min(band.end, pairs));
    pairs_ = std::move(clipped);
  }
}

// One thread gets a single band; otherwise there are four per thread, so 8 threads share 32. The
// scratch arrays are sized with this count and indexed by band, so build and over_pairs must use
// the same number.
unsigned Compositor::pool_bands() const { return pool_->threads() == 1 ? 1 : pool_->threads() * 4; }

// Splits the listed pairs evenly among the pool's bands, however unevenly the list itself is cut.
// `pass` may run several times for one band, once for each listed range its share reaches.
template <class Pass>
void Compositor::over_pairs(std::span<const platform::RowBand> bands, Pass pass) {
  std::uint32_t total = 0;
  for (const auto& band : bands) total += band.end - band.first;
  if (total == 0) return;
  unsigned count = pool_bands();
  // Rounded up so that no pair is left over. Ten pairs in four bands make shares of 3, 3, 3 and 1;
  // the clamp to `total` makes late shares short or empty.
  std::uint32_t per_band = (total + count - 1) / count;
  // Worker `band` takes pairs [band * per_band, (band + 1) * per_band) of the bands laid end to end.
  pool_->run(count, [&](unsigned band) {
    std::uint32_t from = std::min(total, band * per_band), to = std::min(total, (band + 1) * per_band);
    std::uint32_t start = 0;
    for (const auto& b : bands) {
      std::uint32_t length = b.end - b.first;
      // With ranges 10 to 14 and 20 to 26 and a share of 3 to 6, the first range yields pairs 13
      // to 14 and the second, which starts at 4, yields 20 to 22.
      std::uint32_t lo = std::max(from, start), hi = std::min(to, start + length);
      if (lo < hi) pass(band, b.first + (lo - start), b.first + (hi - start));
      start += length;
    }
  });
}

// Brings one slot's picture up to date and remakes only what it lacks. A null `changed` means that
// any row may differ. `slot` must be below the number of slots, as it is used as an index without
// a check. `image` must stay readable until the return, since rows may be read straight from it.
void Compositor::compose_frame(const ImageView& image, const PointerState& pointer,
                               const platform::ChangedRows* changed, std::size_t slot) {
  const auto& g = geometry_;
  std::uint32_t pairs = g.height / 2;
  // Every slot lacks the rows changed now; the others make them when their turn comes.
  for (auto& s : slots_) {
    // With two slots, a change seen while slot 0 is composed also waits in slot 1's `pending`. A
    // slot already marked whole needs no list.
    if (changed == nullptr)
      s.whole = true;
    else if (!s.whole)
      s.pending.add(*changed);
  }
  auto& target = slots_[slot];
  if (!target.whole) {
    changed_pairs(target.pending, target.last_pointer, pointer);
  } else {
    pairs_.clear();
    pairs_.add(0, pairs);
  }
  // The scratches outlive the frame, while the image behind them may be a new one.
  for (auto& s : scratch_) detail::Scaler::forget(s);
  if (luma_scaler_) {
    // The order matters: the small planes are converted first, then enlarged into the output, and
    // the pointer goes on top of the finished planes.
    convert_small(image, pairs_.bands());
    over_pairs(pairs_.bands(), [&](unsigned band, std::uint32_t first, std::uint32_t end) {
      enlarge_pairs(target.output, band, first, end);
    });
    if (pointer.visible && !pointer.layers.empty()) {
      draw_pointer_planes(image, pointer, target.output);
      ++cursor_draws_;
    }
    target.last_pointer = pointer.layers.empty() ? platform::RowBand{} : pointer_rows(pointer);
    target.whole = false;
    target.pending.clear();
    return;
  }
  // The pairs the pointer is drawn on wait for it; the others are made and converted a few pairs at
  // a time, the canvas rows still in the cache when the conversion reads them.
  bool draws = pointer.visible && !pointer.layers.empty();
  platform::RowBand under = draws ? pointer_rows(pointer) : platform::RowBand{};
  // Rounded outwards to pairs and cut at the last one. Without a pointer to draw the range is
  // empty, and every band goes to `fused_`.
  std::uint32_t under_first = under.first / 2, under_end = std::min(pairs, (under.end + 1) / 2);
  fused_.clear();
  drawn_.clear();
  auto keep = [](std::vector<platform::RowBand>& to, std::uint32_t first, std::uint32_t end) {
    if (first < end) to.push_back({first, end});
  };
  // Cuts each band around the pointer: pairs 0 to 540 with the pointer on 100 to 116 give 0 to 100
  // and 116 to 540 in `fused_`, and 100 to 116 in `drawn_`.
  for (const auto& band : pairs_.bands()) {
    if (under_first >= under_end) {
      keep(fused_, band.first, band.end);
      continue;
    }
    keep(fused_, band.first, std::min(band.end, under_first));
    keep(drawn_, std::max(band.first, under_first), std::min(band.end, under_end));
    keep(fused_, std::max(band.first, under_end), band.end);
  }
  constexpr std::uint32_t chunk = 8;  // pairs: 16 canvas rows of 1080p take 120 KiB
  over_pairs(fused_, [&](unsigned band, std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t from = first; from < end; from += chunk) {
      std::uint32_t to = std::min(end, from + chunk);
      desktop_rows(image, band, from * 2, to * 2);
      convert_rows(image, target.output, from, to);
    }
  });
  if (draws) {
    // The pointer needs its background complete, so its pairs take three separate steps: make the
    // rows, draw, convert.
    over_pairs(drawn_, [&](unsigned band, std::uint32_t first, std::uint32_t end) {
      desktop_rows(image, band, first * 2, end * 2);
    });
    draw_pointer(image, pointer);
    ++cursor_draws_;
    over_pairs(drawn_, [&](unsigned, std::uint32_t first, std::uint32_t end) {
      convert_rows(image, target.output, first, end);
    });
  }
  // Recorded for the slot's next turn, when changed_pairs has these rows remade. From here the
  // slot lacks nothing.
  target.last_pointer = pointer.layers.empty() ? platform::RowBand{} : pointer_rows(pointer);
  target.whole = false;
  target.pending.clear();
}

// Converts to NV12, at the image's own size, the image rows the given canvas pairs are made from.
// Other rows of the small planes may be out of date, but enlarge_pairs does not read them for
// these pairs.
void Compositor::convert_small(const ImageView& image, std::span<const platform::RowBand> bands) {
  auto y0 = static_cast<std::uint32_t>(geometry_.offset_y);
  auto y1 = y0 + static_cast<std::uint32_t>(geometry_.scaled_height);
  small_pairs_.clear();
  for (const auto& band : bands) {
    // Source rows grow with canvas rows: the band's first and last rows within the image bound them.
    std::uint32_t first = std::max(band.first * 2, y0), last = std::min(band.end * 2, y1);
    // A band wholly within the bars needs no image rows.
    if (first >= last) continue;
    // `source_rows_` already covers luma and chroma, so rounding outwards is enough: image rows 7
    // to 13 become pairs 3 to 7.
    small_pairs_.add(source_rows_[first].first / 2, (source_rows_[last - 1].end + 1) / 2);
  }
  // The small planes are about to change, so rows kept from them must not serve again.
  for (auto& s : luma_scratch_) detail::PlaneScaler::forget(s);
  for (auto& s : chroma_scratch_) detail::PlaneScaler::forget(s);
  over_pairs(small_pairs_.bands(), [&](unsigned, std::uint32_t first, std::uint32_t end) {
    for (std::uint32_t j = first; j < end; ++j) {
      std::uint8_t* luma = small_luma_.data() + std::size_t(2 * j) * small_stride_;
      // The width and the pair number are those of the image here, not of the canvas.
      kernels_->nv12_pair(reinterpret_cast<const std::uint8_t*>(image.row(2 * j)),
                          reinterpret_cast<const std::uint8_t*>(image.row(2 * j + 1)), source_width_, j, luma,
                          luma + small_stride_, small_chroma_.data() + std::size_t(j) * small_stride_, *nv12_);
    }
  });
}

// Writes the finished planes directly, bars included, without a BGRA canvas between. It reads the
// small planes, so convert_small must have finished for these pairs.
void Compositor::enlarge_pairs(VideoFrame& output, unsigned band, std::uint32_t first, std::uint32_t end) {
  const auto& g = geometry_;
  auto x0 = static_cast<std::uint32_t>(g.offset_x), x1 = x0 + static_cast<std::uint32_t>(g.scaled_width);
  auto y0 = static_cast<std::uint32_t>(g.offset_y), y1 = y0 + static_cast<std::uint32_t>(g.scaled_height);
  auto bars = [&](std::uint8_t* row, std::uint32_t from, std::uint32_t to, bool chroma) {
    // In a chroma row x counts bytes, and its lowest bit picks the first or second sample of the
    // pair.
    for (std::uint32_t x = from; x < to; ++x) row[x] = chroma ? black_[1 + (x & 1)] : black_[0];
  };
  for (std::uint32_t j = first; j < end; ++j) {
    for (std::uint32_t y = 2 * j; y < 2 * j + 2; ++y) {
      auto* luma = reinterpret_cast<std::uint8_t*>(output.luma.row(y));
      if (y < y0 || y >= y1) {
        bars(luma, 0, g.width, false);
        continue;
      }
      bars(luma, 0, x0, false);
      bars(luma, x1, g.width, false);
      luma_scaler_->row(small_luma_.data(), small_stride_, y - y0, luma + x0, luma_scratch_[band]);
    }
    // Chroma pair x of the row holds bytes 2x, 2x + 1: the canvas's columns are its bytes.
    auto* uv = reinterpret_cast<std::uint8_t*>(output.chroma.row(j));
    // Testing the pair's first row is enough: the image's offset and height are even on this path,
    // so a pair is never half bar.
    if (2 * j < y0 || 2 * j >= y1) {
      bars(uv, 0, g.width, true);
      continue;
    }
    bars(uv, 0, x0, true);
    bars(uv, x1, g.width, true);
    // The chroma row is counted from the top of the image: with an offset of 140 rows, pair 70
    // reads from chroma row 0. An even `x0` makes the write start on the first byte of a pair.
    chroma_scaler_->row(small_chroma_.data(), small_stride_, j - y0 / 2, uv + x0, chroma_scratch_[band]);
  }
}

core::Expected<std::unique_ptr<Compositor>, CaptureError> build_compositor(
    CapturePixelFormat capture_format, std::uint32_t capture_width, std::uint32_t capture_height,
    std::uint32_t request_width, std::uint32_t request_height, const StreamColour& colour, CompositorOptions options) {
  return Compositor::build(capture_format, capture_width, capture_height, request_width, request_height, colour,
                           options.dither_amplitude, options);
}

}  // namespace larkspool::stream_capture
