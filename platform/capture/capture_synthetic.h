// Outputs an X server cannot show: HDR and 10-bit desktops, software adapters, detached outputs and
// outputs whose descriptions fail, with scripted frames, losses, reopen failures and mode changes.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture/capture.h"

namespace larkspool::platform {

struct SyntheticOutput {
  std::string device_name;
  DesktopRect rect;
  bool attached = true;
  std::uint32_t format = capture_format::bgra8;
  std::optional<OutputColourDesc> colour = OutputColourDesc{};  // none: the output cannot say
  std::optional<CaptureStatus> desc_failure;                    // reading its description fails
};

struct SyntheticAdapter {
  std::string description = "Synthetic adapter";
  bool software = false;
  std::optional<CaptureStatus> desc_failure;
  std::vector<SyntheticOutput> outputs;
};

struct SyntheticPointer {
  std::int32_t x = 0, y = 0;  // top-left of the shape, output-relative
  bool visible = true;
  std::optional<PointerShapeInfo> shape;  // with shape_bytes: a new shape
  std::vector<std::byte> shape_bytes;
};

// What the next acquisition (duplication) or frame poll (graphics capture) of an output brings.
struct SyntheticStep {
  enum class Kind { Image, Nothing, PointerOnly, WrongSize, ItemClosed, Failure };
  Kind kind = Kind::Nothing;
  CaptureStatus failure = 0;                // Failure
  std::uint32_t width = 0, height = 0;      // WrongSize: the frame's content size
  std::optional<SyntheticPointer> pointer;  // Image, PointerOnly

  static SyntheticStep image() { return {Kind::Image}; }
  static SyntheticStep nothing() { return {Kind::Nothing}; }
  static SyntheticStep lost(CaptureStatus status = capture_status::access_lost) { return {Kind::Failure, status}; }
};

// Per-output script and counters.
struct SyntheticOutputState {
  std::deque<SyntheticStep> steps;
  std::vector<std::byte> image;     // empty: a generated picture
  std::vector<std::byte> snapshot;  // empty: mid-grey
  std::size_t duplication_failures = 0;
  CaptureStatus duplication_status = 0;
  std::size_t graphics_failures = 0;
  CaptureStatus graphics_status = 0;
  std::size_t duplications = 0;          // opened
  std::size_t duplication_requests = 0;  // asked for, failed ones too
  std::size_t graphics_starts = 0;
};

// Shared by the test that scripts it and the capture system that plays it; every call locks.
class SyntheticCaptureSource : public std::enable_shared_from_this<SyntheticCaptureSource> {
 public:
  explicit SyntheticCaptureSource(std::vector<SyntheticAdapter> adapters);

  // Steps are played in order; with none left an output brings nothing.
  void push(const std::string& device, SyntheticStep step, std::size_t times = 1);
  // The image every new frame of the output carries, in the output's format and size.
  void set_image(const std::string& device, std::vector<std::byte> pixels);
  // What a screen snapshot of the output's area gives (B, G, R, A); default mid-grey.
  void set_snapshot(const std::string& device, std::vector<std::byte> bgra);
  // The output comes back with another size or format (the next duplications see it).
  void set_mode(const std::string& device, std::uint32_t width, std::uint32_t height, std::uint32_t format);
  void set_attached(const std::string& device, bool attached);
  // The next `count` duplications (or graphics capture starts) of the output fail with `status`.
  void fail_duplications(const std::string& device, std::size_t count, CaptureStatus status);
  void fail_graphics_starts(const std::string& device, std::size_t count, CaptureStatus status);

  std::size_t repaint_requests() const;
  std::size_t snapshots_taken() const;
  std::size_t duplications_opened(const std::string& device) const;
  std::size_t duplication_requests(const std::string& device) const;
  std::size_t graphics_captures_started(const std::string& device) const;

  // The capture system's side.
  std::uint32_t adapter_count() const;
  CaptureResult<AdapterDesc> adapter_desc(std::uint32_t adapter) const;
  std::uint32_t output_count(std::uint32_t adapter) const;
  CaptureResult<OutputDesc> output_desc(std::uint32_t adapter, std::uint32_t output) const;
  CaptureResult<OutputColourDesc> output_colour(std::uint32_t adapter, std::uint32_t output) const;
  CaptureResult<std::unique_ptr<OutputDuplication>> duplicate_output(std::uint32_t adapter, std::uint32_t output);
  // not_found when the monitor is none of the synthetic outputs.
  CaptureResult<std::unique_ptr<GraphicsCapture>> start_graphics_capture(std::uint64_t monitor, std::uint32_t width,
                                                                         std::uint32_t height);
  std::optional<std::vector<std::byte>> screen_snapshot(const DesktopRect& area);
  void request_repaint();

  // Internal to the played objects.
  // Nothing when no step is left.
  SyntheticStep next_step(const std::string& device);
  std::vector<std::byte> image_of(const std::string& device, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t format);
  // True, taking the step, when the next step of the output is ItemClosed.
  bool take_item_closed(const std::string& device);

 private:
  SyntheticOutputState& state(const std::string& device);
  SyntheticOutput* find_output(const std::string& device);
  const SyntheticOutput* output_at(std::uint32_t adapter, std::uint32_t output) const;

  mutable std::mutex mutex_;
  std::vector<SyntheticAdapter> adapters_;
  std::map<std::string, SyntheticOutputState> states_;
  std::size_t repaints_ = 0;
  std::size_t snapshots_ = 0;
};

// Synthetic monitors are numbered from here, so they never meet an X screen's.
inline constexpr std::uint64_t synthetic_monitor_base = 0x1000;

}  // namespace larkspool::platform
