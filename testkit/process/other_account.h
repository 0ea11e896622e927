// A piece of a test run by another local account: a child forked from the test takes uid and gid
// 65534 (nobody) with no supplementary groups, then runs its job. Only a test running as root can
// make one. The job runs in the child of a threaded process, so it keeps to plain system calls.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace larkspool::testkit {

constexpr uid_t other_account = 65534;

inline bool can_act_as_other_account() { return ::geteuid() == 0; }

class OtherAccount {
 public:
  // `job(to_test, from_test)`: what it writes to `to_test` the test reads; what the test tells it
  // arrives on `from_test` (closed when the object goes). Its return is the child's exit code.
  explicit OtherAccount(std::function<int(int to_test, int from_test)> job) {
    int up[2];
    int down[2];
    if (::pipe2(up, O_CLOEXEC) != 0) return;
    if (::pipe2(down, O_CLOEXEC) != 0) {
      ::close(up[0]);
      ::close(up[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      if (::setgroups(0, nullptr) != 0 || ::setgid(other_account) != 0 || ::setuid(other_account) != 0 ||
          ::getuid() != other_account)
        ::_exit(126);
      ::_exit(job(up[1], down[0]));
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
  }
  OtherAccount(const OtherAccount&) = delete;
  OtherAccount& operator=(const OtherAccount&) = delete;
  ~OtherAccount() {
    if (to_child_ >= 0) ::close(to_child_);
    if (from_child_ >= 0) ::close(from_child_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }

  // What the job wrote, up to and without the first newline; none when it ends first or the guard
  // passes.
  std::optional<std::string> line(std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + guard;;) {
      auto at = read_.find('\n');
      if (at != std::string::npos) {
        auto out = read_.substr(0, at);
        read_.erase(0, at + 1);
        return out;
      }
      if (!read_more(end)) return std::nullopt;
    }
  }

  // Everything the job writes until it ends; none when the guard passes first.
  std::optional<std::string> output(std::chrono::milliseconds guard = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + guard;;) {
      auto more = read_more(end);
      if (!more && ended_) return std::exchange(read_, {});
      if (!more) return std::nullopt;
    }
  }

  void tell(std::string_view text) {
    while (!text.empty()) {
      auto n = ::write(to_child_, text.data(), text.size());
      if (n <= 0) return;
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  bool read_more(std::chrono::steady_clock::time_point end) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || from_child_ < 0) return false;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[8192];
      auto n = ::read(from_child_, buffer, sizeof buffer);
      if (n <= 0) {
        ended_ = true;
        return false;
      }
      read_.append(buffer, static_cast<std::size_t>(n));
      return true;
    }
  }

  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
  bool ended_ = false;
  std::string read_;
};

// Connects to 127.0.0.1:`port` as the other account, sends `request` whole, and gives back
// everything that comes before the other end closes (a refused connection: nothing); none when
// the child could not run or the guard passes.
inline std::optional<std::string> exchange_as_other_account(std::uint16_t port, std::string request) {
  OtherAccount child([port, request](int to_test, int) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
    for (std::string_view rest = request; !rest.empty();) {
      auto n = ::send(s, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buffer[8192];
    for (ssize_t n; (n = ::recv(s, buffer, sizeof buffer, 0)) > 0;)
      if (::write(to_test, buffer, static_cast<std::size_t>(n)) != n) return 1;
    return 0;
  });
  if (!child.started()) return std::nullopt;
  return child.output();
}

}  // namespace larkspool::testkit
