// Linux backend of network_watch.h: a NETLINK_ROUTE socket in the link, IPv4 address and IPv4
// route groups.
#include "platform/net/network_watch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace larkspool::platform {

core::Result<core::UniqueFd> open_network_watch() {
  core::UniqueFd watch(::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!watch) return core::fail_errno(core::Errc::io, "netlink socket");
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (::bind(watch.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    return core::fail_errno(core::Errc::io, "netlink bind");
  return watch;
}

bool drain_network_watch(int watch) {
  bool changed = false;
  alignas(nlmsghdr) std::array<char, 8192> buffer;
  for (;;) {
    ssize_t got = ::recv(watch, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // The kernel dropped messages for a full queue: what they said is unknown.
      if (errno == ENOBUFS) changed = true;
      return changed;
    }
    if (got == 0) return changed;
    auto left = static_cast<int>(got);
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      switch (message->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
        case RTM_NEWADDR:
        case RTM_DELADDR:
        case RTM_NEWROUTE:
        case RTM_DELROUTE: changed = true; break;
        default: break;
      }
    }
  }
}

}  // namespace larkspool::platform
