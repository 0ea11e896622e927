// The encoder's failures with their page keys and the log's words for them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stream-contract/video_codec.h"

namespace larkspool::stream_encode {

struct EncodeError {
  enum class Kind : std::uint8_t { Unavailable, UnsupportedCodec, InvalidConfig, Busy, Backend, System };

  Kind kind = Kind::Backend;
  stream_contract::VideoCodec codec = stream_contract::VideoCodec::H264;  // unsupportedCodec
  std::uint32_t a = 0;  // the backend's status for Backend, the system's code for System

  static EncodeError of(Kind kind) { return {kind, stream_contract::VideoCodec::H264, 0}; }
  static EncodeError unsupported_codec(stream_contract::VideoCodec codec) { return {Kind::UnsupportedCodec, codec, 0}; }
  static EncodeError backend(std::uint32_t status) {
    return {Kind::Backend, stream_contract::VideoCodec::H264, status};
  }

  // "encode.error.…".
  std::string_view key() const;
  bool operator==(const EncodeError&) const = default;
};

// The key's words with the error's values ("el códec pedido no se admite (Av1)"): a log never names
// a page key.
std::string encode_error_words(const EncodeError& error);

}  // namespace larkspool::stream_encode
