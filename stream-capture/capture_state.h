// The capture of one pipeline run: the output's capture, a ring of three copies of its image, the
// pointer, and the screen snapshot.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clocks/thread_clock.h"
#include "core/result.h"
#include "platform/capture/capture.h"
#include "stream-capture/capture_error.h"
#include "stream-capture/image_buffer.h"
#include "stream-capture/pointer_shape.h"
#include "stream-contract/host_event.h"
#include "stream-contract/stream_shared.h"

namespace larkspool::stream_capture {

struct CaptureState {
  std::array<ImageBuffer, 3> copies;
  CapturePixelFormat format = CapturePixelFormat::bgra8();
  std::shared_ptr<platform::CaptureSystem> system;
  platform::CaptureOutput output;
  std::unique_ptr<platform::OutputCapture> capture;
  std::uint64_t next_slot = 0;
  std::uint64_t images_copied = 0;
  std::uint64_t idle_iterations = 0;
  std::uint32_t width = 0, height = 0;
  PointerState pointer;
  // The newest image where the output's capture keeps it (until its next image); empty when the
  // newest image is in the ring.
  std::optional<ImageView> shared;
  // The rows the newest image differs in from the image last handed to the compositor
  // (take_unseen_rows); all of them when `unseen_all`.
  platform::ChangedRows unseen_rows;
  bool unseen_all = true;

  // The ring slot that holds the newest image.
  std::uint64_t current_slot() const { return (next_slot + 2) % 3; }
  ImageView current_image() const { return shared ? *shared : copies[current_slot()].view(); }
};

enum class PointerUpdate { None, Position, Shape };

// One capture step. `new_frame` with `image_copied` false: only the pointer changed.
struct CaptureStep {
  bool new_frame = false;
  bool image_copied = false;
  std::uint64_t slot = 0;
  core::ThreadClock::time_point taken_at{};
  std::int64_t timestamp = 0;  // steady-clock nanoseconds
  PointerUpdate pointer = PointerUpdate::None;
};

// Opens the output's capture; a screen whose pixels are of a kind not read is refused.
core::Expected<CaptureState, CaptureError> open_capture(std::shared_ptr<platform::CaptureSystem> system,
                                                        const platform::CaptureOutput& output);

// Never waits.
core::Expected<CaptureStep, CaptureError> capture_frame(CaptureState& state, core::ThreadClock& clock);

// The rows the newest image changed in since the last composition (none: any row may have).
inline const platform::ChangedRows* unseen_rows(const CaptureState& state) {
  return state.unseen_all ? nullptr : &state.unseen_rows;
}
// The newest image was composed: no row is unseen.
inline void mark_seen(CaptureState& state) {
  state.unseen_rows.clear();
  state.unseen_all = false;
}

// The same output found again, or the only one left; OutputChanged when it came back with another
// size or format.
core::Expected<void, CaptureError> reopen_capture(CaptureState& state);

// The output's area as the first image; false when none could be had. Counts the snapshot.
bool take_screen_snapshot(CaptureState& state, stream_contract::StreamCounters& counters);

}  // namespace larkspool::stream_capture
