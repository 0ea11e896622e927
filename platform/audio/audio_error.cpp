// Keys and display texts of AudioError.
#include <cstdio>

#include "platform/audio/audio.h"

namespace larkspool::platform {

std::string_view AudioError::key() const {
  switch (kind) {
    case Kind::Unavailable: return "audio.error.unavailable";
    case Kind::DeviceLost: return "audio.error.deviceLost";
    case Kind::UnsupportedFormat: return "audio.error.unsupportedFormat";
    case Kind::Encoder: return "audio.error.encoder";
    case Kind::System: break;
  }
  return "audio.error.system";
}

std::string AudioError::display_text() const {
  std::string text(key());
  if (kind == Kind::Encoder) return text + " (" + std::to_string(value) + ")";
  if (kind == Kind::System) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%08x", static_cast<std::uint32_t>(value));
    return text + " (0x" + hex + ")";
  }
  return text;
}

}  // namespace larkspool::platform
