// Virtual audio cable search. The audio layer is not built yet, so the endpoints cannot be listed
// and no cable is ever found; the pairing rule itself is complete.
#include "client-vh/link/virtual_cable.h"

#include <algorithm>
#include <array>
#include <string_view>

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
  // Nothing to ask until the audio layer exists: the same answer as a failed enumeration.
  return std::nullopt;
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
