// The roads back for the default output.
#include "stream-audio/default_output_restore.h"

#include <system_error>

#include <fmt/format.h>

#include "stream-audio/audio_endpoints.h"

namespace larkspool::stream_audio {

// Consumes the witness, then undoes the session in two steps: the default output goes back first,
// and the stream sink is removed after it. The steps are independent, so a failed listing skips
// the first but not the second. Only a failed removal writes the witness again.
std::vector<std::string> restore_default_output_at_start(const platform::SoundServer& server,
                                                         const std::filesystem::path& witness) {
  std::vector<std::string> lines;
  auto pair = read_audio_witness(witness);
  if (!pair) return lines;
  std::error_code ignored;
  std::filesystem::remove(witness, ignored);
  const auto& [sink, previous] = *pair;
  auto outputs = enumerate_audio_endpoints(server, 0);
  if (outputs) {
    bool sink_is_default = false;
    // The id stands in for the name in the log line when the previous output is no longer listed.
    std::string name = previous;
    for (const auto& e : *outputs) {
      if (e.is_default && e.id == sink) sink_is_default = true;
      if (e.id == previous) name = e.name;
    }
    // If another output has become the default since, it is left alone. The line is logged only
    // when all three roles were set.
    if (sink_is_default && set_default_audio_endpoint(server, previous))
      lines.push_back("audio: se ha devuelto la salida por defecto a «" + name +
                      "» (la sesión anterior no llegó a restaurarla)");
  }
  if (platform::is_stream_sink(sink)) {
    auto removed = platform::remove_stream_sink(server);
    if (!removed) {
      (void)write_audio_witness(witness, sink, previous);
      lines.push_back(
          fmt::format("audio: no se pudo quitar de PulseAudio la salida «{}» que dejó una sesión "
                      "anterior ({}); se intentará otra vez",
                      platform::stream_sink_description, removed.error().display_text()));
    } else if (*removed > 0) {
      lines.push_back(fmt::format("audio: se ha quitado de PulseAudio la salida «{}» que dejó una sesión anterior",
                                  platform::stream_sink_description));
    }
  }
  return lines;
}

}  // namespace larkspool::stream_audio
