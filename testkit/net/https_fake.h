// A fake HTTPS service on loopback for tests of outside services (update service, address echo
// services): scripted replies per path, Range honoured or ignored, stalls on request, and every
// request recorded. Its certificate is made at start and trusted only through ca_file().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace larkspool::testkit {

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length and Connection
  // A "Range: bytes=N-" on a 200 reply: true answers 206 with the body from N on, false answers
  // the whole body with 200 as if no range had been asked.
  bool honour_range = true;
  // Reads the request and then says nothing at all.
  bool mute = false;
  // Sends the head and this many body bytes, then goes quiet.
  std::optional<std::size_t> stall_after;
  // No Content-Length: the body is sent again and again until the client goes away.
  bool endless = false;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  // The first header of that name (any letter case); absent when there is none.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpsFake {
 public:
  // Listens on 127.0.0.1 at a port of the kernel's choosing; the authority's PEM goes to
  // work_dir/fake-ca.pem.
  static core::Result<std::unique_ptr<HttpsFake>> start(const std::filesystem::path& work_dir);
  ~HttpsFake();
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:PORT"
  std::string base_url() const;
  const std::filesystem::path& ca_file() const;

  // Replaces the reply for a path (matched without the query). Unscripted paths answer 404.
  void set_reply(const std::string& path, FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have been recorded; false when the guard passes first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds guard = std::chrono::seconds(20)) const;

  // Ends every connection, stalled ones too, and stops listening. The destructor does it too.
  void stop();

  struct State;

 private:
  explicit HttpsFake(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A PEM authority that signed nothing the fake serves: a client trusting only it must refuse.
core::Result<std::string> unrelated_authority_pem();

}  // namespace larkspool::testkit
