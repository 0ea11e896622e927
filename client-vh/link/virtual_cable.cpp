// Virtual audio cable search over the audio layer's active endpoints.
#include "client-vh/link/virtual_cable.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "core/files/durable_file.h"
#include "core/files/paths.h"
#include "core/files/private_files.h"

#include "platform/audio/audio.h"

namespace larkspool::client_vh {

namespace {

// Finds a cable by listing the sound server's render and capture endpoints and pairing two of them
// by name; the same server is also used to make and remove the program's own virtual microphone.
// That second half keeps its only record on disk, in a small witness file. The file goes down
// before the devices are made, and comes off only after their removal succeeds or their making
// fails. The two conditional removals start from that file and do nothing when it is absent.
bool looks_like_cable(std::string name) {
  // Works on the by-value copy, so the pairing later compares names with their case intact. Bytes
  // outside A to Z, UTF-8 sequences included, stay as they are whatever the locale.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  constexpr std::array<std::string_view, 2> marks{"cable", "virtual"};
  return std::any_of(marks.begin(), marks.end(),
                     [&](std::string_view mark) { return name.find(mark) != std::string::npos; });
}

}  // namespace

std::optional<EndpointLists> list_active_endpoints(const platform::SoundServer& server) {
  auto as_cable_endpoints = [](const std::vector<platform::AudioDevice>& devices) {
    std::vector<CableEndpoint> out;
    for (const auto& d : devices) out.push_back({d.id, d.name, d.channels, d.is_default});
    return out;
  };
  auto render = platform::list_audio_devices(server, platform::AudioFlow::Render);
  // An empty result means the listing failed; a system with no endpoints still gives lists, just
  // empty ones.
  if (!render) return std::nullopt;
  auto capture = platform::list_audio_devices(server, platform::AudioFlow::Capture);
  if (!capture) return std::nullopt;
  return EndpointLists{as_cable_endpoints(*render), as_cable_endpoints(*capture)};
}

std::optional<VirtualCable> pick_virtual_cable(const EndpointLists& lists) {
  // List order decides: the first render endpoint with a partner wins, whatever its channel count
  // or default flag. One without a partner is passed over and the search goes on.
  for (const auto& render : lists.render) {
    // The virtual microphone this program makes is its own, not a cable a user installed.
    if (render.id.starts_with(platform::virtual_mic_prefix) || !looks_like_cable(render.name)) continue;
    for (const auto& capture : lists.capture) {
      // The match is exact: a render "Virtual Cable" pairs with a capture "Virtual Cable", but
      // "CABLE Input" finds no partner in "CABLE Output".
      if (capture.name == render.name) return VirtualCable{render, capture};
    }
  }
  return std::nullopt;
}

std::optional<VirtualCable> find_virtual_cable(const platform::SoundServer& server) {
  auto lists = list_active_endpoints(server);
  if (!lists) return std::nullopt;
  return pick_virtual_cable(*lists);
}

bool sound_service_answers(const platform::SoundServer& server) {
  // An empty list still counts as an answer; only a failed listing gives false.
  return platform::list_audio_devices(server, platform::AudioFlow::Render).has_value();
}

std::optional<std::filesystem::path> virtual_mic_witness(const core::DataPlaces& places) {
  // Only folders no other account can enter: a fixed name in a shared folder could be a link to
  // a file of the user's, or a file someone else made first.
  if (auto folder = core::data_folder(places)) return *folder / "virtual-mic.txt";
  if (auto runtime = core::runtime_folder(places)) return *runtime / "larkspool-virtual-mic.txt";
  // With no path, making the microphone is refused, the presence check says no and removing the
  // witness does nothing.
  return std::nullopt;
}

namespace {

bool witness_present(const core::DataPlaces& places) {
  std::error_code error;
  auto witness = virtual_mic_witness(places);
  // The error_code overload returns false instead of throwing, so a check that fails reads as no
  // witness.
  return witness && std::filesystem::exists(*witness, error);
}

void remove_witness(const core::DataPlaces& places) {
  std::error_code ignored;
  if (auto witness = virtual_mic_witness(places)) std::filesystem::remove(*witness, ignored);
}

}  // namespace

platform::AudioResult<platform::VirtualMicrophone> make_phone_microphone(const platform::SoundServer& server,
                                                                         const core::DataPlaces& places) {
  // Written first: a run that dies between the two leaves the witness, never devices without one.
  // Without a place for it, or when it cannot be written whole, no devices are made.
  auto witness = virtual_mic_witness(places);
  if (!witness) return platform::audio_fail(platform::AudioError::Kind::Unavailable);
  // Sink name on the first line, source name on the second. The checks here look only at whether
  // the file exists, not at this text.
  auto text = fmt::format("{}\n{}\n", platform::virtual_mic_sink, platform::virtual_mic_source);
  if (!core::write_file_synced(*witness, text, core::private_file_mode))
    return platform::audio_fail(platform::AudioError::Kind::Unavailable);
  auto made = platform::make_virtual_microphone(server);
  // The witness would otherwise send the next start to remove devices that this call reported as
  // not made.
  if (!made) remove_witness(places);
  return made;
}

std::string remove_phone_microphone(const platform::SoundServer& server, const core::DataPlaces& places) {
  auto removed = platform::remove_virtual_microphone(server);
  // Returning before the witness is removed is what makes the retry promised in the message
  // happen: the next start finds the file and tries again.
  if (!removed)
    return fmt::format(
        "micrófono del móvil: no se pudo quitar el micrófono virtual de PulseAudio ({}); se "
        "intentará al volver a arrancar",
        removed.error().display_text());
  remove_witness(places);
  return fmt::format("micrófono del móvil: quitado el micrófono virtual «{}» de PulseAudio",
                     platform::virtual_mic_description);
}

std::optional<std::string> remove_phone_microphone_if_made(const platform::SoundServer& server,
                                                           const core::DataPlaces& places) {
  if (!witness_present(places)) return std::nullopt;
  return remove_phone_microphone(server, places);
}

std::optional<std::string> remove_leftover_phone_microphone(const platform::SoundServer& server,
                                                            const core::DataPlaces& places) {
  if (!witness_present(places)) return std::nullopt;
  auto removed = platform::remove_virtual_microphone(server);
  if (!removed)
    return fmt::format(
        "micrófono del móvil: una ejecución anterior dejó el micrófono virtual y no se pudo quitar "
        "({}); se intentará al volver a arrancar",
        removed.error().display_text());
  remove_witness(places);
  // The removal's value is the number of modules it took away, and it is printed even when it is
  // 0.
  return fmt::format(
      "micrófono del móvil: quitado el micrófono virtual que dejó una ejecución anterior ({} "
      "módulos de PulseAudio)",
      *removed);
}

}  // namespace larkspool::client_vh
