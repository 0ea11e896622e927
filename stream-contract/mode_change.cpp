// What a display mode change did, as the log says it.
#include "stream-contract/mode_change.h"

#include <fmt/format.h>

namespace larkspool::stream_contract {

// Puts the outcome of a mode change into one Spanish phrase by visiting its variant. Visitor has
// an overload for each outcome and no catch-all, so a new outcome needs its words here.
std::string mode_change_text(const ModeChange& outcome) {
  struct Visitor {
    std::string operator()(const ModeChange::AlreadyThere&) const { return "ya estaba en ese modo"; }
    std::string operator()(const ModeChange::NoSuchMode&) const { return "la pantalla no tiene ese modo"; }
    std::string operator()(const ModeChange::Refused& r) const {
      if (!r.why.empty()) return r.why;
      return "el sistema de pantallas rechazó el modo";
    }
    std::string operator()(const ModeChange::Changed& c) const {
      auto now = fmt::format("pasó a {}×{}@{}", c.width, c.height, c.refresh);
      // Tested before previous is dereferenced below. From 1280×720@60 to 1920×1080@60 the result
      // is "pasó a 1920×1080@60 (antes 1280×720@60)".
      if (!c.previous) return now + " (no se pudo leer el modo anterior)";
      return fmt::format("{} (antes {}×{}@{})", now, c.previous->width, c.previous->height, c.previous->refresh);
    }
  };
  return std::visit(Visitor{}, outcome.value);
}

}  // namespace larkspool::stream_contract
