// Virtual audio cable search over the audio layer's active endpoints.
#include "client-vh/link/virtual_cable.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/audio/audio.h"

namespace larkspool::client_vh {

namespace {

bool looks_like_cable(std::string name) {
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  constexpr std::array<std::string_view, 4> marks{"cable", "virtual", "voicemeeter", "vb-audio"};
  return std::any_of(marks.begin(), marks.end(),
                     [&](std::string_view mark) { return name.find(mark) != std::string::npos; });
}

}  // namespace

std::optional<EndpointLists> list_active_endpoints() {
  auto as_cable_endpoints = [](const std::vector<platform::AudioDevice>& devices) {
    std::vector<CableEndpoint> out;
    for (const auto& d : devices) out.push_back({d.id, d.name, d.channels, d.is_default});
    return out;
  };
  auto render = platform::list_audio_devices(platform::AudioFlow::Render);
  if (!render) return std::nullopt;
  auto capture = platform::list_audio_devices(platform::AudioFlow::Capture);
  if (!capture) return std::nullopt;
  return EndpointLists{as_cable_endpoints(*render), as_cable_endpoints(*capture)};
}

std::optional<VirtualCable> pick_virtual_cable(const EndpointLists& lists) {
  for (const auto& render : lists.render) {
    if (!looks_like_cable(render.name)) continue;
    for (const auto& capture : lists.capture) {
      if (capture.name == render.name) return VirtualCable{render, capture};
    }
  }
  return std::nullopt;
}

std::optional<VirtualCable> find_virtual_cable() {
  auto lists = list_active_endpoints();
  if (!lists) return std::nullopt;
  return pick_virtual_cable(*lists);
}

}  // namespace larkspool::client_vh
