// Endpoint operations over the platform's audio layer.
#include "stream-audio/audio_endpoints.h"

#include "core/files/private_files.h"
#include "core/files/store_file.h"
#include "core/text/ascii.h"

namespace larkspool::stream_audio {

// Platform devices become endpoints here, and the UI list and the channel lookup both use that
// listing with flow 0, turning its error into an empty list or 0. The rest of the code handles the
// witness, a text of two key lines: write_audio_witness stores what audio_witness_text builds, and
// read_audio_witness passes the stored text to parse_audio_witness_text, which checks its encoding
// before looking for keys. Nothing is kept between calls.
AudioResult<std::vector<AudioEndpoint>> enumerate_audio_endpoints(const platform::SoundServer& server,
                                                                  std::uint32_t flow) {
  auto devices = platform::list_audio_devices(server,
                                              flow == 0 ? platform::AudioFlow::Render : platform::AudioFlow::Capture);
  if (!devices) return std::unexpected(devices.error());
  std::vector<AudioEndpoint> endpoints;
  for (const auto& d : *devices) {
    // Outputs are later matched by id, so a device without one could not be chosen and is left
    // out.
    if (d.id.empty()) continue;
    endpoints.push_back({d.id, d.name.empty() ? d.id : d.name, d.channels, d.is_default, d.is_virtual});
  }
  return endpoints;
}

std::vector<AudioEndpoint> audio_endpoints_for_ui(const platform::SoundServer& server) {
  auto endpoints = enumerate_audio_endpoints(server, 0);
  return endpoints ? std::move(*endpoints) : std::vector<AudioEndpoint>{};
}

std::uint32_t default_endpoint_channels(const platform::SoundServer& server, const std::optional<std::string>& id) {
  auto endpoints = enumerate_audio_endpoints(server, 0);
  if (!endpoints) return 0;
  // An id that matches no output gives 0, not the default output's count.
  for (const auto& e : *endpoints)
    if ((id && !id->empty()) ? e.id == *id : e.is_default) return e.channels;
  return 0;
}

AudioResult<void> set_default_audio_endpoint(const platform::SoundServer& server, const std::string& id) {
  AudioResult<void> outcome;
  for (int role = 0; role < 3; ++role) {
    auto set = platform::set_default_output_for_role(server, id, role);
    // A later success does not clear the error: if role 0 fails and roles 1 and 2 succeed, the
    // caller still gets role 0's error.
    if (!set) outcome = std::unexpected(set.error());
  }
  return outcome;
}

namespace {

bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = lead < 0x80           ? 1
                         : (lead >> 5) == 0x6  ? 2
                         : (lead >> 4) == 0xE  ? 3
                         : (lead >> 3) == 0x1E ? 4
                                               : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4.
    // E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    std::uint32_t cp = lead & (0x7F >> (length == 1 ? 0 : length));
    for (std::size_t k = 1; k < length; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by length, the smallest code point that needs that many bytes. C0 80 decodes to 0,
    // below 0x80, so this overlong form is refused, as are surrogates.
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> read_audio_witness(const std::filesystem::path& path) {
  auto whole = core::read_store_text(path);
  if (!whole) return std::nullopt;
  return parse_audio_witness_text(*whole);
}

std::string audio_witness_text(std::string_view sink, std::string_view previous) {
  return "sink=" + std::string(sink) + "\nprev=" + std::string(previous) + "\n";
}

core::FileResult<void> write_audio_witness(const std::filesystem::path& path, std::string_view sink,
                                           std::string_view previous) {
  (void)core::make_private_folder(path.parent_path());
  return core::write_file_synced(path, audio_witness_text(sink, previous), core::private_file_mode);
}

std::optional<std::pair<std::string, std::string>> parse_audio_witness_text(std::string_view text) {
  if (!valid_utf8(text)) return std::nullopt;
  std::string sink, prev;
  std::size_t start = 0;
  // With <= the last line is read even without a newline. At the end of the text, end becomes
  // text.size() and start goes one past it, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Lines with other keys are skipped, and when a key is repeated its last line wins.
    if (line.starts_with("sink=")) sink = core::trim_ascii_space(line.substr(5));
    if (line.starts_with("prev=")) prev = core::trim_ascii_space(line.substr(5));
    start = end + 1;
  }
  if (sink.empty() || prev.empty()) return std::nullopt;
  return std::pair{sink, prev};
}

}  // namespace larkspool::stream_audio
