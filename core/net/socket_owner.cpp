
// Socket owners from the kernel.
#include "core/net/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "core/files/unique_fd.h"

namespace larkspool::core {

namespace {

// One TCP socket as seen from its own side, filled by ask_kernel or proc_rows alike. Ports are in
// host byte order, addresses in network order.
struct SocketRow {
  uid_t uid = 0;
  std::uint64_t inode = 0;
  int state = 0;
  int family = AF_INET;
  std::array<std::uint8_t, 16> source{};  // the socket's own address (4 bytes used for IPv4)
  std::uint16_t source_port = 0;
  std::array<std::uint8_t, 16> destination{};
  std::uint16_t destination_port = 0;
};

// State numbers as the kernel gives them, in its diagnostics and in /proc, where they are printed
// in hexadecimal: a listener shows as 0A.
constexpr int tcp_time_wait = 6;
constexpr int tcp_listen = 10;

// Network byte order, with an IPv4 address in the first four bytes and zeros after it: the layout
// of both SocketRow and the kernel's question.
std::array<std::uint8_t, 16> address_bytes(const asio::ip::address& address) {
  std::array<std::uint8_t, 16> out{};
  if (address.is_v4()) {
    auto v4 = address.to_v4().to_bytes();
    std::memcpy(out.data(), v4.data(), v4.size());
  } else {
    auto v6 = address.to_v6().to_bytes();
    std::memcpy(out.data(), v6.data(), v6.size());
  }
  return out;
}

std::size_t address_size(int family) { return family == AF_INET ? 4 : 16; }

bool same_address(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b, int family) {
  return std::memcmp(a.data(), b.data(), address_size(family)) == 0;
}

// One request to the kernel's socket diagnostics; every row it answers. Not found is no rows;
// none when the kernel cannot be asked (no netlink, no diagnostics module, out of descriptors).
std::optional<std::vector<SocketRow>> ask_kernel(const inet_diag_req_v2& question, bool dump) {
  // A new socket for each question, so no late answer to an earlier one can be taken for this
  // one's.
  UniqueFd s{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
  if (s.get() < 0) return std::nullopt;
  struct {
    nlmsghdr head;
    inet_diag_req_v2 body;
  } request{};
  request.head.nlmsg_len = sizeof request;
  request.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // With NLM_F_DUMP the kernel lists the sockets that fit and closes the list with NLMSG_DONE;
  // without it, it looks up the one socket with these addresses and ports.
  request.head.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  request.head.nlmsg_seq = 1;
  request.body = question;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(s.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(sizeof request))
    return std::nullopt;
  std::vector<SocketRow> rows;
  // Aligned because it is read through nlmsghdr pointers. Being per thread, it keeps 32 KiB off
  // the stack and needs no lock; the rows are copied out before the function returns.
  alignas(nlmsghdr) static thread_local char buffer[32 * 1024];
  for (;;) {
    sockaddr_nl from{};
    socklen_t from_size = sizeof from;
    auto n = ::recvfrom(s.get(), buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // Another process can send to a netlink socket too; the kernel's own messages carry port id 0.
    if (from.nl_pid != 0) continue;  // only the kernel answers for the kernel
    auto left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_type == NLMSG_DONE) return rows;
      if (message->nlmsg_type == NLMSG_ERROR) {
        auto* error = static_cast<nlmsgerr*>(NLMSG_DATA(message));
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return std::nullopt;
        // No such socket is an answer, given as empty rows; the callers turn to /proc only on
        // nullopt.
        if (error->error == -ENOENT) return rows;
        return std::nullopt;
      }
      // A message too short to hold an inet_diag_msg is skipped before it is read as one.
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        continue;
      auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(message));
      SocketRow row;
      row.uid = found->idiag_uid;
      row.inode = found->idiag_inode;
      row.state = found->idiag_state;
      row.family = found->idiag_family;
      std::memcpy(row.source.data(), found->id.idiag_src, 16);
      std::memcpy(row.destination.data(), found->id.idiag_dst, 16);
      row.source_port = ntohs(found->id.idiag_sport);
      row.destination_port = ntohs(found->id.idiag_dport);
      rows.push_back(row);
    }
    // A single lookup has one answer and no NLMSG_DONE after it, so another read would wait for
    // nothing. A list may take several datagrams and goes on until its end mark.
    if (!dump) return rows;
  }
}

// The kernel prints each 32-bit word of an address as the number its bytes make in this
// machine's order: the same bytes stored the same way give them back.
std::optional<std::array<std::uint8_t, 16>> parse_proc_address(std::string_view hex, int family) {
  // Two digits a byte: 8 for IPv4, 32 for IPv6.
  if (hex.size() != address_size(family) * 2) return std::nullopt;
  std::array<std::uint8_t, 16> out{};
  for (std::size_t at = 0; at < hex.size(); at += 8) {
    std::uint32_t word = 0;
    for (char c : hex.substr(at, 8)) {
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
      if (digit < 0) return std::nullopt;
      word = word << 4 | static_cast<std::uint32_t>(digit);
    }
    // Eight digits make four bytes, hence at / 2. On a little-endian machine "0100007F" is the
    // word 0x0100007F, stored as 7F 00 00 01, which is 127.0.0.1.
    std::memcpy(out.data() + at / 2, &word, 4);
  }
  return out;
}

// Every row of /proc/net/tcp (or tcp6); none when it cannot be read.
std::optional<std::vector<SocketRow>> proc_rows(int family) {
  std::ifstream in(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  if (!in) return std::nullopt;
  std::vector<SocketRow> rows;
  std::string line;
  std::getline(in, line);  // the titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The inode is the tenth column; the two queue sizes are joined by a colon and read as one, as
    // are the timer's two numbers.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    auto local_colon = local.find(':');
    auto remote_colon = remote.find(':');
    if (local_colon == std::string::npos || remote_colon == std::string::npos) continue;
    auto source = parse_proc_address(std::string_view(local).substr(0, local_colon), family);
    auto destination = parse_proc_address(std::string_view(remote).substr(0, remote_colon), family);
    if (!source || !destination) continue;
    SocketRow row;
    row.family = family;
    row.source = *source;
    row.destination = *destination;
    try {
      // Ports and state are hexadecimal, user and inode decimal: "1D99" is port 7577. A number
      // that does not parse throws and costs only its own line.
      row.source_port = static_cast<std::uint16_t>(std::stoul(local.substr(local_colon + 1), nullptr, 16));
      row.destination_port = static_cast<std::uint16_t>(std::stoul(remote.substr(remote_colon + 1), nullptr, 16));
      row.state = static_cast<int>(std::stoul(state, nullptr, 16));
      row.uid = static_cast<uid_t>(std::stoul(uid));
      row.inode = std::stoull(inode);
    } catch (const std::exception&) {
      continue;
    }
    rows.push_back(row);
  }
  return rows;
}

// A socket its program has closed (no inode) reads as root's, and a connection in its last wait
// has no owner at all: neither tells who is calling.
bool owned(const SocketRow& row) { return row.inode != 0 && row.state != tcp_time_wait && row.state != tcp_listen; }

bool v4_mapped(const std::array<std::uint8_t, 16>& address) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(address.data(), prefix, sizeof prefix) == 0;
}

