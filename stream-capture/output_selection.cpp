// Output enumeration, selection and opening.
#include "stream-capture/output_selection.h"

#include <fmt/format.h>

#include "core/text/ascii.h"
#include "core/text/utf8.h"
#include "platform/process/thread.h"

namespace larkspool::stream_capture {

namespace {

std::optional<std::size_t> first_primary(const std::vector<OutputInfo>& outputs) {
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (outputs[i].attached && !outputs[i].software_adapter) return i;
  return std::nullopt;
}

}  // namespace

core::Expected<std::vector<OutputInfo>, CaptureError> enumerate_dxgi_outputs(platform::CaptureSystem& system) {
  std::vector<OutputInfo> outputs;
  std::uint32_t adapters = system.adapter_count();
  for (std::uint32_t a = 0; a < adapters; ++a) {
    auto adapter = system.adapter_desc(a);
    if (!adapter) return std::unexpected(capture_error_from_hresult(adapter.error()));
    std::uint32_t count = system.output_count(a);
    for (std::uint32_t o = 0; o < count; ++o) {
      auto desc = system.output_desc(a, o);
      if (!desc) return std::unexpected(capture_error_from_hresult(desc.error()));
      auto colour = system.output_colour(a, o);
      outputs.push_back(OutputInfo{adapter->description, desc->device_name, desc->rect.left, desc->rect.top,
                                   desc->rect.right, desc->rect.bottom, a, o, adapter->software, desc->attached,
                                   colour && colour->colour_space == platform::colour_space_hdr10});
    }
  }
  return outputs;
}

std::optional<std::string> primary_output_name(platform::CaptureSystem& system) {
  auto outputs = enumerate_dxgi_outputs(system);
  if (!outputs) return std::nullopt;
  auto index = first_primary(*outputs);
  if (!index) return std::nullopt;
  return (*outputs)[*index].device_name;
}

bool same_device_name(std::string_view a, std::string_view b) { return core::equal_ignoring_ascii_case(a, b); }

OutputSelection select_capture_output(const std::vector<OutputInfo>& outputs, std::string_view wanted,
                                      const stream_contract::HostEventSender& events) {
  auto pick = [](const OutputInfo& o) {
    return OutputSelection{o.adapter_index, o.output_index, o.device_name, o.left, o.top};
  };
  std::string_view name = core::trim_unicode_space(wanted);
  if (!name.empty()) {
    for (const auto& o : outputs)
      if (o.attached && same_device_name(o.device_name, name)) return pick(o);
    stream_contract::log_event(
        events, fmt::format("la pantalla elegida ({}) no está disponible; se transmite la principal", name));
  }
  if (auto index = first_primary(outputs)) return pick(outputs[*index]);
  return OutputSelection{};
}

core::Expected<platform::OutputDesc, CaptureError> open_capture_output(platform::CaptureSystem& system,
                                                                       const OutputSelection& selection) {
  auto no_such = std::unexpected(CaptureError::of(CaptureError::Kind::NoSuchOutput));
  if (selection.adapter_index >= system.adapter_count()) return no_such;
  if (!system.adapter_desc(selection.adapter_index)) return no_such;
  if (selection.output_index >= system.output_count(selection.adapter_index)) return no_such;
  auto desc = system.output_desc(selection.adapter_index, selection.output_index);
  if (!desc) return std::unexpected(capture_error_from_hresult(desc.error()));
  if (!desc->attached) return std::unexpected(CaptureError::of(CaptureError::Kind::OutputNotAttached));
  return *desc;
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
