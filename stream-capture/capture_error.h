// The capture side's failures: pixel formats, CaptureError with its page keys and texts, and the
// VideoError with which a pipeline run ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "stream-contract/video_error.h"

namespace larkspool::stream_capture {

class CapturePixelFormat {
 public:
  enum class Kind { Bgra8, Rgba16Float, Rgb10A2, Other };

  static CapturePixelFormat bgra8() { return CapturePixelFormat(Kind::Bgra8, 87); }
  static CapturePixelFormat rgba16_float() { return CapturePixelFormat(Kind::Rgba16Float, 10); }
  static CapturePixelFormat rgb10a2() { return CapturePixelFormat(Kind::Rgb10A2, 24); }
  static CapturePixelFormat other(std::uint32_t number) { return CapturePixelFormat(Kind::Other, number); }
  // Any number not of the three known formats becomes Other.
  static CapturePixelFormat from_number(std::uint32_t number);

  Kind kind() const { return kind_; }
  std::uint32_t number() const { return number_; }
  bool known() const { return kind_ != Kind::Other; }
  // Rgba16Float and Rgb10A2: desktops that duplication alone captures badly.
  bool wide() const { return kind_ == Kind::Rgba16Float || kind_ == Kind::Rgb10A2; }
  // "Bgra8", "Rgba16Float", "Rgb10A2", "Other(28)".
  std::string text() const;

  bool operator==(const CapturePixelFormat&) const = default;

 private:
  CapturePixelFormat(Kind kind, std::uint32_t number) : kind_(kind), number_(number) {}
  Kind kind_;
  std::uint32_t number_;
};

class CaptureError {
 public:
  enum class Kind {
    NoSuchOutput,
    OutputNotAttached,
    AccessLost,
    OutputChanged,
    AccessDenied,
    OutputBusy,
    UnsupportedFormat,
    Unsupported,
    System,
  };

  static CaptureError of(Kind kind) { return CaptureError(kind, CapturePixelFormat::bgra8(), 0); }
  static CaptureError unsupported_format(CapturePixelFormat format) {
    return CaptureError(Kind::UnsupportedFormat, format, 0);
  }
  static CaptureError system(std::uint32_t code) {
    return CaptureError(Kind::System, CapturePixelFormat::bgra8(), code);
  }

  Kind kind() const { return kind_; }
  std::uint32_t code() const { return code_; }
  // The page key, "capture.error.…".
  std::string_view key() const;
  // The key, or the key with the format or code: "capture.error.system (0x887a0001)".
  std::string text() const;
  // The same in the log's words, "la captura de pantalla dio un error (0x887a0001)": a log never
  // names a page key.
  std::string words() const;
  // AccessLost, AccessDenied and OutputBusy: the capture is reopened instead of the run ending.
  bool is_loss() const;

  bool operator==(const CaptureError&) const = default;

 private:
  CaptureError(Kind kind, CapturePixelFormat format, std::uint32_t code) : kind_(kind), format_(format), code_(code) {}
  // What follows the key or its words: the format or code in parentheses, if any.
  std::string values_text() const;
  Kind kind_;
  CapturePixelFormat format_;
  std::uint32_t code_;
};

// The status of a failing capture call as a CaptureError.
CaptureError capture_error_from_hresult(std::uint32_t status);

// How a video pipeline run ends with a capture error: its page key, its text and its words.
inline stream_contract::VideoError video_error_from(const CaptureError& error) {
  return {error.key(), error.text(), error.words()};
}

}  // namespace larkspool::stream_capture
