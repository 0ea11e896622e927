// Debug text of a display mode change.
#include "stream-host/contract/mode_change.h"

#include <fmt/format.h>

namespace larkspool::stream_host {

// Picks the text by the alternative the outcome holds, through one visitor overload for each; an
// alternative added to the variant without an overload here stops the build.
std::string mode_change_text(const ModeChange& outcome) {
  struct Visitor {
    std::string operator()(const ModeChange::AlreadyThere&) const { return "AlreadyThere"; }
    std::string operator()(const ModeChange::NoSuchMode&) const { return "NoSuchMode"; }
    std::string operator()(const ModeChange::Refused& r) const { return fmt::format("Refused({})", r.code); }
    std::string operator()(const ModeChange::Changed& c) const {
      // A missing earlier mode prints as None, so a change to 1280x720 at 60 ends in "refresh: 60,
      // previous: None }".
      auto previous = c.previous ? fmt::format("Some(({}, {}, {}))", c.previous->width, c.previous->height,
                                               c.previous->refresh)
                                 : std::string("None");
      return fmt::format("Changed {{ width: {}, height: {}, refresh: {}, previous: {} }}", c.width, c.height, c.refresh,
                         previous);
    }
  };
  return std::visit(Visitor{}, outcome.value);
}

}  // namespace larkspool::stream_host
