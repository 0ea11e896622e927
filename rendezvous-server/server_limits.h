// The bounds that keep one peer from taking the rendezvous server down. Every refusal they cause
// is an "error" line to the peer and a log line.
#pragma once

#include <chrono>
#include <cstddef>

namespace larkspool::rendezvous_server {

struct ServerLimits {
  // A longer line ends the connection (a host's full relay block is about 22 KB).
  std::size_t max_line_bytes = 64 * 1024;
  // Never more than the descriptor limit allows, less a reserve (descriptor_limit.h), so a
  // connection past the bound is still accepted and told why it is refused.
  std::size_t max_connections = 4096;
  // Callers behind one carrier NAT share an address; a flood from one address stops here. An
  // IPv6 peer is counted by its /64, which one subscriber usually holds whole.
  std::size_t max_connections_per_address = 32;
  // Each kind of connection has places of its own, over the server and per address, so a flood of
  // one kind never takes the places of another: connections yet to prove what they are (before
  // the first line, and a PC until its proof holds), registered PCs and callers. The server-wide
  // budgets stay far above what 128 addresses can hold within theirs.
  std::size_t max_unproven = 1024;
  std::size_t max_unproven_per_address = 4;
  std::size_t max_pcs = 1536;
  std::size_t max_pcs_per_address = 8;
  std::size_t max_callers = 1536;
  std::size_t max_callers_per_address = 8;
  // Live connections that proved one identity tag; a newer one past it closes the oldest.
  std::size_t max_registrations_per_ident = 4;
  // Proof checks from one address within one window; past it a proof is refused unchecked.
  std::size_t max_proofs_per_address = 8;
  std::chrono::milliseconds proof_window{10'000};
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
};

}  // namespace larkspool::rendezvous_server
