// Fixed-width integers in big-endian (network) byte order, as RTP, ENet, USB/IP and ID3 carry
// them. The caller makes sure the bytes are there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkspool::core {

namespace detail {

// Builds and splits integers one byte at a time with shifts, so neither the host's byte order nor
// the pointer's alignment matters. The fixed-width wrappers below only pin the type.
template <class T>
constexpr T get_be(const std::uint8_t* at) {
  T value = 0;
  // Each round moves the gathered bytes up by eight bits and puts the next one in the low end:
  // 0x12, 0x34 gives 0x12, then 0x1234.
  for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(static_cast<T>(value << 8) | at[i]);
  return value;
}

template <class T>
constexpr void put_be(std::uint8_t* at, T value) {
  // The shift falls to zero as i grows: 0x1234 is shifted by 8, then 0, storing 0x12, then 0x34.
  for (std::size_t i = 0; i < sizeof(T); ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
}

template <class T>
void append_be(std::vector<std::uint8_t>& out, T value) {
  out.resize(out.size() + sizeof(T));
  // The address is taken after the resize, which may have moved the buffer.
  put_be(out.data() + out.size() - sizeof(T), value);
}

}  // namespace detail

constexpr std::uint16_t get_be16(const std::uint8_t* at) { return detail::get_be<std::uint16_t>(at); }
constexpr std::uint32_t get_be32(const std::uint8_t* at) { return detail::get_be<std::uint32_t>(at); }
constexpr std::uint64_t get_be64(const std::uint8_t* at) { return detail::get_be<std::uint64_t>(at); }

constexpr void put_be16(std::uint8_t* at, std::uint16_t value) { detail::put_be(at, value); }
constexpr void put_be32(std::uint8_t* at, std::uint32_t value) { detail::put_be(at, value); }
constexpr void put_be64(std::uint8_t* at, std::uint64_t value) { detail::put_be(at, value); }

inline void append_be16(std::vector<std::uint8_t>& out, std::uint16_t value) { detail::append_be(out, value); }
inline void append_be32(std::vector<std::uint8_t>& out, std::uint32_t value) { detail::append_be(out, value); }

}  // namespace larkspool::core
