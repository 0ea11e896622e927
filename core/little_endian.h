// Fixed-width integers in little-endian byte order, as the wire formats and USB descriptors carry
// them. The caller makes sure the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkspool::core {

namespace detail {

// Byte i carries bits 8*i upwards, so results depend neither on the host's byte order nor on the
// pointer's alignment. The templates take their width from T, which the fixed-width functions
// below choose; put overwrites bytes already there, while append grows the vector.
template <class T>
constexpr T get_le(const std::uint8_t* at) {
  T value = 0;
  // Widening to T before the shift matters: a plain byte promotes to int, too narrow for the upper
  // half of a 64-bit value. Bytes 34 12 read as 0x34 | 0x12 << 8 = 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(at[i]) << (8 * i));
  return value;
}

template <class T>
constexpr void put_le(std::uint8_t* at, T value) {
  // The cast keeps the low eight bits, so 0x1234 is stored as 34 12.
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace detail

constexpr std::uint16_t get_le16(const std::uint8_t* at) { return detail::get_le<std::uint16_t>(at); }
constexpr std::uint32_t get_le32(const std::uint8_t* at) { return detail::get_le<std::uint32_t>(at); }
constexpr std::uint64_t get_le64(const std::uint8_t* at) { return detail::get_le<std::uint64_t>(at); }

constexpr void put_le16(std::uint8_t* at, std::uint16_t value) { detail::put_le(at, value); }
constexpr void put_le32(std::uint8_t* at, std::uint32_t value) { detail::put_le(at, value); }
constexpr void put_le64(std::uint8_t* at, std::uint64_t value) { detail::put_le(at, value); }

inline void append_le16(std::vector<std::uint8_t>& out, std::uint16_t value) { detail::append_le(out, value); }
inline void append_le32(std::vector<std::uint8_t>& out, std::uint32_t value) { detail::append_le(out, value); }

}  // namespace larkspool::core
