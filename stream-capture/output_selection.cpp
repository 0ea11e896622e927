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

std::string gpu_priority_line(platform::ThreadClass obtained) {
  using platform::ThreadClass;
  std::string_view process = obtained == ThreadClass::Realtime      ? "tiempo real"
                             : obtained == ThreadClass::High        ? "alta"
                             : obtained == ThreadClass::AboveNormal ? "por encima de lo normal"
                                                                    : "sin cambio (el sistema no lo ha permitido)";
  // There is no device priority to set: "sin cambio" is what was done to it.
  return fmt::format("prioridad en la GPU: proceso {} · hilo de captura sin cambio{}", process,
                     obtained == ThreadClass::Realtime
                         ? ""
                         : " (el «tiempo real», SCHED_FIFO, pide CAP_SYS_NICE o un límite RLIMIT_RTPRIO)");
}

void raise_gpu_priority(const stream_contract::HostEventSender& events) {
  // Composition and encoding run on this thread and on helpers it starts afterwards, which inherit
  // its priority: raising it is what raising the GPU's work means here. Real time is not asked for:
  // a real-time thread that spins to its deadlines could starve the X server it captures from.
  stream_contract::log_event(events, gpu_priority_line(platform::raise_thread_class()));
}

}  // namespace larkspool::stream_capture
