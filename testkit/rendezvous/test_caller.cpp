// The test caller: a blocking socket, a reading thread, and one thread per bridged connection.
#include "testkit/rendezvous/test_caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/eventually.h"
#include "testkit/net/base64.h"

namespace larkspool::testkit {

namespace {

// Plays a client of the rendezvous server over one blocking loopback socket and keeps what the
// server sends. The reader thread cuts the stream at each LF, lets note() act on the line and
// stores it under one mutex; the waiting methods poll that stored state. A bridge adds a local
// listener: each connection queues its socket, sends "open", and gets its own pump thread once
// "opened" names the channel. The destructor shuts the sockets down first, joins the threads next
// and closes the descriptors last.
nlohmann::json parse(std::string_view line) { return nlohmann::json::parse(line, nullptr, false); }

// Loops because send() may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into a false return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// A line that is not JSON parses to a discarded value instead of throwing, so it fails is_object()
// and gives an empty string. For {"port":3} the member "port" gives 3; a string value keeps its
// quotes.
std::string json_member(std::string_view line, std::string_view name) {
  auto json = parse(line);
  if (!json.is_object() || !json.contains(std::string(name))) return {};
  return json[std::string(name)].dump();
}

std::string json_text_member(std::string_view line, std::string_view name) {
  auto json = parse(line);
  if (!json.is_object() || !json.contains(std::string(name)) || !json[std::string(name)].is_string()) return {};
  return json[std::string(name)].get<std::string>();
}

// `mutex` guards the kept lines, the flags and the bridge bookkeeping; `fd` is set before the
// reader starts and only read afterwards. The threads hold a raw pointer to this struct, so they
// must be joined before it goes.
struct LinePeer::State {
  int fd = -1;
  std::thread reader;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Held for a whole write, so lines from the pump threads and the test do not interleave. It is
  // separate from `mutex` so that a sender blocked on the socket does not stop the reader from
  // storing lines.
  std::mutex write_mutex;
  std::vector<std::string> lines;
  bool ended = false;
  bool paused = false;
  bool stopping = false;

  // The caller's side.
  std::map<std::uint32_t, std::string> relay;
  std::map<std::uint32_t, std::size_t> closes;
  std::deque<int> pending_bridges;  // accepted connections waiting for their "opened", in order
  std::map<std::uint32_t, int> bridged;
  // Listeners and accepted sockets alike, kept open until the threads are joined so that no thread
  // uses a descriptor number that was given out again.
  std::vector<int> bridge_fds;
  std::vector<std::thread> bridge_threads;

  bool write(std::string_view bytes) {
    std::lock_guard lock(write_mutex);
    return send_all(fd, bytes);
  }

  bool write_line(std::string line) {
    line.push_back('\n');
    return write(line);
  }

  // Under the lock.
  void note(const std::string& text) {
    auto json = parse(text);
    if (!json.is_object() || !json.contains("t") || !json["t"].is_string()) return;
    auto tag = json["t"].get<std::string>();
    if (!json.contains("ch") || !json["ch"].is_number_unsigned()) return;
    auto ch = json["ch"].get<std::uint32_t>();
    if (tag == "opened") {
      // Nothing is queued when the test called open() itself, so there is no local socket to pump.
      if (pending_bridges.empty()) return;
      int fd = pending_bridges.front();
      pending_bridges.pop_front();
      bridged[ch] = fd;
      // The thread starts only now because its lines need the channel number; bytes the local
      // client sent earlier have waited in the socket.
      bridge_threads.emplace_back([this, fd, ch] {
        char buffer[16384];
        for (;;) {
          ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          // One recv() makes one data line, so a full buffer of 16384 bytes becomes 21848 Base64
          // characters.
          write_line(fmt::format("{{\"t\":\"data\",\"ch\":{},\"b64\":\"{}\"}}", ch,
                                 base64_encode(std::string_view(buffer, static_cast<std::size_t>(n)))));
        }
        write_line(fmt::format("{{\"t\":\"close\",\"ch\":{}}}", ch));
      });
    } else if (tag == "data") {
      auto bytes = base64_decode(json.value("b64", std::string()));
      relay[ch] += bytes;
      if (auto b = bridged.find(ch); b != bridged.end()) send_all(b->second, bytes);
    } else if (tag == "close") {
      ++closes[ch];
      // Shuts only the write side: the local client sees the end of the stream but may still send,
      // and its pump runs on until the client closes too.
      if (auto b = bridged.find(ch); b != bridged.end()) ::shutdown(b->second, SHUT_WR);
    }
  }

