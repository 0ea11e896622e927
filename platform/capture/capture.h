// Desktop capture on the X display: its outputs (each display XRandR shows, or each X screen), a
// duplication of one that says what changed and where the pointer is, and a still of an area for a
// first image. Failures say what happened on X, with X's error code or errno kept.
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

struct DuplicationDesc {
  std::uint32_t width = 0, height = 0;
  ScreenFormat format;
};

// The X cursor's image: `height` rows of `pitch` bytes, each pixel B, G, R, A with its colour
// premultiplied by its alpha; the hot spot is where the pointer points within it.
struct PointerShapeInfo {
  std::uint32_t width = 0, height = 0;
  std::uint32_t pitch = 0;
  std::int32_t hot_x = 0, hot_y = 0;
};

// What one acquisition brought. Times are steady-clock nanoseconds; 0 means "not this time".
struct DuplicatedFrame {
  std::int64_t last_present_time = 0;         // 0 with a pointer change only
  std::int64_t last_mouse_update_time = 0;    // 0: pointer unchanged
  std::int32_t pointer_x = 0, pointer_y = 0;  // top-left of the shape (hot spot applied), output-relative
  bool pointer_visible = false;
  std::uint32_t pointer_shape_size = 0;  // bytes of a new shape; 0: the shape is unchanged
};

// An acquired image where the backend keeps it: rows of `pitch` bytes in the duplication's format.
struct MappedFrame {
  const std::byte* data = nullptr;
  std::size_t pitch = 0;
};

// An open duplication of one output. Used by one thread at a time.
class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  virtual DuplicationDesc desc() const = 0;
  // Never waits: none when neither the image nor the pointer changed.
  virtual CaptureResult<std::optional<DuplicatedFrame>> acquire_next_frame() = 0;
  // The acquired image into rows of `pitch` bytes (at least 4 × width, `destination` at least
  // pitch × height bytes), B, G, R, A with an opaque alpha.
  virtual CaptureResult<void> copy_frame(std::span<std::byte> destination, std::size_t pitch) = 0;
  // The acquired image in the backend's own memory, valid until its next image is taken (a pixel's
  // fourth byte is undefined there); nothing when the backend can only copy it (copy_frame).
  virtual CaptureResult<std::optional<MappedFrame>> map_frame() { return std::optional<MappedFrame>{}; }
  // The rows in which the image of the last acquisition that brought one may differ from the image
  // before it; none when any row may (a first image, a backend that cannot tell).
  virtual const ChangedRows* changed_rows() const { return nullptr; }
  // The new pointer shape of the acquired frame; `buffer` holds pointer_shape_size bytes.
  virtual CaptureResult<PointerShapeInfo> frame_pointer_shape(std::span<std::byte> buffer) = 0;
};

// The desktop's outputs. Calls may come from any thread; each duplication belongs to the thread
// that uses it.
class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;
  // In the order X gives them, the primary display first where XRandR serves.
  virtual CaptureResult<std::vector<CaptureOutput>> outputs() = 0;
  virtual CaptureResult<std::unique_ptr<OutputDuplication>> duplicate(std::string_view output) = 0;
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
// duplication fails as Gone.
std::shared_ptr<CaptureSystem> open_capture_system(const CaptureSystemOptions& options = {});

}  // namespace larkspool::platform
