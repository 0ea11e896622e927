// How many connections the server can hold: the descriptor limit, raised at start, and the
// machine's memory.
#pragma once

#include <cstddef>
#include <string>

namespace larkspool::rendezvous_server {

// Descriptors kept out of the connection bound: the listener, the event loop's own, standard
// streams, and one to accept a connection past the bound so it can be refused with a line.
constexpr std::size_t descriptor_reserve = 16;

// Raises the soft limit on open descriptors to the hard one; the soft limit in force afterwards.
std::size_t raise_descriptor_limit();
// The soft limit on open descriptors now.
std::size_t descriptor_limit();

// The connections the machine allows: the descriptor limit less the reserve, and half the memory
// (the cgroup's bound when it is lower) at `bytes_per_place` each; `bound` says which holds, for
// the log.
struct ConnectionRoom {
  std::size_t connections = 0;
  std::string bound;
};
ConnectionRoom connection_room(std::size_t bytes_per_place);

}  // namespace larkspool::rendezvous_server
