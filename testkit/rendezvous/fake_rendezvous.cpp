// The fake rendezvous server: blocking sockets, one reading thread per connection.
#include "testkit/rendezvous/fake_rendezvous.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "testkit/eventually.h"
#include "testkit/net/base64.h"
#include "testkit/rendezvous/test_pc.h"

namespace larkspool::testkit {

namespace {}  // namespace

// Plays the server's side of a line protocol over loopback TCP, one JSON object per line. An
// accept thread gives each connection a reading thread, which records the lines it reads, notes
// relayed data and may answer a first register line with a challenge or a confirmation. Lines the
// fake sends go to the newest connection. A bridge opens a further local port and turns each
// connection to it into a relayed channel. One mutex guards what the threads and the test share;
// the destructor wakes blocked threads by shutting their sockets down, then joins them.
std::string rendezvous_json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

struct FakeRendezvous::State {
  FakeRendezvousOptions options;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::vector<int> fillers;  // connections that keep a mute server's accept queue full
  std::thread acceptor;

  // Guards `stopping` and the lists and counts below. Not recursive: write_newest takes it, so
  // nobody may call that with it held.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::mutex write_mutex;  // whole lines, one writer at a time
  bool stopping = false;
  std::vector<ReceivedLine> lines;
  // The position plus one is the connection's number in `lines`. A finished connection is only
  // shut down and stays listed, so its descriptor number cannot be reused while another thread
  // still has it.
  std::vector<int> connection_fds;
  std::vector<std::thread> readers;
  std::size_t closed = 0;
  std::size_t proofs_verified = 0;
  std::size_t proofs_refused = 0;
  struct Relay {
    std::string bytes;
    std::vector<std::size_t> sizes;
    std::size_t closes = 0;
  };
  std::map<std::pair<std::string, std::uint32_t>, Relay> relays;
  // Bridged channels: the phone-side socket their data goes to.
  std::map<std::pair<std::string, std::uint32_t>, int> bridged;
  std::vector<int> bridge_fds;  // listeners and accepted phone-side sockets
  std::vector<std::thread> bridge_threads;
  // One counter for all bridges, so bridged channels get different numbers even under the same
  // token.
  std::uint32_t next_bridge_ch = 1000;

