// Opening, capture steps, reopening and the screen snapshot.
#include "stream-capture/capture_state.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "stream-capture/colour_math.h"
#include "stream-capture/output_selection.h"

namespace larkspool::stream_capture {

namespace {

namespace cs = platform::capture_status;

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

core::Expected<WgcCapture, CaptureError> start_wgc(platform::CaptureSystem& system, std::uint64_t monitor,
                                                   std::uint32_t width, std::uint32_t height) {
  auto capture = system.start_graphics_capture(monitor, width, height);
  if (!capture) return std::unexpected(CaptureError::system(capture.error()));
  return WgcCapture{std::move(*capture), width, height};
}

}  // namespace

core::Expected<CaptureState, CaptureError> open_capture(std::shared_ptr<platform::CaptureSystem> system,
                                                        std::uint32_t adapter_index, std::uint32_t output_index,
                                                        const platform::OutputDesc& output) {
  auto duplication = system->duplicate_output(adapter_index, output_index);
  if (!duplication) return std::unexpected(capture_error_from_hresult(duplication.error()));
  auto desc = (*duplication)->desc();
  auto format = CapturePixelFormat::from_number(desc.format);
  if (!format.known()) return std::unexpected(CaptureError::unsupported_format(format));

  CaptureState state;
  state.system = system;
  state.adapter_index = adapter_index;
  state.output_index = output_index;
  state.output = output;
  state.format = format;
  state.dxgi_format = desc.format;
  state.width = desc.width;
  state.height = desc.height;
  state.desktop_in_system_memory = desc.in_system_memory;
  state.duplication = std::move(*duplication);
  for (auto& copy : state.copies)
    copy = ImageBuffer(desc.width, desc.height, platform::capture_format_bytes(desc.format));

  if (format.wide()) {
    auto current = system->output_desc(adapter_index, output_index);
    if (!current) return std::unexpected(capture_error_from_hresult(current.error()));
    auto wgc = start_wgc(*system, current->monitor, desc.width, desc.height);
    if (wgc) {
      state.wgc = std::move(*wgc);
    } else {
      state.wgc_notice = fmt::format(
          "no se pudo abrir la captura HDR de la pantalla ({}); se sigue con la copia del escritorio, que en HDR suele entregar negro",
          wgc.error().words());
    }
  }
  return state;
}

core::Expected<CaptureStep, CaptureError> capture_frame(CaptureState& state, core::ThreadClock& clock) {
  CaptureStep step;
  auto start = clock.now();
  if (state.wgc) {
    auto& wgc = *state.wgc;
    if (wgc.capture->closed()) return std::unexpected(CaptureError::of(CaptureError::Kind::AccessLost));
    auto frame = wgc.capture->try_get_next_frame();
    if (!frame && frame.error() != cs::null_pointer) return std::unexpected(CaptureError::system(frame.error()));
    if (!frame || !*frame) {
      ++state.idle_iterations;
      return step;
    }
    if ((*frame)->first != wgc.width || (*frame)->second != wgc.height) {
      wgc.capture->close_frame();
      return std::unexpected(CaptureError::of(CaptureError::Kind::AccessLost));
    }
    auto& slot = state.copies[state.next_slot];
    if (auto copied = wgc.capture->copy_frame(slot.bytes(), slot.pitch()); !copied)
      return std::unexpected(CaptureError::system(copied.error()));
    state.acquire_us = micros_since(clock, start);
    state.hold_us = 0;
    step = {true, true, state.next_slot, clock.now(), steady_ns(clock.now()), PointerUpdate::None};
    advance(state);
    return step;
  }

  auto frame = state.duplication->acquire_next_frame();
  state.acquire_us = micros_since(clock, start);
  if (!frame) {
    if (frame.error() == cs::wait_timeout) {
      ++state.idle_iterations;
      return step;
    }
    return std::unexpected(capture_error_from_hresult(frame.error()));
  }
  auto failed = [&](CaptureError error) -> core::Expected<CaptureStep, CaptureError> {
    state.hold_us = micros_since(clock, start);
    (void)state.duplication->release_frame();  // the error already says the capture failed
    return std::unexpected(error);
  };

  step.new_frame = true;
  step.slot = state.current_slot();
  step.taken_at = clock.now();
  if (frame->last_present_time != 0 || state.images_copied == 0) {
    // An image the duplication keeps in memory is used where it is; otherwise it is copied into the ring.
    auto mapped = state.duplication->map_frame();
    if (!mapped) return failed(capture_error_from_hresult(mapped.error()));
    auto& slot = state.copies[state.next_slot];
    if (!*mapped) {
      if (auto copied = state.duplication->copy_frame(slot.bytes(), slot.pitch()); !copied)
        return failed(capture_error_from_hresult(copied.error()));
    }
    step.image_copied = true;
    step.slot = state.next_slot;
    step.timestamp = frame->last_present_time != 0 ? frame->last_present_time : steady_ns(clock.now());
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
  if (frame->last_mouse_update_time != 0) {
    state.pointer.x = frame->pointer_x;
    state.pointer.y = frame->pointer_y;
    state.pointer.visible = frame->pointer_visible;
    step.pointer = PointerUpdate::Position;
    if (frame->pointer_shape_size != 0) {
      if (state.pointer_shape_buffer.size() < frame->pointer_shape_size)
        state.pointer_shape_buffer.resize(frame->pointer_shape_size);
      auto info = state.duplication->frame_pointer_shape(
          std::span(state.pointer_shape_buffer.data(), frame->pointer_shape_size));
      if (!info) return failed(capture_error_from_hresult(info.error()));
      state.pointer.layers = convert_pointer_shape(
          info->type, info->width, info->height, info->pitch,
          std::span(reinterpret_cast<const std::uint8_t*>(state.pointer_shape_buffer.data()),
                    frame->pointer_shape_size));
      step.pointer = PointerUpdate::Shape;
    }
  }
  state.hold_us = micros_since(clock, start);
  if (auto released = state.duplication->release_frame(); !released)
    return std::unexpected(capture_error_from_hresult(released.error()));
  return step;
}

core::Expected<void, CaptureError> reopen_capture(CaptureState& state) {
  auto& system = *state.system;
  auto current = system.output_desc(state.adapter_index, state.output_index);
  std::string old_name = current ? current->device_name : std::string();

  struct Candidate {
    std::uint32_t adapter, output;
    platform::OutputDesc desc;
  };
  std::vector<Candidate> candidates;
  std::uint32_t adapters = system.adapter_count();
  for (std::uint32_t a = 0; a < adapters; ++a) {
    auto adapter = system.adapter_desc(a);
    if (!adapter) return std::unexpected(capture_error_from_hresult(adapter.error()));
    std::uint32_t outputs = system.output_count(a);
    for (std::uint32_t o = 0; o < outputs; ++o) {
      auto desc = system.output_desc(a, o);
      if (!desc) return std::unexpected(capture_error_from_hresult(desc.error()));
      if (desc->attached && !adapter->software) candidates.push_back({a, o, *desc});
    }
  }
  const Candidate* chosen = nullptr;
  for (const auto& c : candidates)
    if (same_device_name(c.desc.device_name, old_name)) {
      chosen = &c;
      break;
    }
  if (chosen == nullptr && candidates.size() == 1) chosen = &candidates.front();
  if (chosen == nullptr) return std::unexpected(CaptureError::of(CaptureError::Kind::NoSuchOutput));

  auto duplication = system.duplicate_output(chosen->adapter, chosen->output);
  if (!duplication) return std::unexpected(capture_error_from_hresult(duplication.error()));
  auto desc = (*duplication)->desc();
  auto format = CapturePixelFormat::from_number(desc.format);
  bool same = desc.width == state.width && desc.height == state.height &&
              std::uint32_t(chosen->desc.rect.width()) == state.width &&
              std::uint32_t(chosen->desc.rect.height()) == state.height && format == state.format &&
              (format.known() || desc.format == state.dxgi_format);
  if (!same) return std::unexpected(CaptureError::of(CaptureError::Kind::OutputChanged));

  state.wgc.reset();
  if (format.wide()) {
    auto wgc = start_wgc(system, chosen->desc.monitor, std::uint32_t(chosen->desc.rect.width()),
                         std::uint32_t(chosen->desc.rect.height()));
    if (wgc) {
      state.wgc = std::move(*wgc);
    } else {
      state.wgc_notice = fmt::format(
          "no se pudo reabrir la captura HDR de la pantalla ({}); se sigue con la copia del escritorio, que en HDR suele entregar "
          "negro",
          wgc.error().words());
    }
  }
  state.adapter_index = chosen->adapter;
  state.output_index = chosen->output;
  state.output = chosen->desc;
  // The old duplication's memory goes with it: the newest image moves into the ring first.
  if (state.mapped) {
    auto& slot = state.copies[state.current_slot()];
    std::size_t row = std::min(slot.pitch(), state.mapped->pitch);
    for (std::uint32_t y = 0; y < state.height; ++y) std::memcpy(slot.row(y), state.mapped->row(y), row);
    state.mapped.reset();
  }
  state.unseen_all = true;
  state.duplication = std::move(*duplication);
  state.desktop_in_system_memory = desc.in_system_memory;
  return {};
}

std::vector<std::byte> convert_snapshot(std::span<const std::byte> bgra, CapturePixelFormat format,
                                        float sdr_white_nits) {
  std::size_t pixels = bgra.size() / 4;
  auto at = [&](std::size_t i, int c) { return std::to_integer<std::uint8_t>(bgra[i * 4 + c]); };
  if (format == CapturePixelFormat::rgba16_float()) {
    std::uint16_t table[256];
    for (int v = 0; v < 256; ++v) {
      float value = srgb_decode(static_cast<float>(v) / 255.0f) * (sdr_white_nits / 80.0f);
      std::uint16_t half = float_to_half(value);
      table[v] = (half & 0x7FFF) >= 0x7C00 ? std::uint16_t(0x7BFF) : half;
    }
    std::vector<std::byte> out(pixels * 8);
    for (std::size_t i = 0; i < pixels; ++i) {
      const std::uint16_t px[4] = {table[at(i, 2)], table[at(i, 1)], table[at(i, 0)], 0x3C00};
      std::memcpy(out.data() + i * 8, px, 8);
    }
    return out;
  }
  if (format == CapturePixelFormat::rgb10a2()) {
    std::vector<std::byte> out(pixels * 4);
    auto ten = [](std::uint32_t c) { return (c << 2) | (c >> 6); };
    for (std::size_t i = 0; i < pixels; ++i) {
      std::uint32_t px = ten(at(i, 2)) | (ten(at(i, 1)) << 10) | (ten(at(i, 0)) << 20) | (3u << 30);
      std::memcpy(out.data() + i * 4, &px, 4);
    }
    return out;
  }
  return {bgra.begin(), bgra.end()};
}

bool take_gdi_snapshot(CaptureState& state, stream_contract::StreamCounters& counters,
                       const stream_contract::HostEventSender& events) {
  auto desc = state.system->output_desc(state.adapter_index, state.output_index);
  if (!desc) return false;
  auto bgra = state.system->screen_snapshot(desc->rect);
  if (!bgra) return false;
  auto converted = convert_snapshot(*bgra, state.format, state.sdr_white_nits);
  auto& slot = state.copies[state.next_slot];
  std::size_t bytes_per_pixel = platform::capture_format_bytes(state.dxgi_format);
  std::size_t row = std::size_t(desc->rect.width()) * bytes_per_pixel;
  std::size_t copy_row = std::min(row, std::size_t(state.width) * bytes_per_pixel);
  std::uint32_t rows = std::min<std::uint32_t>(state.height, std::uint32_t(desc->rect.height()));
  for (std::uint32_t y = 0; y < rows; ++y) std::memcpy(slot.row(y), converted.data() + y * row, copy_row);
  advance(state);
  counters.gdi_snapshots.fetch_add(1);
  if (state.wgc) {
    stream_contract::log_event(
        events, fmt::format("vídeo: la captura HDR de la pantalla no ha entregado ningún fotograma en {} s pese a "
                            "pedir un repintado cada {} ms; la primera imagen sale de una foto GDI, que en HDR "
                            "puede ser negra",
                            6, 250));
  } else if (state.format.wide()) {
    stream_contract::log_event(
        events,
        "vídeo: el escritorio en HDR no ha entregado ningún fotograma ni tras pedir un repintado; la primera "
        "imagen sale de una foto GDI, que en HDR puede ser negra");
  }
  return true;
}

}  // namespace larkspool::stream_capture
