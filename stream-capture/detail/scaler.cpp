// The scaler's rows.
#include "stream-capture/detail/scaler.h"

#include <algorithm>
#include <cstring>

#include "stream-capture/detail/band_pool.h"

namespace larkspool::stream_capture::detail {

namespace {
constexpr std::uint32_t stretch = 128;  // outputs a step when shrinking rows
}  // namespace

Scaler::Scaler(std::uint32_t input_width, std::uint32_t input_height, std::uint32_t output_width,
               std::uint32_t output_height, const ScaleKernels& kernels)
    : rows_(axis_taps(input_height, output_height, input_height < output_height ? horizontal_total : vertical_total)),
      columns_(horizontal_taps(
          axis_taps(input_width, output_width, input_height < output_height ? vertical_total : horizontal_total))),
      input_width_(input_width),
      halves_(input_width == 2 * output_width && input_height == 2 * output_height),
      columns_first_(input_height < output_height),
      kernels_(&kernels) {
  // Sixteen outputs read from their first group's first pixel up to 16 pixels on, and each output
  // its pairs' pixels: blocks that stay within the row read the image itself.
  const auto& first = columns_.first;
  for (std::uint32_t i = 0; i + 16 <= columns_.outputs; i += 16) {
    if (first[i + 12] + HorizontalTaps::window_pixels > input_width || first[i + 15] + 2 * columns_.pairs > input_width)
      break;
    direct_ = i + 16;
  }
}

Scaler::Scratch Scaler::scratch() const {
  Scratch s;
  if (columns_first_) {
    for (auto& row : s.across) row.assign(std::size_t(columns_.outputs) * 4, 0);
    s.line.assign((std::size_t(input_width_) + columns_.pad()) * 4, 0);
    s.rows.resize(rows_.taps);
  } else if (!halves_) {
    // The horizontal pass's pixel pairs may reach `pad` pixels past the row (at weight 0).
    s.wide.assign((std::size_t(input_width_) + columns_.pad()) * 4, 0);
    s.rows.resize(rows_.taps);
  }
  return s;
}

const std::uint16_t* Scaler::across(const ImageView& image, std::uint32_t source_row, std::uint32_t keep,
                                    Scratch& scratch) const {
  for (int i = 0; i < 2; ++i)
    if (scratch.across_row[i] == source_row) return scratch.across[i].data();
  // The other slot, unless it holds the row this output row also reads.
  int slot = scratch.across_row[0] == keep ? 1 : 0;
  const auto* pixels = reinterpret_cast<const std::uint8_t*>(image.row(source_row));
  std::uint16_t* wide = scratch.across[slot].data();
  kernels_->columns_wide(pixels, columns_, 0, direct_, wide);
  if (direct_ < columns_.outputs) {
    // The last outputs from a copy of the row's end with room after it: the kernels read whole
    // groups of pixels past the last.
    std::size_t from = std::size_t(columns_.first[direct_]) * 4;
    std::memcpy(scratch.line.data() + from, pixels + from, std::size_t(input_width_) * 4 - from);
    kernels_->columns_wide(scratch.line.data(), columns_, direct_, columns_.outputs, wide);
  }
  scratch.across_row[slot] = source_row;
  return scratch.across[slot].data();
}

void Scaler::row(const ImageView& image, std::uint32_t y, std::uint8_t* out, Scratch& scratch) const {
  auto pixels = [&](std::uint32_t r) { return reinterpret_cast<const std::uint8_t*>(image.row(r)); };
  if (halves_) {
    kernels_->box2(pixels(2 * y), pixels(2 * y + 1), columns_.outputs, out);
    return;
  }
  std::uint32_t first = rows_.first[y];
  const std::uint16_t* weights = &rows_.weight[std::size_t(y) * rows_.taps];
  // Taps of weight 0 past the image's last row are left out.
  std::uint32_t taps = std::min(rows_.taps, rows_.inputs - first);
  if (columns_first_) {
    const std::uint16_t* wide[2];
    for (std::uint32_t t = 0; t < taps; ++t) wide[t] = across(image, first + t, t == 0 ? first + 1 : first, scratch);
    kernels_->rows_narrow(wide, weights, taps, columns_.outputs * 4, out);
    return;
  }
  // A stretch of outputs at a time, each after the source columns it reads: the wide values are
  // read back while still in the first-level cache, and the row's reads and stores interleave.
  const std::uint32_t bytes = input_width_ * 4, outputs = columns_.outputs;
  std::uint32_t done = 0;
  for (std::uint32_t from = 0; from < outputs; from += stretch) {
    std::uint32_t to = std::min(outputs, from + stretch);
    std::uint32_t end = bytes;
    if (to < outputs) end = std::min(bytes, ((columns_.first[to - 1] + 2 * columns_.pairs) * 4 + 63) & ~63u);
    if (end > done) {
      for (std::uint32_t t = 0; t < taps; ++t) scratch.rows[t] = pixels(first + t) + done;
      kernels_->vertical(scratch.rows.data(), weights, taps, end - done, scratch.wide.data() + done);
      done = end;
    }
    kernels_->horizontal(scratch.wide.data(), columns_, from, to, out);
  }
}

platform::RowBand Scaler::source_rows(std::uint32_t y) const {
  if (halves_) return {2 * y, 2 * y + 2};
  std::uint32_t first = rows_.first[y], end = first;
  for (std::uint32_t t = 0; t < rows_.taps; ++t)
    if (rows_.weight[std::size_t(y) * rows_.taps + t] != 0) end = first + t + 1;
  return {first, end};
}

void Scaler::picture(const ImageView& image, ImageBuffer& out, BandPool& pool, std::vector<Scratch>& scratch) const {
  auto bands = static_cast<unsigned>(scratch.size());
  std::uint32_t height = rows_.outputs, per_band = (height + bands - 1) / bands;
  for (auto& s : scratch) forget(s);
  pool.run(bands, [&](unsigned band) {
    std::uint32_t from = std::min(height, band * per_band), to = std::min(height, from + per_band);
    for (std::uint32_t y = from; y < to; ++y) row(image, y, reinterpret_cast<std::uint8_t*>(out.row(y)), scratch[band]);
  });
}

}  // namespace larkspool::stream_capture::detail
