// The search for a virtual audio cable a user set up, through which the phone's microphone reaches
// the PC; without one the program makes its own virtual microphone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/files/paths.h"
#include "platform/audio/audio.h"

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

// Each of these asks the sound service handed in.
// The active render and capture endpoints; none when the system cannot list them.
std::optional<EndpointLists> list_active_endpoints(const platform::SoundServer& server);

// The first render endpoint whose ASCII-lower-cased name holds "cable" or "virtual" (a sink a user
// made or installed, not the program's own virtual microphone), with the first capture endpoint of
// byte-for-byte the same name.
std::optional<VirtualCable> pick_virtual_cable(const EndpointLists& lists);

// Lists the endpoints and picks; none when they cannot be listed or no pair exists.
std::optional<VirtualCable> find_virtual_cable(const platform::SoundServer& server);

// Whether the sound service answers, so the program can make its own virtual microphone.
bool sound_service_answers(const platform::SoundServer& server);

// The program's own virtual microphone (platform::make_virtual_microphone) with a witness in the
// data folder, `virtual-mic.txt` (without one, `larkspool-virtual-mic.txt` in $XDG_RUNTIME_DIR):
// written before the devices are made and deleted after they are removed, so a run that ended
// without removing them is known at the next start. With neither folder, or a witness that cannot
// be written, no devices are made. Both folders are those of the places handed in.
std::optional<std::filesystem::path> virtual_mic_witness(const core::DataPlaces& places);
platform::AudioResult<platform::VirtualMicrophone> make_phone_microphone(const platform::SoundServer& server,
                                                                         const core::DataPlaces& places);
// Removes the devices, then the witness (kept when the removal failed); the log line.
std::string remove_phone_microphone(const platform::SoundServer& server, const core::DataPlaces& places);
// At start: a witness left by an earlier run means its devices may still be there, and they are
// removed. The log line; none when no witness was left.
std::optional<std::string> remove_leftover_phone_microphone(const platform::SoundServer& server,
                                                            const core::DataPlaces& places);
// At exit: the devices and their witness removed when there is a witness; the log line, none when not.
std::optional<std::string> remove_phone_microphone_if_made(const platform::SoundServer& server,
                                                           const core::DataPlaces& places);

}  // namespace larkspool::client_vh
