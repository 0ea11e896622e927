// The start's road back for the default output.
#include "stream-audio/default_output_restore.h"

#include <system_error>

#include "stream-audio/audio_endpoints.h"

namespace larkspool::stream_audio {

std::optional<std::string> restore_default_output_at_start(const std::filesystem::path& witness) {
  auto pair = read_audio_witness(witness);
  if (!pair) return std::nullopt;
  std::error_code ignored;
  std::filesystem::remove(witness, ignored);
  const auto& [sink, previous] = *pair;
  auto outputs = enumerate_audio_endpoints(0);
  if (!outputs) return std::nullopt;
  bool sink_is_default = false;
  std::string name = previous;
  for (const auto& e : *outputs) {
    if (e.is_default && e.id == sink) sink_is_default = true;
    if (e.id == previous) name = e.name;
  }
  if (!sink_is_default || !set_default_audio_endpoint(previous)) return std::nullopt;
  return "audio: se ha devuelto la salida por defecto a «" + name + "» (la sesión anterior no llegó a restaurarla)";
}

}  // namespace larkspool::stream_audio
