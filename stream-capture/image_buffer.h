// Images in CPU memory: an owned buffer with 64-byte aligned rows, and a view of someone's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

namespace larkspool::stream_capture {

// Owns nothing: the rows must outlive the view. `pitch` is the distance in bytes between row
// starts and may exceed the pixels' own bytes.
struct ImageView {
  const std::byte* data = nullptr;
  std::size_t pitch = 0;
  std::uint32_t width = 0, height = 0;

  const std::byte* row(std::uint32_t y) const { return data + y * pitch; }
};

class ImageBuffer {
 public:
  ImageBuffer() = default;
  // The pitch is rounded up to a multiple of 64, so every row starts aligned: 100 pixels of 4
  // bytes take 400 bytes and get a pitch of 448.
  ImageBuffer(std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_pixel)
      : width_(width), height_(height), pitch_((std::size_t(width) * bytes_per_pixel + 63) / 64 * 64) {
    // The 64 extra bytes keep a wide load that runs slightly past the last row inside the
    // allocation.
    std::size_t size = pitch_ * height + 64;
    data_.reset(static_cast<std::byte*>(std::aligned_alloc(64, (size + 63) / 64 * 64)));
    std::memset(data_.get(), 0, size);
  }

  std::byte* data() { return data_.get(); }
  const std::byte* data() const { return data_.get(); }
  std::byte* row(std::uint32_t y) { return data_.get() + y * pitch_; }
  const std::byte* row(std::uint32_t y) const { return data_.get() + y * pitch_; }
  std::size_t pitch() const { return pitch_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  // Includes the padding at each row's end but not the extra bytes after the last row.
  std::span<std::byte> bytes() { return {data_.get(), pitch_ * height_}; }
  ImageView view() const { return {data_.get(), pitch_, width_, height_}; }

 private:
  // Memory from aligned_alloc must go back through free, not delete[].
  struct Free {
    void operator()(std::byte* p) const { std::free(p); }
  };
  std::unique_ptr<std::byte[], Free> data_;
  std::uint32_t width_ = 0, height_ = 0;
  std::size_t pitch_ = 0;
};

}  // namespace larkspool::stream_capture
