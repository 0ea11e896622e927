// How many connections the server can hold: the descriptor limit, raised at start.
#pragma once

#include <cstddef>

namespace larkspool::rendezvous_server {

// Descriptors kept out of the connection bound: the listener, the event loop's own, standard
// streams, and one to accept a connection past the bound so it can be refused with a line.
constexpr std::size_t descriptor_reserve = 16;

// Raises the soft limit on open descriptors to the hard one; the soft limit in force afterwards.
std::size_t raise_descriptor_limit();
// The soft limit on open descriptors now.
std::size_t descriptor_limit();

}  // namespace larkspool::rendezvous_server