// An IPv6 socket reaching an IPv4 one speaks through ::ffff:a.b.c.d on its side and plain
// a.b.c.d on the other: both read as the IPv4 address, so the two ends of one connection match.
std::array<std::uint8_t, 16> plain_v4(const std::array<std::uint8_t, 16>& mapped) {
  std::array<std::uint8_t, 16> out{};
  std::memcpy(out.data(), mapped.data() + 12, 4);
  return out;
}

void unmap(SocketRow& row) {
  // Both ends must be mapped. A socket with only one such end, such as a listener whose remote
  // address is ::, stays an IPv6 row.
  if (row.family != AF_INET6 || !v4_mapped(row.source) || !v4_mapped(row.destination)) return;
  row.family = AF_INET;
  row.source = plain_v4(row.source);
  row.destination = plain_v4(row.destination);
}

// Does for the caller's endpoints what unmap does for the rows, so that the two can be compared.
asio::ip::address unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

}  // namespace

// Finds the account at the far end of a connection within this machine by looking for the peer's
// own socket, whose source is `peer` and whose destination is `local`. For a client on port 50000
// calling port 7577, the row wanted has source port 50000 and destination port 7577. None when no
// row matches or the matching one has no usable owner.
std::optional<uid_t> connection_peer_owner(const asio::ip::tcp::endpoint& local, const asio::ip::tcp::endpoint& peer,
                                           OwnerSource asking) {
  auto peer_address = unmapped(peer.address());
  auto local_address = unmapped(local.address());
  if (peer_address.is_v4() != local_address.is_v4()) return std::nullopt;
  int family = peer_address.is_v4() ? AF_INET : AF_INET6;
  auto source = address_bytes(peer_address);
  auto destination = address_bytes(local_address);
  // Takes the row by value because unmap changes it; the rows themselves stay as they were read.
  auto matches = [&](SocketRow row) {
    unmap(row);
    return row.family == family && row.source_port == peer.port() && row.destination_port == local.port() &&
           same_address(row.source, source, family) && same_address(row.destination, destination, family);
  };
  inet_diag_req_v2 question{};
  question.sdiag_family = static_cast<std::uint8_t>(family);
  question.sdiag_protocol = IPPROTO_TCP;
  // No state is left out here; owned judges the state of the row that matches.
  question.idiag_states = ~0u;
  question.id.idiag_sport = htons(peer.port());
  question.id.idiag_dport = htons(local.port());
  std::memcpy(question.id.idiag_src, source.data(), 16);
  std::memcpy(question.id.idiag_dst, destination.data(), 16);
  // The caller knows the socket only by its addresses and ports, so the kernel is told not to
  // compare its identity cookie.
  question.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto rows = asking == OwnerSource::Diagnostics ? ask_kernel(question, false) : std::nullopt;
  if (!rows) {
    // An IPv4 connection's other end may be an IPv6 socket, listed in the IPv6 table.
    rows = proc_rows(family);
    // When the IPv6 table cannot be read, the IPv4 rows are still searched.
    if (rows && family == AF_INET)
      if (auto v6 = proc_rows(AF_INET6)) rows->insert(rows->end(), v6->begin(), v6->end());
  }
  if (!rows) return std::nullopt;
  // The first matching row decides: if it has no usable owner the answer is none, and no later row
  // is tried.
  for (const auto& row : *rows)
    if (matches(row)) return owned(row) ? std::optional<uid_t>(row.uid) : std::nullopt;
  return std::nullopt;
}

