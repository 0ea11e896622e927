// Encoder error keys and words.
#include "stream-encode/encode_error.h"

#include <fmt/format.h>

#include "stream-contract/key_words.h"

namespace larkspool::stream_encode {

std::string_view EncodeError::key() const {
  switch (kind) {
    case Kind::Unavailable: return "encode.error.unavailable";
    case Kind::UnsupportedCodec: return "encode.error.unsupportedCodec";
    case Kind::InvalidConfig: return "encode.error.invalidConfig";
    case Kind::Busy: return "encode.error.busy";
    case Kind::Backend: return "encode.error.backend";
    case Kind::System: return "encode.error.system";
  }
  return "encode.error.backend";
}

namespace {

// What follows the key or its words: the error's values in parentheses, if it has any.
std::string values_text(const EncodeError& error) {
  using Kind = EncodeError::Kind;
  switch (error.kind) {
    case Kind::UnsupportedCodec: return fmt::format(" ({})", stream_contract::codec_text(error.codec));
    case Kind::Backend: return fmt::format(" ({})", error.a);
    case Kind::System: return fmt::format(" (0x{:08x})", error.a);
    default: return {};
  }
}

}  // namespace

std::string encode_error_words(const EncodeError& error) {
  return std::string(stream_contract::key_words(error.key())) + values_text(error);
}

}  // namespace larkspool::stream_encode
