// How the server says no to a peer, whichever part refuses it.
#pragma once

#include <string>
#include <string_view>

#include "rendezvous-server/door/peer.h"
#include "rendezvous-server/server_limits.h"
#include "rendezvous-server/server_log.h"

namespace larkspool::rendezvous_server {

// The peer is told why, the log says so (folded by reason), and the connection ends once the
// error line has left. `who` names the peer before its address ("the caller at").
void refuse(ServerLog& log, Peer& peer, std::string_view who, std::string_view why);

// Why a peer that sent too many lines asking for nothing is refused.
std::string idle_lines_why(const ServerLimits& limits);

}  // namespace larkspool::rendezvous_server
