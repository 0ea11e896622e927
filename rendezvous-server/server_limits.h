// The bounds that keep one peer from taking the rendezvous server down. Every refusal they cause
// is an "error" line to the peer and a log line.
#pragma once

#include <chrono>
#include <cstddef>

namespace larkspool::rendezvous_server {

struct ServerLimits {
  // A longer line ends the connection (a host's full relay block is about 22 KB).
  std::size_t max_line_bytes = 64 * 1024;
  std::size_t max_connections = 4096;
  // Callers behind one carrier NAT share an address; a flood from one address stops here.
  std::size_t max_connections_per_address = 32;
  std::size_t max_calls_per_pc = 8;
  std::size_t max_channels_per_call = 32;
  std::size_t max_candidates = 16;
  // Relay bytes waiting for one side of one channel; past it the sending side is not read until
  // the other side takes them (back-pressure).
  std::size_t max_queued_per_channel = 256 * 1024;
  // Everything else waiting for one peer (answers, opens, closes, errors); past it the peer is
  // too slow to serve and is dropped.
  std::size_t max_queued_control = 1024 * 1024;
  // A connection that sends no first line within this is closed.
  std::chrono::milliseconds first_line{10'000};
  // Hosts beat this often (and so does the server); a host silent for three beats is closed, and
  // so is a caller that neither sends nor receives a line for as long.
  std::chrono::milliseconds beat{30'000};
  // A knock the PC has not answered within this ends the call.
  std::chrono::milliseconds knock_answer{15'000};
  // A channel back-pressured this long is closed on both sides, so one slow caller cannot hold up
  // the rest of a PC's calls for ever.
  std::chrono::milliseconds stall{20'000};
  // What is still queued for a peer that is being closed gets this long to leave.
  std::chrono::milliseconds flush{5'000};
};

}  // namespace larkspool::rendezvous_server
