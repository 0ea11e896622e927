// Desktop capture (in place of DXGI output enumeration and duplication, Windows Graphics Capture and
// the GDI screen copy). The X display is adapter 0, one output per screen; a synthetic source adds
// the outputs an X server cannot show (HDR formats, software adapters, detached outputs, losses).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/options.h"

namespace larkspool::platform {

// Failures carry the status codes the Windows calls give, so the capture side maps them in one place.
// An X protocol error is passed on as its error code (1..255), which maps to no named status.
using CaptureStatus = std::uint32_t;
namespace capture_status {
inline constexpr CaptureStatus access_denied = 0x80070005;
inline constexpr CaptureStatus invalid_arg = 0x80070057;
inline constexpr CaptureStatus null_pointer = 0x80004003;
inline constexpr CaptureStatus not_found = 0x887A0002;
inline constexpr CaptureStatus unsupported = 0x887A0004;
inline constexpr CaptureStatus not_currently_available = 0x887A0022;
inline constexpr CaptureStatus access_lost = 0x887A0026;
inline constexpr CaptureStatus wait_timeout = 0x887A0027;
}  // namespace capture_status

template <class T>
using CaptureResult = core::Expected<T, CaptureStatus>;

// Format numbers of the desktop images (the DXGI numbering).
namespace capture_format {
inline constexpr std::uint32_t bgra8 = 87;         // B, G, R, A bytes
inline constexpr std::uint32_t rgba16_float = 10;  // R, G, B, A half floats, scRGB
inline constexpr std::uint32_t rgb10a2 = 24;       // red in bits 0-9, green 10-19, blue 20-29
inline constexpr std::uint32_t b5g6r5 = 85;        // a 16-bit X screen; not captured
}  // namespace capture_format

// Bytes per pixel of a known format; 0 for any other.
std::uint32_t capture_format_bytes(std::uint32_t format);

// Colour space numbers of an output (the DXGI numbering).
inline constexpr std::uint32_t colour_space_srgb = 0;
inline constexpr std::uint32_t colour_space_hdr10 = 12;  // RGB full range, ST 2084, BT.2020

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

struct AdapterDesc {
  std::string description;
  bool software = false;
};

struct OutputDesc {
  std::string device_name;  // \\.\DISPLAY1 for X screen 0
  DesktopRect rect;
  bool attached = true;
  std::uint64_t monitor = 0;  // identifies the output to start_graphics_capture
};

// What the output tells of its colour (the extended output description).
struct OutputColourDesc {
  std::uint32_t colour_space = colour_space_srgb;
  std::uint32_t bits_per_color = 8;
  float red[2] = {0.64f, 0.33f};
  float green[2] = {0.30f, 0.60f};
  float blue[2] = {0.15f, 0.06f};
  float white[2] = {0.3127f, 0.3290f};
  float min_luminance = 0;
  float max_luminance = 0;  // 0: not known
  float max_full_frame_luminance = 0;
};

struct DuplicationDesc {
  std::uint32_t width = 0, height = 0;
  std::uint32_t format = capture_format::bgra8;
  bool in_system_memory = true;
};

// Shape kinds as duplication reports them, plus the X cursor, whose colours arrive premultiplied.
namespace pointer_shape_type {
inline constexpr std::uint32_t monochrome = 1;
inline constexpr std::uint32_t color = 2;
inline constexpr std::uint32_t masked_color = 4;
inline constexpr std::uint32_t premultiplied = 0x100;
}  // namespace pointer_shape_type

struct PointerShapeInfo {
  std::uint32_t type = pointer_shape_type::color;
  std::uint32_t width = 0, height = 0;  // height of a monochrome shape counts both masks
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

// An open duplication of one output. Used by one thread at a time.
// An acquired image where the backend keeps it: rows of `pitch` bytes in the duplication's format.
struct MappedFrame {
  const std::byte* data = nullptr;
  std::size_t pitch = 0;
};

class OutputDuplication {
 public:
  virtual ~OutputDuplication() = default;
  virtual DuplicationDesc desc() const = 0;
  // Never waits: wait_timeout when neither the image nor the pointer changed.
  virtual CaptureResult<DuplicatedFrame> acquire_next_frame() = 0;
  // The acquired image into rows of `pitch` bytes, in the format of desc().
  virtual CaptureResult<void> copy_frame(std::span<std::byte> destination, std::size_t pitch) = 0;
  // The acquired image in the backend's own memory, valid until its next image is taken (a pixel's
  // fourth byte is undefined there); nothing when the backend can only copy it (copy_frame).
  virtual CaptureResult<std::optional<MappedFrame>> map_frame() { return std::optional<MappedFrame>{}; }
  // The rows in which the image of the last acquisition that brought one may differ from the image
  // before it; none when any row may (a first image, a backend that cannot tell).
  virtual const ChangedRows* changed_rows() const { return nullptr; }
  // The new pointer shape of the acquired frame; `buffer` holds pointer_shape_size bytes.
  virtual CaptureResult<PointerShapeInfo> frame_pointer_shape(std::span<std::byte> buffer) = 0;
  virtual CaptureResult<void> release_frame() = 0;
};

// A capture of one output whose frames already carry the pointer.
class GraphicsCapture {
 public:
  virtual ~GraphicsCapture() = default;
  // Set once the captured item went away.
  virtual bool closed() const = 0;
  // The content size of the next frame, none when no frame is waiting.
  virtual CaptureResult<std::optional<std::pair<std::uint32_t, std::uint32_t>>> try_get_next_frame() = 0;
  // Copies the waiting frame (in its own format) and drops it.
  virtual CaptureResult<void> copy_frame(std::span<std::byte> destination, std::size_t pitch) = 0;
  // Drops the waiting frame without copying it.
  virtual void close_frame() = 0;
};

// The desktop's outputs. Calls may come from any thread; each object an open call returns belongs
// to the thread that uses it.
class CaptureSystem {
 public:
  virtual ~CaptureSystem() = default;
  virtual std::uint32_t adapter_count() = 0;
  virtual CaptureResult<AdapterDesc> adapter_desc(std::uint32_t adapter) = 0;
  virtual std::uint32_t output_count(std::uint32_t adapter) = 0;
  virtual CaptureResult<OutputDesc> output_desc(std::uint32_t adapter, std::uint32_t output) = 0;
  // A failure means the output cannot say (no extended description).
  virtual CaptureResult<OutputColourDesc> output_colour(std::uint32_t adapter, std::uint32_t output) = 0;
  virtual CaptureResult<std::unique_ptr<OutputDuplication>> duplicate_output(std::uint32_t adapter,
                                                                             std::uint32_t output) = 0;
  // Frames come in the output's own format (half floats or 10 bits) at width x height.
  virtual CaptureResult<std::unique_ptr<GraphicsCapture>> start_graphics_capture(std::uint64_t monitor,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height) = 0;
  // B, G, R, A bytes of the desktop area, top-down rows of 4 x width bytes; none when it cannot be had.
  virtual std::optional<std::vector<std::byte>> screen_snapshot(const DesktopRect& area) = 0;
  // Asks every window to paint itself again; nothing to wait for.
  virtual void request_repaint() = 0;
};

class SyntheticCaptureSource;

struct CaptureSystemOptions {
  // The X display to capture; none leaves X out.
  std::optional<std::string> x_display;
  // Adapters a test describes, listed after the X display's.
  std::shared_ptr<SyntheticCaptureSource> synthetic;
  // The display choice whose outputs the X display's regions follow (the program's, as its start
  // read them); with none chosen, each X screen is one output.
  PlatformOptions displays;
};

// Never fails: an X display that cannot be opened contributes no adapter.
std::shared_ptr<CaptureSystem> open_capture_system(const CaptureSystemOptions& options = {});

// Whether a system opened with these options can capture the desktop in HDR (start_graphics_capture):
// only the synthetic source's outputs can; X screens are 8-bit, so the program's own capture never
// delivers an HDR picture.
bool capture_delivers_hdr(const CaptureSystemOptions& options = {});

}  // namespace larkspool::platform
