// The known reasons a vibration was not felt: their words and the page's keys.
#include "client-vh/context/haptic_command.h"

namespace larkspool::client_vh {

// Gives each known haptic failure its fixed log words here and its page key in the function below.
// Both switch over the same enum, so a new reason needs a case in each.
HapticFailure haptic_failure(HapticFailure::Why why) {
  using Why = HapticFailure::Why;
  std::string_view text;
  switch (why) {
    case Why::NoPad: text = "sin mando adjunto"; break;
    case Why::AttachmentEnded: text = "el adjunto terminó"; break;
    case Why::BridgeSilent: text = "sin respuesta del puente"; break;
    case Why::NoHapticOutput: text = "sin salida háptica"; break;
    case Why::NotYet:
      text =
          "Linux aún no presenta el mando como dispositivo de juego (evdev): espera el anuncio del mando. La silueta "
          "funciona porque el puente lo lee directamente";
      break;
    case Why::NoTriggerMotors:
      text = "este mando no tiene motores en los gatillos; solo vibran los de las empuñaduras";
      break;
    // Leaves the text empty: Said has no fixed words, and HapticFailure::said takes them from its
    // caller instead.
    case Why::Said: break;
  }
  return HapticFailure{why, std::string(text)};
}

// The views returned point at string literals, so callers may keep them without owning a copy.
std::string_view haptic_failure_key(HapticFailure::Why why) {
  using Why = HapticFailure::Why;
  switch (why) {
    case Why::NoPad: return "tools.vib.why.noPad";
    case Why::AttachmentEnded: return "tools.vib.why.attachEnded";
    case Why::BridgeSilent: return "tools.vib.why.bridgeSilent";
    case Why::NoHapticOutput: return "tools.vib.noHaptic";
    case Why::NotYet: return "tools.vib.why.notYet";
    case Why::NoTriggerMotors: return "tools.vib.why.noTriggerMotors";
    case Why::Said: break;
  }
  // Said ends here, and the empty view means there is no key.
  return {};
}

}  // namespace larkspool::client_vh
