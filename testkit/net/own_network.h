// A private network namespace with its loopback up, for tests that run whole programs which must
// reach nothing but each other.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace larkspool::testkit {

// The machine's own network namespace, kept open by own_network(); -1 while the process is still in
// it. X servers a test starts go back into it (see PrivateXvfb): an X server picks its display by the
// abstract sockets it can see, so one started in a private network would take the number of a
// server outside and unlink that server's socket file in the shared /tmp/.X11-unix.
inline int& machine_network() {
  static int fd = -1;
  return fd;
}

// Moves the whole test process into it, once; false when the system refuses.
inline bool own_network() {
  static const bool done = [] {
    int machine = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (::unshare(CLONE_NEWNET) != 0) {
      if (machine >= 0) ::close(machine);
      return false;
    }
    machine_network() = machine;
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
    if (s >= 0) ::close(s);
    return up;
  }();
  return done;
}

}  // namespace larkspool::testkit