  // Adds the newline and sends to the newest connection. False when there is none or the send
  // fails; true means the system took the bytes, not that the peer read them. `mutex` is let go
  // before the send, so a slow peer does not hold up the accessors.
  bool write_newest(std::string line) {
    int fd;
    {
      std::lock_guard lock(mutex);
      if (connection_fds.empty() || connection_fds.back() < 0) return false;
      fd = connection_fds.back();
    }
    line.push_back('\n');
    std::lock_guard writing(write_mutex);
    std::size_t done = 0;
    while (done < line.size()) {
      // A send may take only part of the line. MSG_NOSIGNAL makes a peer that has gone an error
      // here instead of a SIGPIPE that ends the process.
      ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Call with `mutex` held, as serve does. The first data or close line for a token and channel
  // makes its entry, with or without an open before it.
  void note_relay(const std::string& text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object() || !json.contains("t") || !json["t"].is_string()) return;
    auto tag = json["t"].get<std::string>();
    if (tag != "data" && tag != "close") return;
    if (!json.contains("token") || !json["token"].is_string() || !json.contains("ch")) return;
    auto key = std::make_pair(json["token"].get<std::string>(), json["ch"].get<std::uint32_t>());
    auto& relay = relays[key];
    auto bridge = bridged.find(key);
    if (tag == "close") {
      ++relay.closes;
      // Ends only the direction towards the phone side, which can still send; its thread goes on
      // reading.
      if (bridge != bridged.end()) ::shutdown(bridge->second, SHUT_WR);
      return;
    }
    auto bytes = base64_decode(json.value("b64", std::string()));
    relay.sizes.push_back(bytes.size());
    relay.bytes += bytes;
    if (bridge != bridged.end()) {
      std::size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::send(bridge->second, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
  }

  // The answer to a proof line of the register `reg` for `nonce`: the fake's own check.
  bool proof_holds(const std::string& reg, const std::string& nonce, const std::string& text) {
    auto r = nlohmann::json::parse(reg, nullptr, false);
    auto p = nlohmann::json::parse(text, nullptr, false);
    if (!r.is_object() || !p.is_object() || p.value("t", "") != "prove") return false;
    auto cert = base64_decode(p.value("cert", std::string()));
    auto tag = r.value("ident", std::string());
    // Tag and host come from the register line, not from the proof, so a valid signature for
    // another host, tag or nonce does not hold.
    return pc_tag(cert) == tag &&
           pc_signature_verifies(cert, pc_proof_message(nonce, tag, r.value("host", std::string())),
                                 p.value("sig", std::string()));
  }

  // Reads until the peer ends, a proof fails or the mode says to close. With `challenge` on, the
  // register line is kept and the next line, whatever it is, is taken as its proof.
  void serve(std::size_t index, int fd) {
    std::string pending;
    char buffer[8192];
    bool first = true;
    std::string challenged_register;  // waiting for its proof
    std::string nonce;
    for (;;) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      // A read may hold part of a line or several: what follows the last newline waits here for
      // the rest.
      pending.append(buffer, static_cast<std::size_t>(n));
      std::size_t lf;
      bool stop = false;
      while ((lf = pending.find('\n')) != std::string::npos) {
        std::string text = pending.substr(0, lf);
        pending.erase(0, lf + 1);
        {
          // Recorded before any reply goes out, so once a reply has arrived, lines() already has
          // the line it answers.
          std::lock_guard lock(mutex);
          lines.push_back(ReceivedLine{index, text, std::chrono::steady_clock::now()});
          note_relay(text);
        }
        changed.notify_all();
        if (!challenged_register.empty()) {
          bool holds = proof_holds(challenged_register, nonce, text);
          // Cleared so that just one line is checked; those after it are only recorded.
          challenged_register.clear();
          {
            std::lock_guard lock(mutex);
            ++(holds ? proofs_verified : proofs_refused);
          }
          changed.notify_all();
          if (!holds) {
            write_newest("{\"t\":\"error\",\"why\":\"no proof\"}");
            stop = true;
            break;
          }
          // Without a public address the fake stays silent, and the test confirms with
          // send_registered when it wants.
          if (!options.public_address.empty()) {
            write_newest(
                fmt::format("{{\"t\":\"registered\",\"public\":{}}}", rendezvous_json_string(options.public_address)));
          }
          continue;
        }
        if (first) {
          // Only the first line can start a challenge or get a confirmation; a later register line
          // is just recorded.
          first = false;
          if (options.mode == RendezvousMode::CloseAfterFirst) {
            stop = true;
            break;
          }
          // Matches the text itself, so the register line must be compact JSON with no space after
          // the colon.
          if (options.challenge && text.find("\"t\":\"register\"") != std::string::npos) {
            unsigned char random[32];
            RAND_bytes(random, sizeof random);
            nonce = base64_encode(std::string_view(reinterpret_cast<char*>(random), sizeof random));
            challenged_register = text;
            write_newest(fmt::format("{{\"t\":\"challenge\",\"nonce\":\"{}\"}}", nonce));
            continue;
          }
          if (text.find("\"t\":\"register\"") != std::string::npos && !options.public_address.empty()) {
            write_newest(
                fmt::format("{{\"t\":\"registered\",\"public\":{}}}", rendezvous_json_string(options.public_address)));
          }
        }
      }
      if (stop) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    {
      std::lock_guard lock(mutex);
      // Counts ends from either side. The socket is shut down here, and its descriptor is closed
      // by the destructor.
      ++closed;
    }
    changed.notify_all();
  }

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        std::lock_guard lock(mutex);
        if (stopping) return;
        // A client that left before it was accepted, or a signal, must not end the loop.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      std::lock_guard lock(mutex);
      // Accepted while the destructor was shutting connections down: it is not in the list that
      // was shut, so a reader for it might never wake.
      if (stopping) {
        ::close(fd);
        return;
      }
      connection_fds.push_back(fd);
      std::size_t index = connection_fds.size();
      readers.emplace_back([this, index, fd] { serve(index, fd); });
      changed.notify_all();
    }
  }
};

core::Result<std::unique_ptr<FakeRendezvous>> FakeRendezvous::start(FakeRendezvousOptions options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return core::fail(core::Errc::io, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bool mute = state->options.mode == RendezvousMode::Mute;
  // The zeroed port makes the system pick a free one, which getsockname writes back into
  // `address`.
  if (::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listen_fd, mute ? 0 : 16) != 0 ||
      ::getsockname(state->listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(state->listen_fd);
    return core::fail(core::Errc::io, "bind or listen");
  }
  state->port = ntohs(address.sin_port);
  if (mute) {
    // A backlog of 0 holds one connection; the second filler's SYN and every later one go unanswered.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, as the second connect would otherwise wait for an answer that does not come.
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      state->fillers.push_back(fd);
    }
  } else {
    state->acceptor = std::thread([raw = state.get()] { raw->accept_loop(); });
  }
  return std::unique_ptr<FakeRendezvous>(new FakeRendezvous(std::move(state)));
}

FakeRendezvous::~FakeRendezvous() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock that the accepting threads hold when they add a thread or socket, so
    // neither is added from here on and the thread lists can be joined without it.
    state_->stopping = true;
    for (int fd : state_->connection_fds) ::shutdown(fd, SHUT_RDWR);
    for (int fd : state_->bridge_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& thread : state_->bridge_threads) thread.join();
  for (int fd : state_->bridge_fds) ::close(fd);
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  for (auto& reader : state_->readers) reader.join();
  // Closed after the readers end, so none reads from a number the system has given out again.
  for (int fd : state_->connection_fds) ::close(fd);
  for (int fd : state_->fillers) ::close(fd);
  ::close(state_->listen_fd);
}

std::uint16_t FakeRendezvous::port() const { return state_->port; }
std::string FakeRendezvous::endpoint() const { return fmt::format("127.0.0.1:{}", state_->port); }

std::vector<ReceivedLine> FakeRendezvous::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

std::size_t FakeRendezvous::connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->connection_fds.size();
}

