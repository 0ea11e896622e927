// Linux backend of https.h on libcurl.
#include <curl/curl.h>  // only this file sees libcurl
#include <sys/socket.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/net/https.h"
#include "platform/options.h"

namespace larkspool::platform {

namespace {

// Runs one blocking GET on a libcurl easy handle and streams the reply to a sink. https_get shares
// a Transfer with the callbacks: on_header gathers headers, and on_write delivers the head before
// the first body piece. An error raised on this side waits in Transfer::stopped and takes
// precedence over curl's code; curl's own failures are translated by failed. https_get_body runs
// the same path with a sink that collects the body up to a limit.
constexpr long max_redirects = 10;
constexpr long receive_buffer = 65536;

// Called before other curl use here, since curl_easy_init would otherwise do the global set-up
// itself, which is not thread-safe in every libcurl build. call_once also makes concurrent first
// requests wait for it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, so the result does not depend on the locale: "Content-Length" equals
// "content-length".
bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Header lines arrive with their line end: " text/html\r\n" becomes "text/html". The result is a
// view into the caller's text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// State of one request, on https_get's stack. The callbacks get its address as user data, so it
// must stay in place until curl_easy_perform returns.
struct Transfer {
  CURL* handle = nullptr;
  const HttpsSink* sink = nullptr;
  bool fail_on_error_status = true;
  HttpsHead head;
  bool head_delivered = false;
  std::optional<core::Error> stopped;  // why the transfer was ended from this side

  // The head goes out once the body starts, or at the end for an empty body.
  bool deliver_head() {
    // True here means only that there is nothing left to deliver, even after a refusal; https_get
    // therefore looks at stopped before it calls again.
    if (head_delivered) return true;
    head_delivered = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    head.status = static_cast<int>(status);
    // Checked before the sink is called, so an error page's body never reaches it: a 404 ends as
    // "http status: 404".
    if (fail_on_error_status && status >= 400) {
      stopped = core::Error{core::Errc::refused, "http status: " + std::to_string(status), {}, 0, "sys.net.status"};
      return false;
    }
    if (sink->on_head) {
      if (auto accepted = sink->on_head(head); !accepted) {
        stopped = std::move(accepted.error());
        return false;
      }
    }
    return true;
  }
};

// curl passes one whole header line at a time, not null-terminated. Returning anything but its
// full size would abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // Every reply on the way (redirects, 100 Continue) starts with its status line: keep the last.
  if (line.starts_with("HTTP/")) {
    transfer->head.headers.clear();
    return line.size();
  }
  // Split at the first colon, so a value may hold more of them: in Alt-Svc: h3=":443" the port
  // stays in the value. The blank line that ends the head has no colon and is passed over.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    transfer->head.headers.push_back(
        HttpHeader{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return line.size();
}

// A failure is stored in stopped first, then the error return makes curl give up. curl alone would
// report just a write error.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::size_t length = size * count;
  if (!transfer->deliver_head()) return CURL_WRITEFUNC_ERROR;
  if (length == 0 || !transfer->sink->on_body) return length;
  if (auto written = transfer->sink->on_body(std::span<const char>(data, length)); !written) {
    transfer->stopped = std::move(written.error());
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl opens its sockets inheritable: open them close-on-exec, as every socket of the program.
curl_socket_t open_private_socket(void*, curlsocktype, curl_sockaddr* address) {
  // The flag is set as the socket is created, so a process started by another thread cannot
  // inherit it in between.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

// The page's key for what failed, so it says it in its own language rather than in curl's.
std::string_view reason_key_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return "sys.ETIMEDOUT";
    case CURLE_COULDNT_RESOLVE_HOST: return "sys.net.resolve";
    case CURLE_COULDNT_CONNECT: return "sys.net.connect";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return "sys.net.badAddress";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE: return "sys.net.tls";
    case CURLE_HTTP_RETURNED_ERROR: return "sys.net.status";
    case CURLE_FILESIZE_EXCEEDED: return "sys.net.tooLarge";
    default: return "sys.net.other";
  }
}

// Coarser than reason_key_of: a failed look-up and a failed connect are both unavailable. Codes
// not listed, such as too many redirects, count as link_lost.
core::Errc errc_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return core::Errc::timeout;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return core::Errc::invalid;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE: return core::Errc::crypto;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT: return core::Errc::unavailable;
    default: return core::Errc::link_lost;
  }
}

core::Result<HttpsHead> failed(CURLcode code, std::string text) {
  auto error = core::fail(errc_of(code), std::move(text));
  error.error().reason_key = reason_key_of(code);
  return error;
}

