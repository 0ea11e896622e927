// The search for a virtual audio cable, through which the phone's microphone reaches the PC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace larkspool::client_vh {

// One active audio endpoint as the audio layer lists it.
struct CableEndpoint {
  std::string id;
  std::string name;
  std::uint32_t channels = 0;
  bool is_default = false;

  bool operator==(const CableEndpoint&) const = default;
};

// The render side that programs play into and the capture side that hears it.
struct VirtualCable {
  CableEndpoint render;
  CableEndpoint capture;
};

struct EndpointLists {
  std::vector<CableEndpoint> render;
  std::vector<CableEndpoint> capture;
};

// The active render and capture endpoints; none when the system cannot list them.
std::optional<EndpointLists> list_active_endpoints();

// The first render endpoint whose ASCII-lower-cased name holds "cable", "virtual", "voicemeeter" or
// "vb-audio", with the first capture endpoint of byte-for-byte the same name.
std::optional<VirtualCable> pick_virtual_cable(const EndpointLists& lists);

// Lists the endpoints and picks; none when they cannot be listed or no pair exists.
std::optional<VirtualCable> find_virtual_cable();

}  // namespace larkspool::client_vh
