// The capture side's failures: pixel formats, CaptureError with its page keys and words, and the
// VideoError with which a pipeline run ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/capture/capture.h"
#include "stream-contract/video_error.h"

namespace larkspool::stream_capture {

// What the capture reads a screen's pixels as: B, G, R, x bytes, the only kind an X screen is read
// in; any other screen is known by its depth and not read.
class CapturePixelFormat {
 public:
  enum class Kind { Bgra8, Other };

  static CapturePixelFormat bgra8() { return CapturePixelFormat(Kind::Bgra8, 0); }
  // A screen's pixels of another kind, known by the screen's depth in bits.
  static CapturePixelFormat other(std::uint32_t depth) { return CapturePixelFormat(Kind::Other, depth); }
  // What a screen of that format is captured as: Bgra8, or Other with its depth.
  static CapturePixelFormat of_screen(const platform::ScreenFormat& format);

  Kind kind() const { return kind_; }
  std::uint32_t depth() const { return depth_; }
  bool known() const { return kind_ != Kind::Other; }
  // "Bgra8", "Other(16 bits)".
  std::string text() const;

  bool operator==(const CapturePixelFormat&) const = default;

 private:
  CapturePixelFormat(Kind kind, std::uint32_t depth) : kind_(kind), depth_(depth) {}
  Kind kind_;
  std::uint32_t depth_;
};

class CaptureError {
 public:
  enum class Kind {
    NoSuchOutput,
    AccessLost,
    OutputChanged,
    OutputBusy,
    UnsupportedFormat,
    Unsupported,
    System,
  };

  static CaptureError of(Kind kind) { return CaptureError(kind, CapturePixelFormat::bgra8(), {}); }
  static CaptureError unsupported_format(CapturePixelFormat format) {
    return CaptureError(Kind::UnsupportedFormat, format, {});
  }
  // A refusal X or the system explained only by its code, which is kept.
  static CaptureError system(const platform::CaptureFailure& failure) {
    return CaptureError(Kind::System, CapturePixelFormat::bgra8(), failure);
  }

  Kind kind() const { return kind_; }
  // The X error and errno a System error keeps.
  std::uint8_t x_error() const { return failure_.x_error; }
  int error_number() const { return failure_.error_number; }
  // The page key, "capture.error.…".
  std::string_view key() const;
  // The key's words with the format or code, as the log says it: "la captura de pantalla dio un
  // error (error 8 del servidor X)". A log never names a page key.
  std::string words() const;
  // AccessLost and OutputBusy: the capture is reopened instead of the run ending.
  bool is_loss() const;

  bool operator==(const CaptureError&) const = default;

 private:
  CaptureError(Kind kind, CapturePixelFormat format, platform::CaptureFailure failure)
      : kind_(kind), format_(format), failure_(failure) {}
  Kind kind_;
  CapturePixelFormat format_;
  platform::CaptureFailure failure_;
};

// A failed capture call as the page and the log know it: a lost output is AccessLost, a busy server
// OutputBusy, a missing output NoSuchOutput, an unsupported one Unsupported, any other refusal System.
CaptureError capture_error_from(const platform::CaptureFailure& failure);

// How a video pipeline run ends with a capture error: its page key, and its words for the log.
inline stream_contract::VideoError video_error_from(const CaptureError& error) { return {error.key(), error.words()}; }

}  // namespace larkspool::stream_capture
