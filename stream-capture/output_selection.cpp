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
