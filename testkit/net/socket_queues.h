// What the kernel holds for this process's sockets, read from /proc/net: a test waits on these to
// know that the peer has read what was sent, or that a listener has taken its connections, where
// the program itself says nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

#include <sys/types.h>

namespace larkspool::testkit {

// The bytes a TCP connection from local_port to remote_port holds that its owner has not read
// (IPv4 or IPv6); none when there is no such connection.
std::optional<std::size_t> tcp_unread(std::uint16_t local_port, std::uint16_t remote_port);

// The connections waiting in the accept queue of the TCP listener on the port; none without one.
std::optional<std::size_t> tcp_accept_backlog(std::uint16_t port);

// The memory a UDP socket bound to the port holds in datagrams not yet read (0 when it has read
// them all); none when no socket is bound there.
std::optional<std::size_t> udp_unread(std::uint16_t port);

// The inodes of the TCP sockets with this local port (its listeners and the connections they
// accepted, IPv4 or IPv6), of every process; a connection still in an accept queue has none yet.
std::set<unsigned long> tcp_socket_inodes(std::uint16_t local_port);

// The inodes of the sockets the process holds ("socket:[N]" in /proc/<pid>/fd).
std::set<unsigned long> socket_inodes_held(pid_t pid);

}  // namespace larkspool::testkit
