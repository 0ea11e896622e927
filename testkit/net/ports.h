// Ports for tests that must name a port before something binds it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace larkspool::testkit {

namespace detail {

// A port handed out here stays reserved for the life of the process: a lock on a file named
// after it, which every test process of a run takes before it looks at the port. Two processes
// that both found the port free can no longer both be given it.
inline bool reserve(std::uint16_t port) {
  std::error_code ec;
  auto folder = std::filesystem::temp_directory_path(ec) / "larkspool-test-ports";
  std::filesystem::create_directories(folder, ec);
  int fd = ::open((folder / std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // no folder to lock in: the bind checks alone decide
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the lock with it, until the process ends
}

inline bool bindable(int type, std::uint16_t port) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

}  // namespace detail

// A port free for TCP and UDP on every address, and reserved for this process. It comes from
// below the kernel's ephemeral range (32768 and up), so the client sockets of tests running in
// parallel can never be handed it in the moment between this check and the bind; each process
// starts at a random place in the range.
inline std::uint16_t free_port() {
  constexpr unsigned first = 20000, count = 12000;
  static std::atomic<unsigned> next{std::random_device{}() % count};
  for (unsigned attempt = 0; attempt < count; ++attempt) {
    auto port = static_cast<std::uint16_t>(first + next.fetch_add(1) % count);
    if (detail::reserve(port) && detail::bindable(SOCK_STREAM, port) && detail::bindable(SOCK_DGRAM, port)) return port;
  }
  throw std::runtime_error("no free port for the test");
}

// True when something on 127.0.0.1 accepts a TCP connection at port: a program the test started
// has bound it. The probe connection closes at once without a byte.
inline bool accepting(std::uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(s);
  return ok;
}

}  // namespace larkspool::testkit
