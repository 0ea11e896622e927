// Forked children for tests, with a network namespace set up through the kernel's own ioctls.
#include "testkit/process/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/result.h"

namespace larkspool::testkit {

namespace {

// Exit codes the child uses before its body runs; the reason goes through the pipe.
constexpr int exit_skipped = 77;
// The parent goes by the number alone, so a body should return neither 77 nor 78: they would be
// taken for a skip or a failed setup.
constexpr int exit_setup_failed = 78;

std::string system_error(const char* what) { return core::errno_text(what); }

// Both address structs are 16 bytes, so the copy fills the generic one exactly.
void set_ipv4(sockaddr& target, in_addr address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr = address;
  std::memcpy(&target, &in, sizeof in);
}

// Empty on success, else what failed.
std::string set_up_loopback(const std::optional<std::string>& lan_address) {
  // The socket only gives the ioctls something to act on; no data passes through it. The first
  // failure is kept and stops the later ioctls, yet the code still reaches the close.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return system_error("socket");
  std::string failure;
  ifreq lo{};
  std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &lo) < 0) failure = system_error("SIOCGIFFLAGS lo");
  // The flags were read first so that the ones already set survive.
  lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP | IFF_RUNNING);
  if (failure.empty() && ::ioctl(fd, SIOCSIFFLAGS, &lo) < 0) failure = system_error("SIOCSIFFLAGS lo");
  if (failure.empty() && lan_address) {
    in_addr address{};
    if (::inet_pton(AF_INET, lan_address->c_str(), &address) != 1) {
      failure = "not an IPv4 address: " + *lan_address;
    } else {
      ifreq alias{};
      // A label of its own adds the address beside the one lo has, instead of replacing it.
      std::strncpy(alias.ifr_name, "lo:lan", IFNAMSIZ - 1);
      set_ipv4(alias.ifr_addr, address);
      if (::ioctl(fd, SIOCSIFADDR, &alias) < 0) failure = system_error("SIOCSIFADDR lo:lan");
      set_ipv4(alias.ifr_netmask, in_addr{INADDR_NONE});
      if (failure.empty() && ::ioctl(fd, SIOCSIFNETMASK, &alias) < 0) failure = system_error("SIOCSIFNETMASK lo:lan");
      rtentry route{};
      set_ipv4(route.rt_dst, in_addr{INADDR_ANY});
      set_ipv4(route.rt_genmask, in_addr{INADDR_ANY});
      route.rt_flags = RTF_UP;
      char device[] = "lo";
      route.rt_dev = device;
      if (failure.empty() && ::ioctl(fd, SIOCADDRT, &route) < 0) failure = system_error("SIOCADDRT default dev lo");
    }
  }
  ::close(fd);
  return failure;
}

void report(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) < 0) {
    // Nothing more to do: the exit code still tells the parent.
  }
}

}  // namespace

// The exit code carries the verdict and the pipe only the reason for a setup that did not work.
ChildOutcome run_in_child(const ChildSetup& setup, const std::function<int()>& body) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {ChildOutcome::Kind::Failed, system_error("pipe2")};
  std::fflush(nullptr);  // what the parent buffered must not be written twice
  pid_t pid = ::fork();
  if (pid < 0) return {ChildOutcome::Kind::Failed, system_error("fork")};
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // A LAN address alone is enough to get a separate namespace, so the machine's own loopback is
    // never altered.
    if (setup.own_network || setup.lan_address) {
      if (::unshare(CLONE_NEWNET) != 0) {
        report(pipe_fds[1], system_error("no network namespace can be made here (unshare CLONE_NEWNET)"));
        ::_exit(exit_skipped);
      }
      if (auto failure = set_up_loopback(setup.lan_address); !failure.empty()) {
        report(pipe_fds[1], failure);
        ::_exit(exit_setup_failed);
      }
    }
    ::close(pipe_fds[1]);
    int code = body();
    // _exit skips the exit handlers and static destructors inherited from the test program, and
    // with them the stdio flush, so that is done by hand.
    std::fflush(nullptr);
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  std::string detail;
  char buffer[512];
  // Reading ends when no write end is open, which is why the parent closed its own first. The
  // child closes its end before the body, so the wait for the body happens in waitpid.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    detail.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested first, because the exit code means something only after a normal exit.
  if (WIFSIGNALED(status)) {
    return {ChildOutcome::Kind::Failed, "the child was killed by signal " + std::to_string(WTERMSIG(status))};
  }
  int code = WEXITSTATUS(status);
  if (code == exit_skipped) return {ChildOutcome::Kind::Skipped, detail};
  if (code == exit_setup_failed) return {ChildOutcome::Kind::Failed, "setting the child up failed: " + detail};
  if (code != 0) return {ChildOutcome::Kind::Failed, "the child exited with code " + std::to_string(code)};
  return {ChildOutcome::Kind::Passed, {}};
}

}  // namespace larkspool::testkit
