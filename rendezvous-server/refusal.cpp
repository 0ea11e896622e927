// Refusing a peer.
#include "rendezvous-server/refusal.h"

#include <fmt/format.h>

#include "rendezvous-server/switch/caller_lines.h"

namespace larkspool::rendezvous_server {

// Turns a peer away in a fixed order: the log line, then the error line, then a close that waits
// until that line is flushed.
void refuse(ServerLog& log, Peer& peer, std::string_view who, std::string_view why) {
  log.note(fmt::format("refused: {}", why),
           fmt::format("rendezvous: refused {} {}: {}", who, peer.address_text(), why));
  peer.send(caller_error(why));
  peer.close_after_flush();
}

std::string idle_lines_why(const ServerLimits& limits) {
  // The cast drops fractions: a beat of 2500 ms reads as 2 s.
  return fmt::format("more than {} lines that ask for nothing within {} s", limits.max_idle_lines,
                     std::chrono::duration_cast<std::chrono::seconds>(limits.beat).count());
}

}  // namespace larkspool::rendezvous_server
