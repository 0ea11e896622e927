// Keys and display texts of AudioError.
#include <cstdio>

#include "platform/audio/audio.h"

namespace larkspool::platform {

// System leaves the switch by break and shares the final return with any value outside the enum,
// so the result is never empty.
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

// Each text is a literal, so the returned view stays valid after the error object is gone.
std::string_view AudioError::words() const {
  switch (kind) {
    case Kind::Unavailable: return "no hay salida de sonido";
    case Kind::DeviceLost: return "la salida de sonido desapareció";
    case Kind::UnsupportedFormat: return "ese formato de sonido no se admite";
    case Kind::Encoder: return "el codificador de sonido falló";
    case Kind::System: break;
  }
  return "el sistema de sonido dio un error";
}

// Encoder values print in decimal and System values as eight hex digits: -1 gives "(-1)" for
// Encoder and "(0xffffffff)" for System. The other kinds print no value.
std::string AudioError::display_text() const {
  // Words, never the page's key: this text reaches the log.
  std::string text(words());
  if (kind == Kind::Encoder) return text + " (" + std::to_string(value) + ")";
  if (kind != Kind::System) return text;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<std::uint32_t>(value));
  return text + " (0x" + hex + ")";
}

}  // namespace larkspool::platform
