// Page keys and texts of capture failures.
#include "stream-capture/capture_error.h"

#include <fmt/format.h>

#include "platform/capture/capture.h"
#include "stream-contract/key_words.h"

namespace larkspool::stream_capture {

CapturePixelFormat CapturePixelFormat::from_number(std::uint32_t number) {
  switch (number) {
    case platform::capture_format::bgra8: return bgra8();
    case platform::capture_format::rgba16_float: return rgba16_float();
    case platform::capture_format::rgb10a2: return rgb10a2();
    default: return other(number);
  }
}

std::string CapturePixelFormat::text() const {
  switch (kind_) {
    case Kind::Bgra8: return "Bgra8";
    case Kind::Rgba16Float: return "Rgba16Float";
    case Kind::Rgb10A2: return "Rgb10A2";
    case Kind::Other: break;
  }
  return fmt::format("Other({})", number_);
}

std::string_view CaptureError::key() const {
  switch (kind_) {
    case Kind::NoSuchOutput: return "capture.error.noSuchOutput";
    case Kind::OutputNotAttached: return "capture.error.outputNotAttached";
    case Kind::AccessLost:
    case Kind::OutputChanged: return "capture.error.accessLost";
    case Kind::AccessDenied: return "capture.error.accessDenied";
    case Kind::OutputBusy: return "capture.error.outputBusy";
    case Kind::UnsupportedFormat: return "capture.error.unsupportedFormat";
    case Kind::Unsupported: return "capture.error.unsupported";
    case Kind::System: return "capture.error.system";
  }
  return "capture.error.system";
}

std::string CaptureError::values_text() const {
  if (kind_ == Kind::UnsupportedFormat) return fmt::format(" ({})", format_.text());
  if (kind_ == Kind::System) return fmt::format(" (0x{:08x})", code_);
  return {};
}

std::string CaptureError::text() const { return std::string(key()) + values_text(); }

std::string CaptureError::words() const { return std::string(stream_contract::key_words(key())) + values_text(); }

bool CaptureError::is_loss() const {
  return kind_ == Kind::AccessLost || kind_ == Kind::AccessDenied || kind_ == Kind::OutputBusy;
}

CaptureError capture_error_from_hresult(std::uint32_t status) {
  namespace cs = platform::capture_status;
  switch (status) {
    case cs::access_denied: return CaptureError::of(CaptureError::Kind::AccessDenied);
    case cs::invalid_arg:
    case cs::not_found: return CaptureError::of(CaptureError::Kind::NoSuchOutput);
    case cs::unsupported: return CaptureError::of(CaptureError::Kind::Unsupported);
    case cs::not_currently_available: return CaptureError::of(CaptureError::Kind::OutputBusy);
    case cs::access_lost: return CaptureError::of(CaptureError::Kind::AccessLost);
    default: return CaptureError::system(status);
  }
}

}  // namespace larkspool::stream_capture
