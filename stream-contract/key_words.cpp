// The log's words for the page keys of the host and its session side.
#include "stream-contract/key_words.h"

#include <utility>

#include "platform/audio/audio.h"

namespace larkspool::stream_contract {

// Finds the Spanish log text for a page key by exact, case-sensitive comparison: first a fixed
// table, then the keys of the sound errors, and last a general phrase. It returns a view and
// copies nothing, so whatever it returns has to refer to text that outlives the call; the table's
// literals do.
std::string_view key_words(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> words[] = {
      {"host.apps.error.spawn", "no se pudo arrancar la aplicación"},
      {"host.apps.error.launch", "no se pudo arrancar la aplicación"},
      {"host.error.bind", "no se pudieron abrir los puertos del host"},
      {"host.error.tls", "no se pudo preparar la conexión segura del host"},
      {"host.error.sharedStreamSocket", "el puerto de vídeo lo tiene otra sesión"},
      {"host.error.identityGenerate", "no se pudo crear la identidad del host"},
      {"host.error.identityUnreadable", "no se pudo leer la identidad del host"},
      {"host.error.identityUnwritable", "no se pudo guardar la identidad del host"},
      {"host.error.badCertificate", "el certificado del host no es válido"},
      {"audio.error.unsupportedChannels", "ese número de canales no se admite"},
      {"capture.error.accessLost", "se perdió el acceso a la pantalla"},
      {"capture.error.noSuchOutput", "esa pantalla no existe"},
      {"capture.error.outputBusy", "la pantalla la usa otro programa"},
      {"capture.error.system", "la captura de pantalla dio un error"},
      {"capture.error.unsupported", "esta pantalla no se puede capturar"},
      {"capture.error.unsupportedFormat", "el formato de la pantalla no se admite"},
      {"encode.error.backend", "el codificador de vídeo falló"},
      {"encode.error.busy", "el codificador de vídeo está ocupado"},
      {"encode.error.invalidConfig", "el codificador no admite esos ajustes"},
      {"encode.error.system", "el codificador de vídeo dio un error"},
      {"encode.error.unavailable", "no hay codificador de vídeo"},
      {"encode.error.unsupportedCodec", "el códec pedido no se admite"},
  };
  // The first match wins, so a key listed here hides the same key among the sound errors below.
  for (const auto& [known, text] : words)
    if (key == known) return text;
  // The sound's own words, as its errors say them.
  using Audio = platform::AudioError::Kind;
  // Each kind is built into an error just to compare its key, so the sound's texts are not
  // repeated in the table. The error ends with its loop step, so words() has to refer to text that
  // outlives it.
  for (auto kind : {Audio::Unavailable, Audio::DeviceLost, Audio::UnsupportedFormat, Audio::Encoder, Audio::System})
    if (platform::AudioError error{kind, 0}; key == error.key()) return error.words();
  // An empty or unknown key ends here, so notice() still has words before its colon, as in "fallo
  // del host: " and the detail.
  return "fallo del host";
}

}  // namespace larkspool::stream_contract