// None means the caller may be served. Otherwise it gives the other account, or uid -1 when the
// owner cannot be told, so a failed lookup counts as a stranger.
std::optional<uid_t> stranger_on(const asio::ip::tcp::socket& socket, AlsoServed also) {
  constexpr auto unknown = static_cast<uid_t>(-1);
  asio::error_code ec;
  auto local = socket.local_endpoint(ec);
  if (ec) return unknown;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return unknown;
  auto owner = connection_peer_owner(local, peer);
  if (!owner) return unknown;
  // Root passes only when the caller asked for it with AlsoServed::Root.
  if (*owner == own_account() || (also == AlsoServed::Root && *owner == 0)) return std::nullopt;
  return owner;
}

std::optional<std::vector<uid_t>> loopback_listener_owners(std::uint16_t port, OwnerSource asking) {
  std::array<std::uint8_t, 16> loopback_v4{127, 0, 0, 1};
  std::array<std::uint8_t, 16> any{};
  std::array<std::uint8_t, 16> mapped_loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  std::array<std::uint8_t, 16> mapped_any{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  auto reaches = [&](const SocketRow& row) {
    // Needed even after the kernel's own filtering, since proc_rows returns the whole table,
    // whatever the port or state.
    if (row.state != tcp_listen || row.source_port != port) return false;
    if (row.family == AF_INET)
      return same_address(row.source, loopback_v4, AF_INET) || same_address(row.source, any, AF_INET);
    // An IPv6 socket bound to :: can take IPv4 connections as well, and one bound to a mapped
    // address takes only those.
    return row.source == any || row.source == mapped_loopback || row.source == mapped_any;
  };
  std::vector<uid_t> owners;
  for (int family : {AF_INET, AF_INET6}) {
    inet_diag_req_v2 question{};
    question.sdiag_family = static_cast<std::uint8_t>(family);
    question.sdiag_protocol = IPPROTO_TCP;
    // A mask with one bit for each state: bit 10 alone asks for listeners.
    question.idiag_states = 1u << tcp_listen;
    question.id.idiag_sport = htons(port);
    question.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    question.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto rows = asking == OwnerSource::Diagnostics ? ask_kernel(question, true) : std::nullopt;
    // Each family falls back on its own, so one may come from diagnostics and the other from
    // /proc.
    if (!rows) rows = proc_rows(family);
    // A machine without IPv6 has no tcp6 table and no IPv6 listener either.
    if (!rows && family == AF_INET6) continue;
    if (!rows) return std::nullopt;
    for (const auto& row : *rows)
      if (reaches(row)) owners.push_back(row.uid);
  }
  return owners;
}

// The effective account, which differs from the real one in a set-user-ID program.
uid_t own_account() { return ::geteuid(); }

}  // namespace larkspool::core
