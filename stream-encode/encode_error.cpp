// Encoder error keys and texts.
#include "stream-encode/encode_error.h"

#include <fmt/format.h>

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

std::string encode_error_key(const EncodeError& error) {
  using Kind = EncodeError::Kind;
  switch (error.kind) {
    case Kind::UnsupportedCodec: return fmt::format("{} ({})", error.key(), stream_contract::codec_text(error.codec));
    case Kind::Backend: return fmt::format("{} ({})", error.key(), error.a);
    case Kind::System: return fmt::format("{} (0x{:08x})", error.key(), error.a);
    default: return std::string(error.key());
  }
}

}  // namespace larkspool::stream_encode
