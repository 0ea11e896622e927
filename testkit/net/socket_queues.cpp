// Socket queues from /proc/net/{tcp,tcp6,udp,udp6}.
#include "testkit/net/socket_queues.h"

#include <fstream>
#include <sstream>
#include <string>

namespace larkspool::testkit {

namespace {

constexpr unsigned tcp_listen = 0x0A;

struct Row {
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  unsigned state = 0;
  std::size_t rx_queue = 0;
};

// "ADDRESS:PORT" in hex; the port part.
std::uint16_t port_of(const std::string& field) {
  auto colon = field.rfind(':');
  return static_cast<std::uint16_t>(std::stoul(field.substr(colon + 1), nullptr, 16));
}

// The first row of the tables that `match` accepts.
template <class Match>
std::optional<Row> find_row(std::initializer_list<const char*> tables, Match match) {
  for (const char* table : tables) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the heading
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
      Row row;
      row.local_port = port_of(local);
      row.remote_port = port_of(remote);
      row.state = static_cast<unsigned>(std::stoul(state, nullptr, 16));
      row.rx_queue = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
      if (match(row)) return row;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> tcp_unread(std::uint16_t local_port, std::uint16_t remote_port) {
  auto row = find_row({"/proc/net/tcp", "/proc/net/tcp6"}, [&](const Row& r) {
    return r.local_port == local_port && r.remote_port == remote_port && r.state != tcp_listen;
  });
  if (!row) return std::nullopt;
  return row->rx_queue;
}

std::optional<std::size_t> tcp_accept_backlog(std::uint16_t port) {
  auto row = find_row({"/proc/net/tcp", "/proc/net/tcp6"},
                      [&](const Row& r) { return r.local_port == port && r.state == tcp_listen; });
  if (!row) return std::nullopt;
  return row->rx_queue;
}

std::optional<std::size_t> udp_unread(std::uint16_t port) {
  auto row = find_row({"/proc/net/udp", "/proc/net/udp6"}, [&](const Row& r) { return r.local_port == port; });
  if (!row) return std::nullopt;
  return row->rx_queue;
}

}  // namespace larkspool::testkit