std::size_t FakeRendezvous::proofs_verified() const {
  std::lock_guard lock(state_->mutex);
  return state_->proofs_verified;
}

std::size_t FakeRendezvous::proofs_refused() const {
  std::lock_guard lock(state_->mutex);
  return state_->proofs_refused;
}

std::size_t FakeRendezvous::closed_connections() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

bool FakeRendezvous::wait_until(const std::function<bool()>& predicate) const {
  // The predicate reads through the locking accessors, so it is checked without the lock held.
  return eventually(predicate);
}

bool FakeRendezvous::wait_for_lines(std::size_t count) const {
  return wait_until([&] { return lines().size() >= count; });
}

bool FakeRendezvous::send_raw(std::string_view text) { return state_->write_newest(std::string(text)); }

bool FakeRendezvous::send_registered(std::string_view address) {
  return send_raw(fmt::format("{{\"t\":\"registered\",\"public\":{}}}", rendezvous_json_string(address)));
}

bool FakeRendezvous::send_knock(std::string_view token, std::string_view name,
                                const std::vector<FakeCandidate>& candidates) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : candidates) {
    list.push_back({{"kind", c.kind}, {"ip", c.ip}, {"video", c.video}, {"control", c.control}, {"audio", c.audio}});
  }
  nlohmann::json knock{
      {"t", "knock"}, {"token", token}, {"name", name}, {"ident", "phone-ident"}, {"candidates", list}};
  return send_raw(knock.dump());
}

