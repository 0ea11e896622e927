// Desktop capture on the X display: its outputs (each display XRandR shows, or each X screen), the
// capture of one that reads the screen where it was damaged and follows the cursor, and a still of
// an area for a first image. Failures say what happened on X, with X's error code or errno kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/options.h"

namespace larkspool::platform {

// Why a capture call failed.
struct CaptureFailure {
  enum class Kind : std::uint8_t {
    Lost,         // the X server is gone, or the output changed under the capture (its size, place or monitor)
    Busy,         // the server is out of resources for now (BadAlloc, shared memory it cannot have)
    Gone,         // no output of that name
    Unsupported,  // the server lacks an extension the capture needs, or the screen's pixels are of a kind not read
    Refused,      // any other refusal: the X error or errno says which
  };
  Kind kind = Kind::Refused;
  std::uint8_t x_error = 0;  // the X protocol error's code; 0 when X sent none
  int error_number = 0;      // errno of the system call that failed; 0 when none did

  static CaptureFailure of(Kind kind) { return {kind, 0, 0}; }
  static CaptureFailure x(Kind kind, std::uint8_t code) { return {kind, code, 0}; }
  static CaptureFailure system(Kind kind, int code) { return {kind, 0, code}; }

  bool operator==(const CaptureFailure&) const = default;
};

template <class T>
using CaptureResult = core::Expected<T, CaptureFailure>;

// How a screen keeps its pixels. A TrueColor screen of 24 or 32 bits whose red, green and blue are
// the low three bytes of each 32-bit pixel (B, G, R, then an undefined byte in memory) is the kind
// captured; any other is known by its depth and not read.
struct ScreenFormat {
  std::uint32_t depth = 24;
  bool bgrx = true;

  bool operator==(const ScreenFormat&) const = default;
};

struct DesktopRect {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool operator==(const DesktopRect&) const = default;
};

// Rows [first, end) of an image.
struct RowBand {
  std::uint32_t first = 0, end = 0;
  bool operator==(const RowBand&) const = default;
};

// The rows of an image that changed: a few bands in order, none touching another. Past
// `max_bands` the two bands closest together become one with the rows between them, so a busy
// screen costs a few large copies rather than many small ones.
class ChangedRows {
 public:
  static constexpr std::size_t max_bands = 8;

  // Rows [first, end) as well; an empty range adds nothing.
  void add(std::uint32_t first, std::uint32_t end);
  void add(const ChangedRows& other);
  void clear() { bands_.clear(); }
  bool empty() const { return bands_.empty(); }
  std::span<const RowBand> bands() const { return bands_; }
  // Whether every row of an image `height` rows high is in.
  bool covers(std::uint32_t height) const;

 private:
  std::vector<RowBand> bands_;
};

// One output as X names it: the RandR output showing a display ("DUMMY0", "HDMI-1"), or, where
// XRandR does not serve the displays, a screen of the X display (":1.0").
struct CaptureOutput {
  std::string name;
  DesktopRect rect;  // where it lies on the desktop

  bool operator==(const CaptureOutput&) const = default;
};

// The captured image's size and how the screen keeps its pixels.
struct ImageLayout {
  std::uint32_t width = 0, height = 0;
  ScreenFormat format;
};

// The X cursor's image as XFixes gives it: `height` rows of 4 × `width` bytes, each pixel B, G, R,
// A with its colour premultiplied by its alpha; the hot spot is where the pointer points within it.
struct CursorImage {
  std::uint32_t width = 0, height = 0;
  std::int32_t hot_x = 0, hot_y = 0;
  std::vector<std::byte> pixels;
};

// Where the cursor is: the top-left of its image (hot spot applied), output-relative, and whether
// the pointer is on the captured screen at all.
struct CursorPlace {
  std::int32_t x = 0, y = 0;
  bool visible = false;

  bool operator==(const CursorPlace&) const = default;
};

// What changed on the output since the last look.
struct ScreenChange {
  // When the damage was taken (steady-clock nanoseconds); 0: the screen is unchanged, only the
  // cursor moved or changed its image.
  std::int64_t damage_at = 0;
  bool cursor_changed = false;  // the cursor moved, showed, hid or changed its image
  bool new_cursor_image = false;
  CursorPlace cursor;
};

// Where the image read last lies in the capture's own memory (the XShm segment the server wrote
// it to): rows of `pitch` bytes.
struct SharedImage {
  const std::byte* data = nullptr;
  std::size_t pitch = 0;
};

// The capture of one output: the screen read again where the server says it was damaged, and the
// cursor's image and place. Used by one thread at a time.
class OutputCapture {
 public:
  virtual ~OutputCapture() = default;
  virtual ImageLayout layout() const = 0;
  // Never waits: none when neither the screen nor the cursor changed since the last call.
  virtual CaptureResult<std::optional<ScreenChange>> next_change() = 0;
  // The image read last into rows of `pitch` bytes (at least 4 × width, `destination` at least
  // pitch × height bytes), B, G, R, A with an opaque alpha.
  virtual CaptureResult<void> copy_image(std::span<std::byte> destination, std::size_t pitch) = 0;
  // The image read last where the capture keeps it, valid until the next image is read (a pixel's
  // fourth byte is undefined there); nothing when the capture can only copy it (copy_image).
  virtual CaptureResult<std::optional<SharedImage>> shared_image() { return std::optional<SharedImage>{}; }
  // The rows in which the image read last may differ from the one before it; none when any row
  // may (a first image, a capture that cannot tell).
  virtual const ChangedRows* changed_rows() const { return nullptr; }
  // The cursor's image as the last change that brought a new one gave it.
  virtual const CursorImage& cursor_image() const = 0;
};

// The desktop's outputs. Calls may come from any thread; each output's capture belongs to the
// thread that uses it.
class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;
  // In the order X gives them, the primary display first where XRandR serves.
  virtual CaptureResult<std::vector<CaptureOutput>> outputs() = 0;
  virtual CaptureResult<std::unique_ptr<OutputCapture>> open_output(std::string_view output) = 0;
  // B, G, R, A bytes of the desktop area, top-down rows of 4 x width bytes; none when it cannot be had.
  virtual std::optional<std::vector<std::byte>> snapshot(const DesktopRect& area) = 0;
};

struct CaptureSystemOptions {
  // The X display to capture; none: there is nothing to capture.
  std::optional<std::string> x_display;
  // The display choice whose outputs the X display's regions follow (the program's, as its start
  // read them); with none chosen, each X screen is one output.
  PlatformOptions displays;
};

// Never fails: without an X display, or one that cannot be opened, there are no outputs and every
// open fails as Gone.
std::shared_ptr<CaptureSystem> open_capture_system(const CaptureSystemOptions& options = {});

}  // namespace larkspool::platform
