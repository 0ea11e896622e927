// The fake HTTPS service: blocking sockets and OpenSSL, one thread per connection, one request
// per connection (every reply says Connection: close).
#include "testkit/net/https_fake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "testkit/net/test_certificates.h"

namespace larkspool::testkit {

namespace {

constexpr std::size_t max_request_head = 64 * 1024;

// Compares without regard to letter case. The four-iterator std::equal makes names of different
// length unequal, and the casts keep a negative char out of std::tolower, where it would be
// undefined.
bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The result is a view into the caller's text, so that text must outlive it.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

std::string reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

// "bytes=N-" only; that is all the program asks.
std::optional<std::size_t> range_start(const RecordedRequest& request) {
  auto range = request.header("Range");
  if (!range) return std::nullopt;
  std::string_view text = trim(*range);
  if (!text.starts_with("bytes=") || !text.ends_with("-")) return std::nullopt;
  // Cuts off the six characters of the prefix and the final dash: "bytes=100-" has 10 characters,
  // so 3 are kept, "100". A closed range such as "bytes=5-9" was turned away above and gets the
  // whole body.
  text = text.substr(6, text.size() - 7);
  std::size_t start = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), start);
  // The number must fill the text: "1x" stops early, and the empty text left from "bytes=-" is an
  // error of from_chars.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return start;
}

// Expects a head that holds at least one line end, which answer() ensures by reading up to the
// blank line. "GET /a?b=1 HTTP/1.1" gives the target "/a?b=1" and the path "/a"; without a '?' the
// path is the whole target. A request line with fewer than two spaces is refused.
std::optional<RecordedRequest> parse_request(std::string_view head) {
  RecordedRequest request;
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  auto first_space = line.find(' ');
  auto second_space = line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) return std::nullopt;
  request.method = std::string(line.substr(0, first_space));
  request.target = std::string(line.substr(first_space + 1, second_space - first_space - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    auto next = head.find("\r\n", at);
    if (next == std::string_view::npos) next = head.size();
    std::string_view header = head.substr(at, next - at);
    at = next + 2;
    // The blank line ends the headers; whatever was read beyond it is ignored.
    if (header.empty()) break;
    auto colon = header.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(trim(header.substr(0, colon))),
                                 std::string(trim(header.substr(colon + 1))));
  }
  return request;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_name(key, name)) return value;
  return std::nullopt;
}

// Everything the acceptor and the connection threads share. The mutex guards replies, requests,
// live, threads and stopping; the other fields are set up in start() before the acceptor runs. The
// threads hold plain pointers to this object, so they must be joined before it is destroyed.
struct HttpsFake::State {
  std::filesystem::path ca_file;
  SSL_CTX* context = nullptr;
  int listener = -1;
  int wake[2] = {-1, -1};  // written once at stop; every wait polls its read end
  std::uint16_t port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable recorded;
  std::map<std::string, FakeReply> replies;
  std::vector<RecordedRequest> requests;
  std::set<int> live;  // connection sockets, shut down at stop
  std::vector<std::thread> threads;
  std::thread acceptor;
  bool stopping = false;

  // Also cleans up when start() fails halfway, which is why unset descriptors are -1 and skipped.
  // stop() resets the listener to -1, so it is not closed twice.
  ~State() {
    if (context != nullptr) SSL_CTX_free(context);
    if (listener >= 0) ::close(listener);
    for (int fd : wake)
      if (fd >= 0) ::close(fd);
  }

