// Byte buffers and views, the vocabulary of every wire format and file the libraries handle.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

// In the top namespace so that every library's namespace names them plainly.
namespace larkspool {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace larkspool
