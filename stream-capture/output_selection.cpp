// Output enumeration, selection and opening.
#include "stream-capture/output_selection.h"

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "platform/process/thread.h"

namespace larkspool::stream_capture {

core::Expected<std::vector<CaptureOutput>, CaptureError> list_capture_outputs(platform::CaptureSystem& system) {
  auto outputs = system.outputs();
  if (!outputs) return std::unexpected(capture_error_from(outputs.error()));
  return std::move(*outputs);
}

std::optional<std::string> primary_output_name(platform::CaptureSystem& system) {
  auto outputs = list_capture_outputs(system);
  if (!outputs || outputs->empty()) return std::nullopt;
  return outputs->front().name;
}

bool same_device_name(std::string_view a, std::string_view b) { return core::equal_ignoring_ascii_case(a, b); }

OutputSelection select_capture_output(const std::vector<CaptureOutput>& outputs, std::string_view wanted,
                                      const stream_contract::HostEventSender& events) {
  auto pick = [](const CaptureOutput& o) { return OutputSelection{o.name, o.rect.left, o.rect.top}; };
  std::string_view name = core::trim_unicode_space(wanted);
  if (!name.empty()) {
    for (const auto& o : outputs)
      if (same_device_name(o.name, name)) return pick(o);
    stream_contract::log_event(
        events, fmt::format("la pantalla elegida ({}) no está disponible; se transmite la principal", name));
  }
  if (!outputs.empty()) return pick(outputs.front());
  return OutputSelection{};
}

core::Expected<CaptureOutput, CaptureError> open_capture_output(platform::CaptureSystem& system,
                                                                const OutputSelection& selection) {
  auto outputs = list_capture_outputs(system);
  if (!outputs) return std::unexpected(outputs.error());
  for (auto& o : *outputs)
    if (o.name == selection.device_name) return std::move(o);
  return std::unexpected(CaptureError::of(CaptureError::Kind::NoSuchOutput));
}

std::string video_priority_line(platform::ThreadClass obtained, int nice) {
  using platform::ThreadClass;
  std::string obtained_text =
      obtained == ThreadClass::Realtime ? std::string("tiempo real")
      : obtained == ThreadClass::Normal
          ? fmt::format("sin cambio (nice {}: subirla pide CAP_SYS_NICE o un límite RLIMIT_NICE)", nice)
          : fmt::format("{} (nice {})", obtained == ThreadClass::High ? "alta" : "por encima de lo normal", nice);
  return fmt::format("prioridad de los hilos de vídeo (captura, composición y codificación): {}", obtained_text);
}

void raise_video_priority(const stream_contract::HostEventSender& events) {
  // Composition and encoding run on this thread and on helpers it starts afterwards, which inherit
  // its priority. X gives no priority to set on the graphics card's work, so the threads' own is
  // what is raised and what the line names. Real time is not asked for: a real-time thread that
  // spins to its deadlines could starve the X server it captures from.
  auto obtained = platform::raise_thread_class();
  stream_contract::log_event(events, video_priority_line(obtained, platform::current_thread_nice()));
}

}  // namespace larkspool::stream_capture