  void read_loop() {
    std::string pending;
    char buffer[16384];
    for (;;) {
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !paused || stopping; });
        if (stopping) break;
      }
      pollfd p{fd, POLLIN, 0};
      // The 50 ms limit brings a quiet reader back to the pause check; a bare recv() would block
      // through pause_reading(true) and then take the next bytes.
      if (::poll(&p, 1, 50) == 0) continue;
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t lf;
      // One read may hold several lines or part of one: "a\nb\nc" stores a and b, while c waits in
      // `pending` for its LF. A rest without an LF is dropped when the connection ends.
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::string text = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        std::lock_guard lock(mutex);
        note(text);
        lines.push_back(std::move(text));
      }
      changed.notify_all();
    }
    std::lock_guard lock(mutex);
    ended = true;
    changed.notify_all();
  }
};

core::Result<std::unique_ptr<LinePeer>> LinePeer::connect(std::uint16_t port, int receive_buffer,
                                                          std::string_view source) {
  auto state = connect_state(port, receive_buffer, source);
  if (!state) return std::unexpected(state.error());
  return std::unique_ptr<LinePeer>(new LinePeer(std::move(*state)));
}

// Shared by the connect() of each peer type, which wraps the state in its own class. State does
// not close its socket by itself, so each failure path here does that before returning.
core::Result<std::shared_ptr<LinePeer::State>> LinePeer::connect_state(std::uint16_t port, int receive_buffer,
                                                                       std::string_view source) {
  auto state = std::make_shared<State>();
  // An IPv6 source connects to [::1], an IPv4 one (or none) to 127.0.0.1.
  bool v6 = source.find(':') != std::string_view::npos;
  state->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->fd < 0) return core::fail(core::Errc::io, "socket");
  // Has to come before connect(), since TCP settles its window scaling during the handshake.
  if (receive_buffer > 0) ::setsockopt(state->fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  // Stays 0 when no source is given; an address that does not parse counts as a failed bind. The
  // source port is left 0, so the kernel picks one.
  int bound = 0;
  if (v6) {
    sockaddr_in6 from{};
    from.sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, std::string(source).c_str(), &from.sin6_addr) != 1) bound = -1;
    if (bound == 0) bound = ::bind(state->fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  } else if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr) != 1) bound = -1;
    if (bound == 0) bound = ::bind(state->fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
  }
  if (bound != 0) {
    ::close(state->fd);
    return core::fail(core::Errc::io, fmt::format("bind to {}", source));
  }
  int connected = 0;
  if (v6) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    address.sin6_port = htons(port);
    connected = ::connect(state->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } else {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected = ::connect(state->fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (connected != 0) {
    ::close(state->fd);
    return core::fail(core::Errc::io, fmt::format("connect to port {}", port));
  }
  state->reader = std::thread([raw = state.get()] { raw->read_loop(); });
  return state;
}

LinePeer::~LinePeer() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock the accept thread takes: that thread has either listed its new socket
    // already, which is then shut down here, or it sees the flag and closes the socket itself.
    state_->stopping = true;
    for (int fd : state_->bridge_fds) ::shutdown(fd, SHUT_RDWR);
  }
  state_->changed.notify_all();
  ::shutdown(state_->fd, SHUT_RDWR);
  // The reader goes first because note() may still add to bridge_threads, which the loop below
  // walks without the lock.
  if (state_->reader.joinable()) state_->reader.join();
  for (auto& thread : state_->bridge_threads) thread.join();
  for (int fd : state_->bridge_fds) ::close(fd);
  ::close(state_->fd);
}