  // Waits for fd to be readable; false when the fake stops first.
  bool wait_readable(int fd) const {
    // The byte in the wake pipe is never read out, so its read end stays readable and one write
    // ends every present and later wait.
    pollfd watch[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
    while (::poll(watch, 2, -1) < 0) {
      if (errno != EINTR) return false;
    }
    // A stop wins when both descriptors are ready. A hangup or error on fd also counts as
    // readable; the read that follows then reports it.
    return (watch[1].revents & POLLIN) == 0;
  }

  void accept_loop() {
    for (;;) {
      if (!wait_readable(listener)) return;
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      // Tested under the lock stop() holds while it sets the flag and shuts down the live sockets.
      // A connection accepted after that would otherwise be missed, and its thread could hold up
      // the join.
      if (stopping) {
        ::close(fd);
        return;
      }
      live.insert(fd);
      threads.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    // A failed handshake, such as a client that does not trust the authority, leaves no recorded
    // request.
    if (SSL_accept(ssl) == 1) answer(ssl, fd);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    {
      // Leaves the live set before the descriptor is closed. The kernel may reuse the number at
      // once, and stop() could then shut down a socket that is not this one.
      std::lock_guard lock(mutex);
      live.erase(fd);
    }
    ::close(fd);
  }

  bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      // Pieces of at most 16384 bytes, the largest plaintext of a TLS record. The write may block
      // on a client that does not read; the socket shutdown in stop() makes it fail and return.
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 16384)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void answer(SSL* ssl, int fd) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      // Tested before each read, so the head can pass the limit by at most one buffer.
      if (head.size() > max_request_head) return;
      // Bytes OpenSSL has already decrypted no longer show on the socket, so polling while some
      // are pending could wait for data that never comes.
      if (SSL_pending(ssl) == 0 && !wait_readable(fd)) return;
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    auto request = parse_request(head);
    if (!request) return;

    // The reply is copied under the lock, so a set_reply() during a long or stalled answer affects
    // later requests only.
    FakeReply reply;
    {
      std::lock_guard lock(mutex);
      auto scripted = replies.find(request->path);
      if (scripted != replies.end()) {
        reply = scripted->second;
      } else {
        reply.status = 404;
        reply.body = "not found";
      }
      // Recorded before anything is sent, so a test that has its answer also finds the request in
      // requests(). Unscripted paths and mute replies are recorded too.
      requests.push_back(*request);
    }
    recorded.notify_all();

    if (reply.mute) {
      wait_readable(fd);  // until the client gives up or the fake stops
      return;
    }

    int status = reply.status;
    std::string_view body = reply.body;
    std::vector<std::pair<std::string, std::string>> headers = reply.headers;
    if (auto start = range_start(*request); start && reply.honour_range && status == 200) {
      if (*start >= body.size()) {
        status = 416;
        headers.emplace_back("Content-Range", "bytes */" + std::to_string(body.size()));
        body = {};
      } else {
        status = 206;
        headers.emplace_back("Content-Range", "bytes " + std::to_string(*start) + "-" +
                                                  std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
        body = body.substr(*start);
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason_of(status) + "\r\n";
    // The length is that of the body after any range cut. An endless reply names none, so its body
    // lasts until the connection closes.
    if (!reply.endless) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Connection: close\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "\r\n";
    if (!write_all(ssl, out)) return;
    if (reply.stall_after) {
      // The head has announced the full length, so the client goes on waiting for the rest. The
      // count starts at the range's first byte, and one beyond the body sends all of it.
      if (!write_all(ssl, body.substr(0, std::min(*reply.stall_after, body.size())))) return;
      wait_readable(fd);
      return;
    }
    if (reply.endless) {
      // An empty piece would count as written without touching the socket, and the loop would
      // never notice that the client had gone.
      std::string_view piece = body.empty() ? std::string_view("x") : body;
      while (write_all(ssl, piece)) {
      }
      return;
    }
    write_all(ssl, body);
  }
};

HttpsFake::HttpsFake(std::unique_ptr<State> state) : state_(std::move(state)) {}

HttpsFake::~HttpsFake() { stop(); }

// Each early return destroys the State, which releases what was opened so far. The acceptor starts
// last, so no failure can leave a thread running.
core::Result<std::unique_ptr<HttpsFake>> HttpsFake::start(const std::filesystem::path& work_dir) {
  // A client that gives up mid-reply must not end the test process through SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  auto certificates = make_test_certificates();
  if (!certificates) return std::unexpected(std::move(certificates.error()));

  auto state = std::make_unique<State>();
  std::error_code ec;
  std::filesystem::create_directories(work_dir, ec);
  state->ca_file = work_dir / "fake-ca.pem";
  if (auto written = write_pem_file(state->ca_file, certificates->authority_pem); !written)
    return std::unexpected(std::move(written.error()));

  state->context = SSL_CTX_new(TLS_server_method());
  if (state->context == nullptr) return core::fail(core::Errc::crypto, "SSL_CTX_new failed");
  BIO* cert_bio = BIO_new_mem_buf(certificates->server_cert_pem.data(),
                                  static_cast<int>(certificates->server_cert_pem.size()));
  X509* cert = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certificates->server_key_pem.data(),
                                 static_cast<int>(certificates->server_key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  bool loaded = cert != nullptr && key != nullptr && SSL_CTX_use_certificate(state->context, cert) == 1 &&
                SSL_CTX_use_PrivateKey(state->context, key) == 1;
  // The context holds its own references to the certificate and key, so these are released whether
  // or not loading worked.
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!loaded) return core::fail(core::Errc::crypto, "server credentials not loaded");

  if (::pipe2(state->wake, O_CLOEXEC) != 0) return core::fail_errno(core::Errc::io, "pipe");
  state->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listener < 0) return core::fail_errno(core::Errc::io, "socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left at zero, so bind picks a free one and getsockname reads it back into
  // address.
  if (::bind(state->listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(state->listener, 64) != 0 ||
      ::getsockname(state->listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return core::fail_errno(core::Errc::io, "listen on 127.0.0.1");
  state->port = ntohs(address.sin_port);

  // The State stays at the same heap address when its unique_ptr moves into the HttpsFake, so the
  // pointer remains good until stop() has joined the threads.
  State* raw = state.get();
  state->acceptor = std::thread([raw] { raw->accept_loop(); });
  return std::unique_ptr<HttpsFake>(new HttpsFake(std::move(state)));
}

// The order matters: set the flag and shut down live sockets, wake the polling threads, join the
// acceptor, then join the connections. A repeated call returns early, so the destructor may follow
// an explicit stop.
void HttpsFake::stop() {
  if (!state_) return;
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping) return;
    state_->stopping = true;
    // Only shut down, which ends blocked reads and writes; each connection thread closes its own
    // descriptor.
    for (int fd : state_->live) ::shutdown(fd, SHUT_RDWR);
  }
  char byte = 1;
  (void)::write(state_->wake[1], &byte, 1);
  if (state_->acceptor.joinable()) state_->acceptor.join();
  {
    // With the acceptor joined, no thread can be added any more. The list is moved out and joined
    // without the lock, because serve() needs that lock to finish.
    std::lock_guard lock(state_->mutex);
    threads.swap(state_->threads);
  }
  for (auto& thread : threads) thread.join();
  ::close(state_->listener);
  state_->listener = -1;
}

std::uint16_t HttpsFake::port() const { return state_->port; }

std::string HttpsFake::base_url() const { return "https://127.0.0.1:" + std::to_string(state_->port); }

const std::filesystem::path& HttpsFake::ca_file() const { return state_->ca_file; }

void HttpsFake::set_reply(const std::string& path, FakeReply reply) {
  std::lock_guard lock(state_->mutex);
  state_->replies[path] = std::move(reply);
}

std::vector<RecordedRequest> HttpsFake::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t HttpsFake::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

// Counts all requests since the start, not since the call: after 2 recorded requests, waiting for
// one more means asking for 3. A count already reached returns at once.
bool HttpsFake::wait_for_requests(std::size_t count, std::chrono::milliseconds guard) const {
  std::unique_lock lock(state_->mutex);
  return state_->recorded.wait_for(lock, guard, [&] { return state_->requests.size() >= count; });
}

// Makes a whole new set of certificates and keeps only its authority, so nothing ties it to the
// one a running fake uses.
core::Result<std::string> unrelated_authority_pem() {
  auto other = make_test_certificates();
  if (!other) return std::unexpected(std::move(other.error()));
  return other->authority_pem;
}

}  // namespace larkspool::testkit
