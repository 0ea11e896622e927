// Socket queues from /proc/net/{tcp,tcp6,udp,udp6}.
#include "testkit/net/socket_queues.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace larkspool::testkit {

namespace {

// Answers questions about sockets by parsing the kernel's text tables afresh on each call. The
// public functions for TCP and UDP pass find_rows() or find_row() a list of tables and a
// predicate, then pick one field from the matching rows. socket_inodes_held() reads a process's
// descriptor links instead, and its inodes can be compared with those from tcp_socket_inodes().
// Nothing is cached, so a result describes only the moment of reading.
constexpr unsigned tcp_listen = 0x0A;

struct Row {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  unsigned state = 0;
  std::size_t rx_queue = 0;
  unsigned long inode = 0;
};

// "ADDRESS:PORT" in hex; the port part.
std::uint16_t port_of(const std::string& field) {
  // "0100007F:1F90" gives 0x1F90, which is 8080.
  auto colon = field.rfind(':');
  return static_cast<std::uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
}

// Every row of the tables that `match` accepts, or the first only.
template <class Match>
std::vector<Row> find_rows(std::initializer_list<const char*> tables, Match match, bool first_only) {
  std::vector<Row> rows;
  for (const char* table : tables) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
      unsigned long inode = 0;
      // The send and receive queues form one token, as do the timer and its expiry, so the inode
      // is the tenth field. Lines too short to have one are skipped.
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
        continue;
      Row row;
      row.local_port = port_of(local);
      row.remote_port = port_of(remote);
      row.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
      // The field is "tx:rx" in hex: "00000000:00000010" gives 16.
      row.rx_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      row.inode = inode;
      if (!match(row)) continue;
      rows.push_back(row);
      // Tables are read in the order given, so an IPv4 match wins over an IPv6 one.
      if (first_only) return rows;
    }
  }
  return rows;
}

template <class Match>
std::optional<Row> find_row(std::initializer_list<const char*> tables, Match match) {
  auto rows = find_rows(tables, match, true);
  if (rows.empty()) return std::nullopt;
  return rows.front();
}

}  // namespace

std::optional<std::size_t> tcp_unread(std::uint16_t local_port, std::uint16_t remote_port) {
  auto row = find_row({"/proc/net/tcp", "/proc/net/tcp6"}, [&](const Row& r) {
    // A listener has remote port 0, and its rx_queue counts connections rather than bytes, so it
    // must not match here.
    return r.local_port == local_port && r.remote_port == remote_port && r.state != tcp_listen;
  });
  if (!row) return std::nullopt;
  return row->rx_queue;
}

std::optional<std::size_t> tcp_accept_backlog(std::uint16_t port) {
  auto row = find_row({"/proc/net/tcp", "/proc/net/tcp6"},
                      [&](const Row& r) { return r.local_port == port && r.state == tcp_listen; });
  if (!row) return std::nullopt;
  // For a listening socket the kernel puts the accept queue's length in this column.
  return row->rx_queue;
}

std::optional<std::size_t> udp_unread(std::uint16_t port) {
  auto row = find_row({"/proc/net/udp", "/proc/net/udp6"}, [&](const Row& r) { return r.local_port == port; });
  if (!row) return std::nullopt;
  return row->rx_queue;
}

std::set<unsigned long> tcp_socket_inodes(std::uint16_t local_port) {
  std::set<unsigned long> inodes;
  auto rows = find_rows(
      {"/proc/net/tcp", "/proc/net/tcp6"}, [&](const Row& r) { return r.local_port == local_port && r.inode != 0; },
      false);
  for (const auto& row : rows) inodes.insert(row.inode);
  return inodes;
}

std::set<unsigned long> socket_inodes_held(pid_t pid) {
  std::set<unsigned long> inodes;
  std::error_code ec;
  // With the error code, a process that is gone or may not be inspected gives an empty set instead
  // of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // A descriptor may close between the listing and this read; the path is then empty and fails
    // the prefix test.
    auto target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    // "socket:[12345]" has 14 characters: skipping 8 and taking 14 - 9 = 5 leaves "12345".
    if (target.starts_with("socket:[") && target.ends_with("]"))
      inodes.insert(std::stoul(target.substr(8, target.size() - 9)));
  }
  return inodes;
}

}  // namespace larkspool::testkit
