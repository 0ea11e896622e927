// Opening, capture steps, reopening and the screen snapshot.
#include "stream-capture/capture_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "stream-capture/output_selection.h"

namespace larkspool::stream_capture {

namespace {

std::uint32_t micros_since(core::ThreadClock& clock, core::ThreadClock::time_point start) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.now() - start).count();
  return us < 0 ? 0 : us > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<std::uint32_t>(us);
}

std::int64_t steady_ns(core::ThreadClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// A new image in the ring: any row may have changed.
void advance(CaptureState& state) {
  state.next_slot = (state.next_slot + 1) % 3;
  ++state.images_copied;
  state.mapped.reset();
  state.unseen_all = true;
}

}  // namespace

core::Expected<CaptureState, CaptureError> open_capture(std::shared_ptr<platform::CaptureSystem> system,
                                                        const platform::CaptureOutput& output) {
  auto duplication = system->duplicate(output.name);
  if (!duplication) return std::unexpected(capture_error_from(duplication.error()));
  auto desc = (*duplication)->desc();
  auto format = CapturePixelFormat::of_screen(desc.format);
  if (!format.known()) return std::unexpected(CaptureError::unsupported_format(format));

  CaptureState state;
  state.system = system;
  state.output = output;
  state.format = format;
  state.width = desc.width;
  state.height = desc.height;
  state.duplication = std::move(*duplication);
  for (auto& copy : state.copies) copy = ImageBuffer(desc.width, desc.height, format.bytes_per_pixel());
  return state;
}

core::Expected<CaptureStep, CaptureError> capture_frame(CaptureState& state, core::ThreadClock& clock) {
  CaptureStep step;
  auto start = clock.now();
  auto frame = state.duplication->acquire_next_frame();
  state.acquire_us = micros_since(clock, start);
  if (!frame) return std::unexpected(capture_error_from(frame.error()));
  if (!*frame) {
    ++state.idle_iterations;
    return step;
  }
  auto failed = [&](CaptureError error) -> core::Expected<CaptureStep, CaptureError> {
    state.hold_us = micros_since(clock, start);
    return std::unexpected(error);
  };

  step.new_frame = true;
  step.slot = state.current_slot();
  step.taken_at = clock.now();
  if ((*frame)->last_present_time != 0 || state.images_copied == 0) {
    // An image the duplication keeps in memory is used where it is; otherwise it is copied into the ring.
    auto mapped = state.duplication->map_frame();
    if (!mapped) return failed(capture_error_from(mapped.error()));
    auto& slot = state.copies[state.next_slot];
    if (!*mapped) {
      if (auto copied = state.duplication->copy_frame(slot.bytes(), slot.pitch()); !copied)
        return failed(capture_error_from(copied.error()));
    }
    step.image_copied = true;
    step.slot = state.next_slot;
    step.timestamp = (*frame)->last_present_time != 0 ? (*frame)->last_present_time : steady_ns(clock.now());
    bool all = state.unseen_all;
    advance(state);
    if (*mapped) {
      state.mapped = ImageView{(*mapped)->data, (*mapped)->pitch, state.width, state.height};
      // Kept where the duplication wrote it: the duplication may say which rows it wrote.
      if (const auto* rows = state.duplication->changed_rows(); rows != nullptr && !all) {
        state.unseen_rows.add(*rows);
        state.unseen_all = false;
      }
    }
  }
  if ((*frame)->last_mouse_update_time != 0) {
    state.pointer.x = (*frame)->pointer_x;
    state.pointer.y = (*frame)->pointer_y;
    state.pointer.visible = (*frame)->pointer_visible;
    step.pointer = PointerUpdate::Position;
    if ((*frame)->pointer_shape_size != 0) {
      if (state.pointer_shape_buffer.size() < (*frame)->pointer_shape_size)
        state.pointer_shape_buffer.resize((*frame)->pointer_shape_size);
      auto info = state.duplication->frame_pointer_shape(
          std::span(state.pointer_shape_buffer.data(), (*frame)->pointer_shape_size));
      if (!info) return failed(capture_error_from(info.error()));
      state.pointer.layers = convert_pointer_shape(
          pointer_shape_type::premultiplied, info->width, info->height, info->pitch,
          std::span(reinterpret_cast<const std::uint8_t*>(state.pointer_shape_buffer.data()),
                    (*frame)->pointer_shape_size));
      step.pointer = PointerUpdate::Shape;
    }
  }
  state.hold_us = micros_since(clock, start);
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
  if (chosen == nullptr && outputs->size() == 1) chosen = &outputs->front();
  if (chosen == nullptr) return std::unexpected(CaptureError::of(CaptureError::Kind::NoSuchOutput));

  auto duplication = state.system->duplicate(chosen->name);
  if (!duplication) return std::unexpected(capture_error_from(duplication.error()));
  auto desc = (*duplication)->desc();
  auto format = CapturePixelFormat::of_screen(desc.format);
  bool same = desc.width == state.width && desc.height == state.height &&
              std::uint32_t(chosen->rect.width()) == state.width &&
              std::uint32_t(chosen->rect.height()) == state.height && format == state.format;
  if (!same) return std::unexpected(CaptureError::of(CaptureError::Kind::OutputChanged));

  state.output = *chosen;
  // The old duplication's memory goes with it: the newest image moves into the ring first.
  if (state.mapped) {
    auto& slot = state.copies[state.current_slot()];
    std::size_t row = std::min(slot.pitch(), state.mapped->pitch);
    for (std::uint32_t y = 0; y < state.height; ++y) std::memcpy(slot.row(y), state.mapped->row(y), row);
    state.mapped.reset();
  }
  state.unseen_all = true;
  state.duplication = std::move(*duplication);
  return {};
}

bool take_screen_snapshot(CaptureState& state, stream_contract::StreamCounters& counters) {
  auto bgra = state.system->snapshot(state.output.rect);
  if (!bgra) return false;
  auto& slot = state.copies[state.next_slot];
  std::size_t row = std::size_t(state.output.rect.width()) * 4;
  std::size_t copy_row = std::min(row, std::size_t(state.width) * 4);
  std::uint32_t rows = std::min<std::uint32_t>(state.height, std::uint32_t(state.output.rect.height()));
  if (bgra->size() < row * rows) return false;
  for (std::uint32_t y = 0; y < rows; ++y) std::memcpy(slot.row(y), bgra->data() + y * row, copy_row);
  advance(state);
  counters.screen_snapshots.fetch_add(1);
  return true;
}

}  // namespace larkspool::stream_capture
