// A plain HTTP GET to a server on 127.0.0.1, for tests that ask a program they started from
// outside: one request, its reply read to the close.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspool::testkit {

enum class GetFrom {
  Anyone,  // no Origin, as a tool or a client asks
  Page,    // Origin the server's own address, as its page asks
};

// The reply to GET target on 127.0.0.1:port, headers and body, read to its close; empty when
// nothing answers. A reply that stops coming ends the read after 20 s.
inline std::string loopback_get(std::uint16_t port, std::string_view target, GetFrom from = GetFrom::Anyone) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  timeval limit{20, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + authority + "\r\n";
    if (from == GetFrom::Page) request += "Origin: http://" + authority + "\r\n";
    request += "Connection: close\r\n\r\n";
    if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buffer[4096];
      for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(s);
  return reply;
}

}  // namespace larkspool::testkit