// RFC 6761: names under .invalid never resolve, so they are not looked up at all (a look-up
// would still reach the configured resolver).
bool names_invalid_host(const std::string& url, std::string& host) {
  // curl's own parser finds the host, so port, path and user part do not confuse the test. A URL
  // it cannot parse gives false and is left for the transfer to report.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return false;
  char* text = nullptr;
  bool invalid = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK && text != nullptr) {
    host = text;
    // Case and trailing dots do not matter: "Printer.INVALID." is tested as "printer.invalid". The
    // dot in the suffix keeps "notinvalid" out.
    std::string lower;
    for (char c : host) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    while (!lower.empty() && lower.back() == '.') lower.pop_back();
    invalid = lower == "invalid" || lower.ends_with(".invalid");
  }
  // Freed only now that host holds a copy; it may still be null here, which curl_free accepts.
  curl_free(text);
  curl_url_cleanup(parsed);
  return invalid;
}

}  // namespace

std::string HttpsHead::header(std::string_view name) const {
  for (const auto& h : headers)
    if (same_name(h.name, name)) return h.value;
  return {};
}

core::Result<HttpsHead> https_get(const HttpsRequest& request, const HttpsSink& sink) {
  global_init();
  if (std::string host; names_invalid_host(request.url, host))
    return failed(CURLE_COULDNT_RESOLVE_HOST, "Could not resolve host: " + host);
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return core::fail(core::Errc::unavailable, "no se pudo crear el cliente HTTPS");
  CURL* h = handle.get();

  Transfer transfer;
  transfer.handle = h;
  transfer.sink = &sink;
  transfer.fail_on_error_status = request.fail_on_error_status;
  // Starts empty, so after a failure an empty buffer shows that curl wrote no detail and
  // curl_easy_strerror has to serve.
  char error_text[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, open_private_socket);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // other threads run; no SIGALRM for name look-ups
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect to plain http fails as an unsupported protocol, which the caller sees as
  // Errc::invalid with "sys.net.badAddress".
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, max_redirects);
  // Two separate checks: VERIFYPEER tests the chain up to a trust anchor, VERIFYHOST 2 that the
  // certificate names this host. With either off, a certificate issued for another server could
  // pass.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Kept alive until the transfer is done: curl copies it, but only at the option's call.
  const std::string& ca_file = request.ca_file;
  if (!ca_file.empty()) {
    // The file alone: with no folder either, the system's anchors are never loaded.
    curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // Covers look-up, connect and TLS handshake. Zero does not mean no wait: curl then takes its own
  // default.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.limits.connect.count()));
  if (request.limits.overall)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limits.overall->count()));
  if (request.limits.low_speed) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(request.limits.low_speed->bytes_per_second));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.limits.low_speed->window.count()));
  }
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, receive_buffer);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  // The range goes as a plain header: curl's own range option would judge a 200 reply itself.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const std::string& line) {
    // Append returns the list's head, or null with the old list intact. The old pointer is
    // released before the reset because it is usually the same head, and reset would free the list
    // just grown.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& header : request.headers) add_header(header.name + ": " + header.value);
  // A range_from of 500 sends "Range: bytes=500-". A server may ignore it and answer 200 with the
  // whole body, so the sink has to tell that from 206 by the head's status.
  if (request.range_from) add_header("Range: bytes=" + std::to_string(*request.range_from) + "-");
  // curl keeps the pointer and does not copy the list, so headers must outlive the perform call.
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  CURLcode code = curl_easy_perform(h);
  // Before the code: a transfer stopped from this side also returns a curl error, which would hide
  // the real reason.
  if (transfer.stopped) return std::unexpected(std::move(*transfer.stopped));
  if (code != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    return failed(code, std::move(text));
  }
  // With an empty body on_write may not have run, so the head goes out here, and an error status
  // without a body still fails.
  if (!transfer.deliver_head()) return std::unexpected(std::move(*transfer.stopped));
  return std::move(transfer.head);
}

core::Result<HttpsReply> https_get_body(const HttpsRequest& request, std::size_t max_body) {
  HttpsReply reply;
  HttpsSink sink;
  sink.on_body = [&](std::span<const char> piece) -> core::Result<void> {
    // The collected body never exceeds max_body, so the subtraction cannot wrap, while adding the
    // sizes could. With a limit of 100 and 90 bytes held, a piece of 20 exceeds the 10 left and
    // ends the transfer.
    if (piece.size() > max_body - reply.body.size())
      return std::unexpected(core::Error{core::Errc::invalid,
                                         "respuesta de más de " + std::to_string(max_body) + " bytes",
                                         {},
                                         0,
                                         "sys.net.tooLarge"});
    reply.body.append(piece.data(), piece.size());
    return {};
  };
  auto head = https_get(request, sink);
  if (!head) return std::unexpected(std::move(head.error()));
  reply.head = std::move(*head);
  return reply;
}

}  // namespace larkspool::platform
