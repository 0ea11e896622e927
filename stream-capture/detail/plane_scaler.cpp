// The plane scaler's rows: each source row enlarged across once, for the output rows it reaches.
#include "stream-capture/detail/plane_scaler.h"

#include <algorithm>

namespace larkspool::stream_capture::detail {

// Enlarges a plane in two passes: a source row is widened across into 16-bit values held in the
// caller's Scratch, then up to two such rows are blended into bytes. The weight totals are crossed
// over because across comes first here, dropping 7 bits, and the blend drops 8.
PlaneScaler::PlaneScaler(std::uint32_t input_width, std::uint32_t input_height, std::uint32_t output_width,
                         std::uint32_t output_height, std::uint32_t channels, const ScaleKernels& kernels)
    : rows_(axis_taps(input_height, output_height, horizontal_total)),
      columns_(plane_taps(axis_taps(input_width, output_width, vertical_total), channels)),
      kernels_(&kernels) {}

PlaneScaler::Scratch PlaneScaler::scratch() const {
  Scratch s;
  for (auto& row : s.across) row.assign(columns_.outputs, 0);
  return s;
}

const std::uint16_t* PlaneScaler::across(const std::uint8_t* plane, std::size_t stride, std::uint32_t source_row,
                                         std::uint32_t keep, Scratch& scratch) const {
  // Only the row number is compared, so forget() must run before another picture's rows.
  for (int i = 0; i < 2; ++i)
    if (scratch.across_row[i] == source_row) return scratch.across[i].data();
  // After rows 4 and 5, a request for 6 keeping 5 overwrites 4.
  int slot = scratch.across_row[0] == keep ? 1 : 0;
  kernels_->plane_wide(plane + source_row * stride, columns_, scratch.across[slot].data());
  scratch.across_row[slot] = source_row;
  return scratch.across[slot].data();
}

void PlaneScaler::row(const std::uint8_t* plane, std::size_t stride, std::uint32_t y, std::uint8_t* out,
                      Scratch& scratch) const {
  std::uint32_t first = rows_.first[y];
  const std::uint16_t* weights = &rows_.weight[std::size_t(y) * rows_.taps];
  // Drops a second tap that would lie past the plane's last row.
  std::uint32_t taps = std::min(rows_.taps, rows_.inputs - first);
  const std::uint16_t* wide[2];
  // Keeping the other tap's row stops the second call overwriting what wide[0] points at.
  for (std::uint32_t t = 0; t < taps; ++t)
    wide[t] = across(plane, stride, first + t, t == 0 ? first + 1 : first, scratch);
  kernels_->rows_narrow(wide, weights, taps, columns_.outputs, out);
}

platform::RowBand PlaneScaler::source_rows(std::uint32_t y) const {
  std::uint32_t first = rows_.first[y], end = first;
  // A trailing zero weight does not extend the band, whose end is exclusive.
  for (std::uint32_t t = 0; t < rows_.taps; ++t)
    if (rows_.weight[std::size_t(y) * rows_.taps + t] != 0) end = first + t + 1;
  return {first, end};
}

}  // namespace larkspool::stream_capture::detail