bool FakeRendezvous::send_open(std::string_view token, std::uint32_t ch, std::uint16_t port, std::string_view from) {
  return send_raw(fmt::format("{{\"t\":\"open\",\"token\":{},\"ch\":{},\"port\":{},\"from\":{}}}",
                              rendezvous_json_string(token), ch, port, rendezvous_json_string(from)));
}

bool FakeRendezvous::send_data(std::string_view token, std::uint32_t ch, std::string_view bytes) {
  return send_raw(fmt::format("{{\"t\":\"data\",\"token\":{},\"ch\":{},\"b64\":\"{}\"}}", rendezvous_json_string(token),
                              ch, base64_encode(bytes)));
}

bool FakeRendezvous::send_close(std::string_view token, std::uint32_t ch) {
  return send_raw(fmt::format("{{\"t\":\"close\",\"token\":{},\"ch\":{}}}", rendezvous_json_string(token), ch));
}

bool FakeRendezvous::send_error(std::string_view why) {
  return send_raw(fmt::format("{{\"t\":\"error\",\"why\":{}}}", rendezvous_json_string(why)));
}

bool FakeRendezvous::send_replaced() { return send_raw("{\"t\":\"replaced\"}"); }

void FakeRendezvous::close_newest() {
  std::lock_guard lock(state_->mutex);
  // The shutdown wakes the reader, which then counts the connection as closed. It stays the
  // newest, so sends fail until another connects.
  if (!state_->connection_fds.empty()) ::shutdown(state_->connection_fds.back(), SHUT_RDWR);
}

std::string FakeRendezvous::relay_bytes(std::string_view token, std::uint32_t ch) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->relays.find({std::string(token), ch});
  // Empty both for a channel not seen and for one that carried no data.
  return found == state_->relays.end() ? std::string() : found->second.bytes;
}

std::vector<std::size_t> FakeRendezvous::relay_block_sizes(std::string_view token, std::uint32_t ch) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->relays.find({std::string(token), ch});
  return found == state_->relays.end() ? std::vector<std::size_t>() : found->second.sizes;
}

std::size_t FakeRendezvous::relay_closes(std::string_view token, std::uint32_t ch) const {
  std::lock_guard lock(state_->mutex);
  auto found = state_->relays.find({std::string(token), ch});
  return found == state_->relays.end() ? 0 : found->second.closes;
}

// Each connection to the returned port becomes a channel to `target_port`: its bytes leave as data
// lines, and note_relay writes the answers back. 0 when the listener cannot be set up.
std::uint16_t FakeRendezvous::bridge(std::string_view token, std::uint16_t target_port, std::string_view from) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return 0;
  }
  std::lock_guard lock(state_->mutex);
  state_->bridge_fds.push_back(listener);
  // Runs on after this call returns, so it keeps its own copies of the two texts.
  state_->bridge_threads.emplace_back(
      [this, listener, token = std::string(token), target_port, from = std::string(from)] {
        for (;;) {
          int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (fd < 0) return;
          std::uint32_t ch;
          {
            std::lock_guard lock(state_->mutex);
            if (state_->stopping) {
              ::close(fd);
              return;
            }
            ch = state_->next_bridge_ch++;
            state_->bridge_fds.push_back(fd);
            // Listed before the open goes out, so the first data line back finds its socket.
            state_->bridged[{token, ch}] = fd;
          }
          // The open goes out before any of the phone's bytes.
          send_open(token, ch, target_port, from);
          std::lock_guard lock(state_->mutex);
          // Asked again because the lock was let go for send_open; the destructor may have begun
          // to join the list this would add to.
          if (state_->stopping) return;
          state_->bridge_threads.emplace_back([this, fd, token, ch] {
            char buffer[16384];
            for (;;) {
              ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
              if (n <= 0) break;
              send_data(token, ch, std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            send_close(token, ch);
          });
        }
      });
  return ntohs(address.sin_port);
}

}  // namespace larkspool::testkit