bool LinePeer::send_line(std::string_view line) { return state_->write_line(std::string(line)); }
bool LinePeer::send_bytes(std::string_view bytes) { return state_->write(bytes); }

// May take only part of a line, and gives 0 both when the socket buffer is full and when the send
// fails.
std::size_t LinePeer::send_some(std::string_view bytes) {
  std::lock_guard lock(state_->write_mutex);
  ssize_t n = ::send(state_->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

std::vector<std::string> LinePeer::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

// Each try scans again from `from`, so a repeated call finds the same line; to get a later one,
// pass an index past it.
std::optional<std::string> LinePeer::wait_for(std::string_view tag, std::size_t from) const {
  std::optional<std::string> found;
  eventually([&] {
    auto all = lines();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (json_text_member(all[i], "t") == tag) {
        found = all[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

bool LinePeer::ended() const {
  std::lock_guard lock(state_->mutex);
  return state_->ended;
}

bool LinePeer::wait_ended() const {
  return eventually([&] { return ended(); });
}

void LinePeer::pause_reading(bool paused) {
  {
    std::lock_guard lock(state_->mutex);
    state_->paused = paused;
  }
  state_->changed.notify_all();
}

core::Result<std::unique_ptr<TestCaller>> TestCaller::connect(std::uint16_t port, int receive_buffer,
                                                              std::string_view source) {
  auto state = connect_state(port, receive_buffer, source);
  if (!state) return std::unexpected(state.error());
  return std::unique_ptr<TestCaller>(new TestCaller(std::move(*state)));
}

TestCaller::~TestCaller() = default;

bool TestCaller::call(std::string_view ident, std::string_view name, const std::vector<FakeCandidate>& candidates) {
  // Made an array at once, so that an empty candidate list goes out as [] and not as null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : candidates) {
    list.push_back({{"kind", c.kind}, {"ip", c.ip}, {"video", c.video}, {"control", c.control}, {"audio", c.audio}});
  }
  nlohmann::json line{{"t", "call"}, {"ident", ident}, {"name", name}, {"candidates", list}};
  return send_line(line.dump());
}

bool TestCaller::open(std::uint16_t port) { return send_line(fmt::format("{{\"t\":\"open\",\"port\":{}}}", port)); }

bool TestCaller::data(std::uint32_t ch, std::string_view bytes) {
  return send_line(fmt::format("{{\"t\":\"data\",\"ch\":{},\"b64\":\"{}\"}}", ch, base64_encode(bytes)));
}

bool TestCaller::close(std::uint32_t ch) { return send_line(fmt::format("{{\"t\":\"close\",\"ch\":{}}}", ch)); }

std::string TestCaller::relay_bytes(std::uint32_t ch) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->relay.find(ch);
  return found == state_->relay.end() ? std::string() : found->second;
}

std::size_t TestCaller::closes(std::uint32_t ch) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->closes.find(ch);
  return found == state_->closes.end() ? 0 : found->second;
}

std::uint16_t TestCaller::bridge(std::uint16_t pc_port) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel choose a free port, and getsockname() writes it back into `address` for
  // the return value.
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return 0;
  }
  std::lock_guard lock(state_->mutex);
  state_->bridge_fds.push_back(listener);
  state_->bridge_threads.emplace_back([state = state_.get(), listener, pc_port] {
    for (;;) {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(state->mutex);
        if (state->stopping) {
          ::close(fd);
          return;
        }
        state->bridge_fds.push_back(fd);
        // Opens are answered in order: this connection takes the next "opened".
        state->pending_bridges.push_back(fd);
      }
      // Sent after the socket is queued, since an "opened" that found the queue empty would leave
      // this connection without a pump. It is sent outside the lock so that a blocked write here
      // does not hold up the reader.
      state->write_line(fmt::format("{{\"t\":\"open\",\"port\":{}}}", pc_port));
    }
  });
  return ntohs(address.sin_port);
}

}  // namespace larkspool::testkit
