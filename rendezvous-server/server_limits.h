// The bounds that keep one peer from taking the rendezvous server down. Every refusal they cause
// is an "error" line to the peer and a log line.
#pragma once

#include <chrono>
#include <cstddef>

namespace larkspool::rendezvous_server {

struct ServerLimits {
  // A longer line ends the connection (a host's full relay block is about 22 KB).
  std::size_t max_line_bytes = 64 * 1024;
  // Connections over the server; 0: as many as the descriptor limit (raised at start) allows, less
  // a reserve (descriptor_limit.h), and as many as half the machine's memory holds at
  // `bytes_per_place` each. A connection past the bound is still accepted and told why it is
  // refused.
  std::size_t max_connections = 0;
  // What one connection may cost the server at most: a line being read, the read buffer, the
  // lines queued for it, the kernel's buffers.
  std::size_t bytes_per_place = 128 * 1024;
  // Callers behind one carrier NAT share an address; a flood from one address stops here. An
  // IPv6 peer is counted by its /64, which one subscriber usually holds whole.
  std::size_t max_connections_per_address = 32;
  // Each kind of connection has places of its own, over the server and per address, so a flood of
  // one kind never takes the places of another: connections yet to prove what they are (before
  // the first line, and a PC until its proof holds), registered PCs and their callers. A caller
  // holds a place of the PC it calls (`max_calls_per_pc`), never one shared with other PCs'
  // callers. When the places of unproven connections or PCs are all held, a newcomer from a
  // less busy address takes one from the busiest (fair_places.h): the oldest unproven connection,
  // the PC that proved its identity last. 0: derived from `max_connections`, an eighth for
  // unproven connections and the rest for PCs and all their calls, so the kinds never fill the
  // server before their own places.
  std::size_t max_unproven = 0;
  std::size_t max_unproven_per_address = 4;
  std::size_t max_pcs = 0;
  std::size_t max_pcs_per_address = 8;
  std::size_t max_callers_per_address = 8;
  // Identities proven in the server's life, remembered with when they first were, so a PC that
  // proved earlier keeps ahead of newcomers when PC places run out (proven_memory.h); 0: four
  // times the PC places. One address keeps at most so many, and an identity unseen for
  // `forget_after` may give way to a new one once the memory is full.
  std::size_t max_remembered = 0;
  std::size_t max_remembered_per_address = 16;
  std::chrono::milliseconds forget_after{std::chrono::hours(24 * 30)};
  // Live connections that proved one identity tag; a newer one past it closes the oldest.
  std::size_t max_registrations_per_ident = 4;
  // Failed proofs from one address, and from one block of addresses (an IPv4 /24, an IPv6 /48, which
  // one party often holds whole), within one window; past either a proof is refused unchecked. A
  // proof that holds counts against nothing. An identity the server proved before has a budget of
  // its own beside them, which only failed proofs showing its certificate spend: as many over every
  // address as a block has, and as many as an address has from the address it last registered
  // from; so a crowd that spends its PC's block never holds that PC out, and the checks that cost a
  // signature stay bounded.
  std::size_t max_proofs_per_address = 8;
  std::size_t max_proofs_per_block = 64;
  std::chrono::milliseconds proof_window{10'000};
  // Calls one PC serves at once. Past it a new call takes the place of the newest call from the
  // busiest address when that leaves them more even; otherwise it is refused.
  std::size_t max_calls_per_pc = 8;
  std::size_t max_channels_per_call = 32;
  std::size_t max_candidates = 16;
  // Relay bytes waiting for one side of one channel. A caller past it is not read until the PC
  // takes them (back-pressure: that holds up this caller alone); a PC is never held back for one
  // channel, see below.
  std::size_t max_queued_per_channel = 256 * 1024;
  // A PC's lines are never held back for one channel: what it sends a slow caller waits at the
  // server, past the bound above for at most the stall limit, on one channel at most this much
  // (past it the channel is closed on both sides at once) ...
  std::size_t max_held_per_channel = 4 * 1024 * 1024;
  // ... and over all its callers at most this much (past it its channel holding most is closed).
  std::size_t max_held_per_pc = 8 * 1024 * 1024;
  // A call's own lines waiting for its PC (the knock, opens, closes); past it the caller is not
  // read until the PC takes them, and a call held up that way for the stall limit ends.
  std::size_t max_queued_per_call = 16 * 1024;
  // Callers' lines and bytes already waiting for a PC past which a new call is refused as busy, so
  // calls made and dropped one after another cannot pile lines up for a PC either.
  std::size_t max_queued_for_new_call = 2 * 1024 * 1024;
  // The server's own lines waiting for one peer (answers, errors, beats, and for a caller its
  // opened and close lines); past it the peer is too slow to serve and is dropped. What callers
  // send a PC is held on their own flows above, so no caller can push a PC past this.
  std::size_t max_queued_control = 1024 * 1024;
  // Lines that ask for nothing (empty, unreadable, of an unknown kind, beats, and from a caller a
  // refused open or a line for a channel never opened) one peer may send within one beat; the
  // next ends its connection.
  std::size_t max_idle_lines = 64;
  // A connection that sends no first line within this is closed.
  std::chrono::milliseconds first_line{10'000};
  // Hosts beat this often (and so does the server); a host silent for three beats is closed, and
  // so is a caller that neither sends nor receives a line for as long.
  std::chrono::milliseconds beat{30'000};
  // A knock the PC has not answered within this ends the call.
  std::chrono::milliseconds knock_answer{15'000};
  // A channel over its bound this long is closed on both sides, so one slow side cannot hold
  // relay bytes, or its caller, for ever.
  std::chrono::milliseconds stall{20'000};
  // What is still queued for a peer that is being closed gets this long to leave.
  std::chrono::milliseconds flush{5'000};
  // Log lines of one kind (a refusal's reason, a connection ended before its first line) after
  // the first within this window are counted and written as one line when it ends.
  std::chrono::milliseconds log_fold{10'000};

  // These limits with every bound left at 0 derived from `room`, the connections the machine
  // allows.
  ServerLimits fitted(std::size_t room) const {
    ServerLimits fit = *this;
    if (fit.max_connections == 0) fit.max_connections = room > 0 ? room : 1;
    auto places = fit.max_connections;
    if (fit.max_unproven == 0) fit.max_unproven = places / 8 > 0 ? places / 8 : 1;
    auto rest = places > fit.max_unproven ? places - fit.max_unproven : 0;
    if (fit.max_pcs == 0) fit.max_pcs = rest / (1 + fit.max_calls_per_pc) > 0 ? rest / (1 + fit.max_calls_per_pc) : 1;
    if (fit.max_remembered == 0) fit.max_remembered = 4 * fit.max_pcs;
    return fit;
  }
};

}  // namespace larkspool::rendezvous_server
