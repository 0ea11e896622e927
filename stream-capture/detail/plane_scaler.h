// One plane of NV12 (luma, or the interleaved chroma pairs) enlarged bilinearly to a larger size:
// the taps worked out once for the two sizes, then any output row made on its own. An 8-bit
// desktop enlarged for the stream is converted at its own size and its planes enlarged: a third of
// the bytes of enlarging the B, G, R, A picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/capture/capture.h"
#include "stream-capture/detail/scale_kernels.h"

namespace larkspool::stream_capture::detail {

class PlaneScaler {
 public:
  // Both output sizes above the input's; `channels` bytes a sample.
  PlaneScaler(std::uint32_t input_width, std::uint32_t input_height, std::uint32_t output_width,
              std::uint32_t output_height, std::uint32_t channels, const ScaleKernels& kernels);

  // One thread's last two source rows enlarged across (by source row).
  struct Scratch {
    std::vector<std::uint16_t> across[2];
    std::uint32_t across_row[2] = {~0u, ~0u};
  };
  Scratch scratch() const;
  // Before rows of a new picture: the rows enlarged across are of the last.
  static void forget(Scratch& scratch) { scratch.across_row[0] = scratch.across_row[1] = ~0u; }

  // Output row y from the plane (rows `stride` bytes apart, each readable 16 bytes past its end).
  void row(const std::uint8_t* plane, std::size_t stride, std::uint32_t y, std::uint8_t* out, Scratch& scratch) const;
  // The plane rows output row y reads.
  platform::RowBand source_rows(std::uint32_t y) const;

 private:
  const std::uint16_t* across(const std::uint8_t* plane, std::size_t stride, std::uint32_t source_row,
                              std::uint32_t keep, Scratch& scratch) const;

  AxisTaps rows_;
  PlaneTaps columns_;
  const ScaleKernels* kernels_;
};

}  // namespace larkspool::stream_capture::detail
