// An 8-bit B, G, R, A picture scaled to another size (see scale_kernels.h for the arithmetic): the
// taps worked out once for the two sizes, then any output row made on its own.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/capture/capture.h"
#include "stream-capture/detail/scale_kernels.h"
#include "stream-capture/image_buffer.h"

namespace larkspool::stream_capture::detail {

class BandPool;

class Scaler {
 public:
  Scaler(std::uint32_t input_width, std::uint32_t input_height, std::uint32_t output_width, std::uint32_t output_height,
         const ScaleKernels& kernels);

  // What one thread needs for a row: its wide row and its source rows; enlarging rows, the last two
  // source rows scaled across (by source row) and a padded copy of a source row.
  struct Scratch {
    std::vector<std::uint16_t> wide;
    std::vector<const std::uint8_t*> rows;
    std::vector<std::uint16_t> across[2];
    std::uint32_t across_row[2] = {~0u, ~0u};
    std::vector<std::uint8_t> line;
  };
  Scratch scratch() const;
  // Before rows of a new image: the rows scaled across are of the last.
  static void forget(Scratch& scratch) { scratch.across_row[0] = scratch.across_row[1] = ~0u; }

  std::uint32_t output_width() const { return columns_.outputs; }
  std::uint32_t output_height() const { return rows_.outputs; }
  // Both axes halved: each output is the box of the four source pixels under it.
  bool halves() const { return halves_; }
  // Output row y (output_width pixels) from the image.
  void row(const ImageView& image, std::uint32_t y, std::uint8_t* out, Scratch& scratch) const;
  // The image rows output row y reads.
  platform::RowBand source_rows(std::uint32_t y) const;
  // Every output row into `out`, in bands over the pool, `scratch` one for each band.
  void picture(const ImageView& image, ImageBuffer& out, BandPool& pool, std::vector<Scratch>& scratch) const;

 private:
  AxisTaps rows_;
  HorizontalTaps columns_;
  const std::uint16_t* across(const ImageView& image, std::uint32_t source_row, std::uint32_t keep,
                              Scratch& scratch) const;

  std::uint32_t input_width_ = 0;
  bool halves_ = false;
  bool columns_first_ = false;  // rows are enlarged
  std::uint32_t direct_ = 0;    // the outputs (in sixteens) whose reads stay within the source row
  const ScaleKernels* kernels_;
};

}  // namespace larkspool::stream_capture::detail
