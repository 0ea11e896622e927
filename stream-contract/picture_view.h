// The composed picture the capture side hands over and the encoder reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace larkspool::stream_contract {

// NV12 (bytes) or P010 (16-bit samples, the code in the top 10 bits).
struct PictureView {
  bool ten_bit = false;
  std::uint32_t width = 0, height = 0;
  const std::byte* luma = nullptr;
  std::size_t luma_pitch = 0;
  const std::byte* chroma = nullptr;  // height / 2 rows of (U, V) pairs
  std::size_t chroma_pitch = 0;
};

}  // namespace larkspool::stream_contract
