// A plain-link phone that floods the PC: every connection gets 20 bursts of 20,000 ticks, then
// 20,000 empty frames, while what the PC sends is read and dropped. It stops --seconds after the
// first connection (a PC between two tries when the phone starts still meets it), or after a
// minute with none.
//   flood-phone [--port N] [--seconds N] [--bursts N] [--burst-size N] [--empty N]
// It listens on 127.0.0.1 only; with port 0 (the default) the system picks one, and the first
// line printed is "flood phone: listening on 127.0.0.1:PORT".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "testkit/phone/phone_wire.h"

namespace {

using namespace larkspool;
using namespace larkspool::testkit;

constexpr std::uint8_t tick_type = 0x0B;

struct Plan {
  unsigned long bursts = 20;
  unsigned long burst_size = 20000;
  unsigned long empty = 20000;
};

std::mutex print_mutex;
void say(const std::string& line) {
  std::lock_guard lock(print_mutex);
  std::cout << "flood phone: " << line << std::endl;
}

bool parse_number(std::string_view text, unsigned long max, unsigned long& out) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > max) return false;
  out = value;
  return true;
}

bool send_all(int fd, const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes repeated(const Bytes& frame, unsigned long count) {
  Bytes all;
  all.reserve(frame.size() * count);
  for (unsigned long i = 0; i < count; ++i) all.insert(all.end(), frame.begin(), frame.end());
  return all;
}

// One connection: the flood goes out on this thread, a second one drains what the PC writes.
void serve(int fd, unsigned index, Plan plan, const std::atomic<bool>& stopping) {
  std::thread drain([fd] {
    std::vector<char> sink(65536);
    while (::recv(fd, sink.data(), sink.size(), 0) > 0) {
    }
  });
  Bytes ticks = repeated(control_frame(phone_message(tick_type)), plan.burst_size);
  Bytes empties = repeated(control_frame({}), plan.empty);
  bool sent = true;
  for (unsigned long b = 0; sent && b < plan.bursts && !stopping; ++b) sent = send_all(fd, ticks);
  if (sent && !stopping) sent = send_all(fd, empties);
  say("connection " + std::to_string(index) + (sent ? ": flood sent" : ": closed by the PC during the flood"));
  ::shutdown(fd, SHUT_WR);  // keep reading until the PC closes or the run ends
  drain.join();
  ::close(fd);
  say("connection " + std::to_string(index) + " ended");
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0, seconds = 90;
  Plan plan;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return 2;
    std::string_view value = argv[++i];
    bool ok = flag == "--port"         ? parse_number(value, 65535, port)
              : flag == "--seconds"    ? parse_number(value, 86400, seconds)
              : flag == "--bursts"     ? parse_number(value, 100000, plan.bursts)
              : flag == "--burst-size" ? parse_number(value, 1000000, plan.burst_size)
              : flag == "--empty"      ? parse_number(value, 1000000, plan.empty)
                                       : false;
    if (!ok) {
      std::cerr << "usage: flood-phone [--port N] [--seconds N] [--bursts N] [--burst-size N] [--empty N]\n";
      return 2;
    }
  }

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::cerr << "flood phone: cannot listen on 127.0.0.1:" << port << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  say("listening on 127.0.0.1:" + std::to_string(ntohs(address.sin_port)));

  std::atomic<bool> stopping = false;
  std::mutex fds_mutex;
  std::vector<int> open_fds;
  std::vector<std::thread> connections;
  auto end = std::chrono::steady_clock::now() + (seconds == 0 ? std::chrono::seconds(0) : std::chrono::seconds(60));
  for (unsigned index = 0;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{listener, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    if (index == 0) end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    say("connection " + std::to_string(index));
    {
      std::lock_guard lock(fds_mutex);
      open_fds.push_back(fd);
    }
    connections.emplace_back(serve, fd, index++, plan, std::cref(stopping));
  }
  // The run is over: every connection is cut, so the PC sees the phone go away.
  stopping = true;
  ::close(listener);
  {
    std::lock_guard lock(fds_mutex);
    for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : connections) t.join();
  say("done after " + std::to_string(connections.size()) + " connections");
  return 0;
}
