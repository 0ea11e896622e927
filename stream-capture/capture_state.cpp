// Opening, capture steps, reopening and the screen snapshot.
#include "stream-capture/capture_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "stream-capture/output_selection.h"

namespace larkspool::stream_capture {

namespace {

// Opens a screen output and keeps its newest images in a ring of three slots. capture_frame and
// take_screen_snapshot both finish a new image through advance, which moves the ring on and marks
// the whole image unseen; capture_frame may then narrow that to the changed rows. reopen_capture
// puts a new capture into the same state, which works only while size and format stay the same, as
// the slots were sized by open_capture.
std::int64_t steady_ns(core::ThreadClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A new image in the ring: any row may have changed.
void advance(CaptureState& state) {
  state.next_slot = (state.next_slot + 1) % 3;
  ++state.images_copied;
  // The view showed the image before this one. capture_frame sets it again if the new image also
  // stays in shared memory.
  state.shared.reset();
  state.unseen_all = true;
}

}  // namespace

core::Expected<CaptureState, CaptureError> open_capture(std::shared_ptr<platform::CaptureSystem> system,
                                                        const platform::CaptureOutput& output) {
  auto capture = system->open_output(output.name);
  if (!capture) return std::unexpected(capture_error_from(capture.error()));
  auto layout = (*capture)->layout();
  auto format = CapturePixelFormat::of_screen(layout.format);
  // Refused before any buffer is made, since the slots assume four bytes for each pixel.
  if (!format.known()) return std::unexpected(CaptureError::unsupported_format(format));

  CaptureState state;
  state.system = system;
  state.output = output;
  state.format = format;
  state.width = layout.width;
  state.height = layout.height;
  state.capture = std::move(*capture);
  for (auto& copy : state.copies) copy = ImageBuffer(layout.width, layout.height, 4);
  return state;
}

core::Expected<CaptureStep, CaptureError> capture_frame(CaptureState& state, core::ThreadClock& clock) {
  CaptureStep step;
  auto change = state.capture->next_change();
  if (!change) return std::unexpected(capture_error_from(change.error()));
  if (!*change) {
    ++state.idle_iterations;
    return step;
  }

  step.new_frame = true;
  // Holds for a pointer-only change, which is composed over the image already there; a new image
  // replaces it below.
  step.slot = state.current_slot();
  step.taken_at = clock.now();
  // Without damage only the pointer changed, and no image is needed. The very first change is the
  // exception, as there is nothing yet to draw the pointer on.
  if ((*change)->damage_at != 0 || state.images_copied == 0) {
    // An image the output's capture keeps in its shared memory is used where it is; otherwise it
    // is copied into the ring.
    auto shared = state.capture->shared_image();
    if (!shared) return std::unexpected(capture_error_from(shared.error()));
    // The slot is taken even if the image stays in shared memory, because reopen_capture may have
    // to move it there later.
    auto& slot = state.copies[state.next_slot];
    if (!*shared) {
      if (auto copied = state.capture->copy_image(slot.bytes(), slot.pitch()); !copied)
        return std::unexpected(capture_error_from(copied.error()));
    }
    step.image_copied = true;
    step.slot = state.next_slot;
    // The first image may come without damage and so without a time; the clock's nanoseconds stand
    // in.
    step.timestamp = (*change)->damage_at != 0 ? (*change)->damage_at : steady_ns(clock.now());
    // Read before advance sets the flag; read afterwards it would be true each time, and the row
    // list would never be used.
    bool all = state.unseen_all;
    advance(state);
    if (*shared) {
      // Has to follow advance, which clears the view.
      state.shared = ImageView{(*shared)->data, (*shared)->pitch, state.width, state.height};
      // Kept where the capture wrote it: the capture may say which rows it wrote.
      if (const auto* rows = state.capture->changed_rows(); rows != nullptr && !all) {
        // The rows join those still unseen from earlier images. If the whole image was already
        // unseen, this is skipped, as a list of the latest rows would leave out older changes.
        state.unseen_rows.add(*rows);
        state.unseen_all = false;
      }
    }
  }
  if ((*change)->cursor_changed) {
    const auto& cursor = (*change)->cursor;
    state.pointer.x = cursor.x;
    state.pointer.y = cursor.y;
    state.pointer.visible = cursor.visible;
    step.pointer = PointerUpdate::Position;
    if ((*change)->new_cursor_image) {
      state.pointer.layers = {cursor_layer(state.capture->cursor_image())};
      // Shape replaces Position, though the position was updated as well. Without a new cursor
      // image the old layers stay.
      step.pointer = PointerUpdate::Shape;
    }
  }
  return step;
}

core::Expected<void, CaptureError> reopen_capture(CaptureState& state) {
  auto outputs = list_capture_outputs(*state.system);
  if (!outputs) return std::unexpected(outputs.error());
  const platform::CaptureOutput* chosen = nullptr;
  for (const auto& o : *outputs)
    if (same_device_name(o.name, state.output.name)) {
      chosen = &o;
      break;
    }
  // A sole output is accepted even under another name; with several, choosing one would be a
  // guess.
  if (chosen == nullptr && outputs->size() == 1) chosen = &outputs->front();
  if (chosen == nullptr) return std::unexpected(CaptureError::of(CaptureError::Kind::NoSuchOutput));

  auto capture = state.system->open_output(chosen->name);
  if (!capture) return std::unexpected(capture_error_from(capture.error()));
  auto layout = (*capture)->layout();
  auto format = CapturePixelFormat::of_screen(layout.format);
  bool same = layout.width == state.width && layout.height == state.height &&
              std::uint32_t(chosen->rect.width()) == state.width &&
              std::uint32_t(chosen->rect.height()) == state.height && format == state.format;
  // Returns before the state is touched, so the old capture and its images stay as they were. No
  // step after this one returns an error.
  if (!same) return std::unexpected(CaptureError::of(CaptureError::Kind::OutputChanged));

  state.output = *chosen;
  // The old capture's memory goes with it: the newest image moves into the ring first.
  if (state.shared) {
    auto& slot = state.copies[state.current_slot()];
    // The two buffers may pad their rows differently, so only the shorter pitch is copied, row by
    // row.
    std::size_t row = std::min(slot.pitch(), state.shared->pitch);
    for (std::uint32_t y = 0; y < state.height; ++y) std::memcpy(slot.row(y), state.shared->row(y), row);
    state.shared.reset();
  }
  // The new capture cannot say what changed while the old one was lost.
  state.unseen_all = true;
  state.capture = std::move(*capture);
  return {};
}

bool take_screen_snapshot(CaptureState& state, stream_contract::StreamCounters& counters) {
  auto bgra = state.system->snapshot(state.output.rect);
  if (!bgra) return false;
  auto& slot = state.copies[state.next_slot];
  std::size_t row = std::size_t(state.output.rect.width()) * 4;
  // Clips to the slot: a 1920-pixel rectangle over a 1280-pixel state copies 5120 of each 7680
  // bytes, while the source still steps by the full row.
  std::size_t copy_row = std::min(row, std::size_t(state.width) * 4);
  std::uint32_t rows = std::min<std::uint32_t>(state.height, std::uint32_t(state.output.rect.height()));
  // Checked before the first write, so a short snapshot leaves the ring unchanged.
  if (bgra->size() < row * rows) return false;
  for (std::uint32_t y = 0; y < rows; ++y) std::memcpy(slot.row(y), bgra->data() + y * row, copy_row);
  advance(state);
  counters.screen_snapshots.fetch_add(1);
  return true;
}

}  // namespace larkspool::stream_capture
