// Starting and ending the private Xvfb.
#include "testkit/desktop/private_xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "testkit/net/own_network.h"

namespace larkspool::testkit {

namespace {

// Starts an X server as a child process, learns its display number through a pipe, and ends it
// again. The ways to start a server meet in launch, which forks, hands the pipe to the server as
// descriptor 3 and returns an object only once a whole line with the number has come back. That
// object owns the process id until kill, which the destructor calls too. run and answer_time reach
// the server through the display name, the first with an ordinary X client and the second with raw
// protocol bytes on the server's socket.
std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return {};
}

// Reads exactly `size` bytes before the deadline.
bool read_by(int fd, std::uint8_t* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    // The time left is worked out anew for each pass, so partial reads and interrupted calls do
    // not stretch the deadline. It is cut to whole milliseconds, hence the 1 added for poll: with
    // 4.7 ms left it waits 5, not 4.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{fd, POLLIN, 0};
    int ready = left.count() > 0 ? ::poll(&readable, 1, static_cast<int>(left.count()) + 1) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    auto n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means the other side closed the connection before sending everything.
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

core::Result<std::unique_ptr<PrivateXvfb>> PrivateXvfb::start(std::vector<XvfbScreen> screens) {
  std::string program = find_on_path("Xvfb");
  if (program.empty()) return core::fail(core::Errc::not_found, "Xvfb is not installed");
  std::vector<std::string> args = {program, "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
  // Each entry becomes one X screen, numbered by its place: a first entry of 640 by 480 gives
  // "-screen 0 640x480x24".
  for (std::size_t i = 0; i < screens.size(); ++i) {
    args.push_back("-screen");
    args.push_back(std::to_string(i));
    args.push_back(std::to_string(screens[i].width) + "x" + std::to_string(screens[i].height) + "x24");
  }
  return launch(std::move(args));
}

core::Result<std::unique_ptr<PrivateXvfb>> PrivateXvfb::launch(std::vector<std::string> args) {
  // execv does not search PATH, so a bare name such as "Xorg" is turned into a full path here. An
  // empty list ends as not_found as well.
  if (args.empty() || !args.front().starts_with('/')) {
    std::string program = args.empty() ? std::string() : find_on_path(args.front());
    if (program.empty()) return core::fail(core::Errc::not_found, "the X server is not installed");
    args.front() = program;
  }
  // Both ends close on exec, so the server keeps only the copy made as descriptor 3. When it
  // exits, the last write end is gone and the parent reads end of file instead of waiting on.
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return core::fail_errno(core::Errc::io, "pipe");

  // Everything the child needs is prepared here: after fork it only calls async-signal-safe functions.
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must stay unchanged until the child has
  // called execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Taken before the fork for the child's check against getppid.
  pid_t parent = ::getpid();
  int machine_net = machine_network();

  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return core::fail_errno(core::Errc::io, "fork");
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // the server never outlives the test
    // The death signal only covers a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent and leaves here.
    if (::getppid() != parent) ::_exit(127);
    // Among the machine's other X servers even when the test lives in a network of its own.
    if (machine_net >= 0 && ::setns(machine_net, CLONE_NEWNET) != 0) ::_exit(126);
    ::setpgid(0, 0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ready[1]);

  // The server writes its display number once it listens; no number means it did not start. On a
  // loaded machine the dummy driver's sixteen outputs take a while: the wait is generous, and the
  // failure says whether the server ended or only kept silent.
  std::string number;
  pollfd fd{ready[0], POLLIN, 0};
  bool timed_out = false;
  // The number may come in pieces, so only the newline marks it as complete: "1" followed by "2\n"
  // is display 12, not display 1.
  while (number.find('\n') == std::string::npos) {
    int polled = ::poll(&fd, 1, 60000);
    if (polled < 0 && errno == EINTR) continue;
    // Tells a silent server from one that closed the pipe. The 60 seconds count for each poll, not
    // for the whole loop.
    timed_out = polled == 0;
    char buffer[32];
    ssize_t got = polled > 0 ? ::read(ready[0], buffer, sizeof buffer) : 0;
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ready[0]);
  if (number.find('\n') == std::string::npos) {
    ::kill(pid, SIGKILL);
    // SIGKILL does nothing to a server that has already exited, so waitpid still yields its own
    // exit code for the message. Waiting also keeps it from staying behind as a zombie.
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string how = timed_out ? "within 60 s"
                                : (WIFEXITED(status) ? "and exited with " + std::to_string(WEXITSTATUS(status))
                                                     : "and was ended by a signal");
    return core::fail(core::Errc::unavailable, args.front() + " did not report a display " + how);
  }
  number.erase(number.find('\n'));
  return std::unique_ptr<PrivateXvfb>(new PrivateXvfb(pid, ":" + number));
}

PrivateXvfb::~PrivateXvfb() { kill(); }

// Asks the server to end and blocks until it has. Calling it again, or destroying the object
// afterwards, does nothing.
void PrivateXvfb::kill() {
  // After the first call pid_ is -1, and passing that to the system's kill would signal every
  // process the user may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

core::Result<platform::RunOutput> PrivateXvfb::run(std::vector<std::string> argv) const {
  // Going through env sets DISPLAY for this one client and leaves the test's own environment
  // alone.
  argv.insert(argv.begin(), {"env", "DISPLAY=" + display_});
  return platform::run_and_wait(argv, std::chrono::seconds(20));
}

core::Result<std::chrono::microseconds> PrivateXvfb::answer_time(std::chrono::milliseconds limit) const {
  auto begun = std::chrono::steady_clock::now();
  // One deadline serves all three reads below, so a slow set-up leaves less time for the round
  // trip.
  auto deadline = begun + limit;
  auto silent = [&](const char* step) {
    return core::fail(core::Errc::timeout, std::string("no answer to the ") + step + " within the limit");
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail_errno(core::Errc::io, "socket");
  // Closes the socket on each of the many returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Display ":12" has its socket at /tmp/.X11-unix/X12.
  auto path = "/tmp/.X11-unix/X" + display_.substr(1);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return core::fail_errno(core::Errc::io, "connect to " + path);
  // Connection set-up, little-endian, no authorisation (the private server asks for none), then
  // GetInputFocus (opcode 43, one unit long).
  const std::uint8_t setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::uint8_t focus[4] = {43, 0, 1, 0};
  if (::write(fd, setup, sizeof setup) != sizeof setup) return core::fail(core::Errc::io, "set-up not sent");
  std::uint8_t head[8];
  if (!read_by(fd, head, sizeof head, deadline)) return silent("connection set-up");
  // Bytes 6 and 7 give the length of the rest in units of four bytes, low byte first: 16 and 1
  // make 272 units, or 1088 bytes. All of it has to be read, or its remainder would be taken for
  // the reply to the request.
  std::vector<std::uint8_t> rest(std::size_t(head[6] | head[7] << 8) * 4);
  if (!read_by(fd, rest.data(), rest.size(), deadline)) return silent("connection set-up");
  // A refusal carries its reason after the 8-byte head (e.g. "Maximum number of clients reached").
  if (head[0] != 1)
    return core::fail(core::Errc::refused,
                      "the server refused the connection: " +
                          std::string(rest.begin(), rest.begin() + std::min<std::size_t>(head[1], rest.size())));
  if (::write(fd, focus, sizeof focus) != sizeof focus) return core::fail(core::Errc::io, "request not sent");
  std::uint8_t reply[32];
  if (!read_by(fd, reply, sizeof reply, deadline)) return silent("round trip");
  // The first byte is 1 for a reply and 0 for an error; both are 32 bytes long.
  if (reply[0] != 1) return core::fail(core::Errc::invalid, "GetInputFocus got no reply but an error or event");
  // The result covers connecting and set-up as well as the request itself.
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun);
}

}  // namespace larkspool::testkit
