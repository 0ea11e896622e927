// Which local account owns the other end of a connection on this machine, as the kernel says (its
// socket diagnostics over netlink, else /proc/net/tcp): 127.0.0.1 is open to every account, so a
// port that serves one user alone asks who is calling before it answers.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/ip/tcp.hpp>

namespace larkspool::core {

// Where the kernel is asked: its socket diagnostics, or the /proc tables when those cannot be asked
// (no netlink, no diagnostics module); or the /proc tables alone.
enum class OwnerSource { Diagnostics, ProcTables };

// The account that owns the socket at `peer` whose connection reaches `local`; none when the kernel
// does not say: the socket is not on this machine, is gone, or its program has closed it already.
// Blocks for one exchange with the kernel. Any thread.
std::optional<uid_t> connection_peer_owner(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer,
                                           OwnerSource source = OwnerSource::Diagnostics);

// The accounts owning the listening sockets that a connection to 127.0.0.1:`port` could reach
// (bound to 127.0.0.1, to every IPv4 address, or to every address); none when the kernel cannot be
// asked, empty when nothing listens there.
std::optional<std::vector<uid_t>> loopback_listener_owners(std::uint16_t port,
                                                           OwnerSource source = OwnerSource::Diagnostics);

// The account this process acts as towards the network (the owner its sockets get).
uid_t own_account();

// Who else a loopback listener lets in beside its own account: nobody, or root too (whose tools
// act for the kernel, as the USB/IP attach tool does).
enum class AlsoServed { Nobody, Root };

// The account at the other end of an accepted connection when it is not one the listener serves:
// none for its own account (or root, when `also` says so), uid_t(-1) when the kernel does not say
// whose it is. Asked before a byte is read: a listener on 127.0.0.1 is open to every account.
std::optional<uid_t> stranger_on(const asio::ip::tcp::socket& socket, AlsoServed also = AlsoServed::Nobody);

}  // namespace larkspool::core
