// Page keys and texts of capture failures.
#include "stream-capture/capture_error.h"

#include <fmt/format.h>

#include "stream-contract/key_words.h"

namespace larkspool::stream_capture {

// Translates failed capture calls into a key for the page and words for the log.
// capture_error_from picks the kind, key turns it into a page key, and words looks up that key's
// text and adds the pixel format or error code. CaptureRun asks is_loss whether to reopen or to
// end the run.
CapturePixelFormat CapturePixelFormat::of_screen(const platform::ScreenFormat& format) {
  return format.bgrx ? bgra8() : other(format.depth);
}

std::string CapturePixelFormat::text() const {
  switch (kind_) {
    case Kind::Bgra8: return "Bgra8";
    case Kind::Other: break;
  }
  return fmt::format("Other({} bits)", depth_);
}

std::string_view CaptureError::key() const {
  switch (kind_) {
    case Kind::NoSuchOutput: return "capture.error.noSuchOutput";
    // Both kinds show the same page text but stay separate, because CaptureRun answers
    // OutputChanged with a rebuild.
    case Kind::AccessLost:
    case Kind::OutputChanged: return "capture.error.accessLost";
    case Kind::OutputBusy: return "capture.error.outputBusy";
    case Kind::UnsupportedFormat: return "capture.error.unsupportedFormat";
    case Kind::Unsupported: return "capture.error.unsupported";
    case Kind::System: return "capture.error.system";
  }
  return "capture.error.system";
}

std::string CaptureError::words() const {
  std::string words(stream_contract::key_words(key()));
  if (kind_ == Kind::UnsupportedFormat) return fmt::format("{} ({})", words, format_.text());
  if (kind_ == Kind::System) {
    // The X error goes before errno; with both at zero the plain words are returned.
    if (failure_.x_error != 0) return fmt::format("{} (error {} del servidor X)", words, failure_.x_error);
    if (failure_.error_number != 0) return fmt::format("{} (errno {})", words, failure_.error_number);
  }
  return words;
}

// OutputChanged is left out although it shares a key with AccessLost: trying again cannot bring
// the old size back.
bool CaptureError::is_loss() const { return kind_ == Kind::AccessLost || kind_ == Kind::OutputBusy; }

CaptureError capture_error_from(const platform::CaptureFailure& failure) {
  using Failure = platform::CaptureFailure::Kind;
  switch (failure.kind) {
    case Failure::Lost: return CaptureError::of(CaptureError::Kind::AccessLost);
    case Failure::Busy: return CaptureError::of(CaptureError::Kind::OutputBusy);
    case Failure::Gone: return CaptureError::of(CaptureError::Kind::NoSuchOutput);
    case Failure::Unsupported: return CaptureError::of(CaptureError::Kind::Unsupported);
    // Has no kind of its own, so it becomes a System error that keeps the codes.
    case Failure::Refused: break;
  }
  return CaptureError::system(failure);
}

}  // namespace larkspool::stream_capture
