// Splits one fuzz input into the pieces a target feeds its reader.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace larkspool::fuzz {

// Reads one fuzz input from front to back, each read cutting its bytes off rest_. Running out is
// no error: numbers read as zero and spans come out short, so a target needs no length checks and
// can loop until empty(). The spans and texts point into the caller's buffer and must not outlive
// it.
class FuzzBytes {
 public:
  FuzzBytes(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  bool empty() const { return rest_.empty(); }
  std::span<const std::uint8_t> rest() const { return rest_; }

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    std::uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | byte() << 8); }

  std::span<const std::uint8_t> take(std::size_t size) {
    // first() and subspan() are undefined beyond the end, hence the clamp: asking for 10 bytes
    // with 4 left yields those 4.
    size = std::min(size, rest_.size());
    auto piece = rest_.first(size);
    rest_ = rest_.subspan(size);
    return piece;
  }
  // A piece whose length is the next byte (0-255).
  std::span<const std::uint8_t> piece() { return take(byte()); }
  std::string_view text(std::span<const std::uint8_t> bytes) const {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }
  std::string_view rest_text() const { return text(rest_); }

 private:
  std::span<const std::uint8_t> rest_;
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace larkspool::fuzz
