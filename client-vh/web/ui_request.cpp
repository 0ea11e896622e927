// Request head and gate of the local interface.
#include "client-vh/web/ui_request.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "core/net/http_head.h"
#include "core/random_bytes.h"
#include "core/text/ascii.h"
#include "core/text/utf8.h"

namespace larkspool::client_vh {

namespace {

// Splits a request head into method, target and headers, then decides whether it may reach a
// route. admit_request starts from a Forbidden verdict and returns at the first check that fails,
// so only a request that gets through is given another one. strip_token both looks for the token
// and removes it, so routes are matched on a target without it. The comparison here takes the same
// time wherever the bytes differ, and an empty token matches nothing.
bool same_token(std::string_view piece, std::string_view token) {
  return !token.empty() && piece.size() == token.size() && CRYPTO_memcmp(piece.data(), token.data(), token.size()) == 0;
}

}  // namespace

UiRequest parse_ui_request(std::string_view head) {
  UiRequest request;
  auto text = core::utf8_lossy(head);
  auto lines = core::head_lines(text);
  // Relies on head_lines giving at least one line, even for an empty head; the subspan below needs
  // it too.
  auto words = core::split_unicode_space(lines.front());
  if (!words.empty()) request.method = std::string(words[0]);
  request.target = words.size() >= 2 ? std::string(words[1]) : std::string("/");
  request.headers = core::header_fields(std::span(lines).subspan(1));
  return request;
}

std::string make_ui_token() {
  std::uint8_t bytes[16];
  // Without randomness there is no safe interface to offer.
  if (!core::random_bytes(bytes)) throw std::runtime_error("no random bytes for the interface token");
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    // High half first: the byte 0x3f becomes "3f".
    token.push_back(digits[b >> 4]);
    token.push_back(digits[b & 15]);
  }
  return token;
}

// For port 8080, "localhost" and "LOCALHOST:8080" pass, while "localhost:9090" and "[::1]:8080" do
// not.
bool host_allowed(std::string_view host, std::uint16_t port) {
  auto lower = core::ascii_lowercase(host);
  auto with_port = ":" + std::to_string(port);
  for (std::string_view name : {"127.0.0.1", "localhost"}) {
    if (lower == name || lower == std::string(name) + with_port) return true;
  }
  return false;
}

// Compared exactly, and the http forms must carry the port.
bool origin_allowed(std::string_view origin, std::uint16_t port) {
  auto with_port = ":" + std::to_string(port);
  return origin == "qv://localhost" || origin == "http://127.0.0.1" + with_port ||
         origin == "http://localhost" + with_port;
}

// With the token "abc", "/x?a=1&abc&b=2" gives "/x?a=1&b=2" and true. A piece such as "t=abc" is
// not equal to the token and stays.
std::pair<std::string, bool> strip_token(std::string_view target, std::string_view token) {
  auto mark = target.find('?');
  if (mark == std::string_view::npos) return {std::string(target), false};
  std::string kept;
  bool found = false;
  bool first = true;
  std::string_view query = target.substr(mark + 1);
  for (std::size_t start = 0;;) {
    auto end = query.find('&', start);
    auto piece = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (same_token(piece, token)) {
      found = true;
    } else {
      // The flag records whether a piece was kept, which kept.empty() could not tell, as a piece
      // may itself be empty.
      if (!first) kept.push_back('&');
      kept.append(piece);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string out(target.substr(0, mark));
  if (!first) out += "?" + kept;
  return {out, found};
}

Admission admit_request(const UiRequest& request, const UiGate& gate) {
  Admission admission;
  bool host_seen = false;
  std::optional<std::string> fetch_site;
  // Repeated headers are each checked, so one bad Host or Origin among several refuses the
  // request.
  for (const auto& [name, value] : request.headers) {
    if (name == "host") {
      if (!host_allowed(value, gate.port)) return admission;
      host_seen = true;
    } else if (name == "origin") {
      if (!origin_allowed(value, gate.port)) return admission;
      admission.origin = value;
    } else if (name == "sec-fetch-site") {
      fetch_site = value;
    }
  }
  if (!host_seen) return admission;
  // Answered before the target is looked at, so route and target keep their defaults.
  if (request.method == "OPTIONS") {
    admission.verdict = Verdict::Preflight;
    return admission;
  }
  auto [target, has_token] = strip_token(request.target, gate.token);
  admission.route = match_route(target);
  admission.target = std::move(target);
  // An absent Sec-Fetch-Site also compares unequal, and so refuses.
  if (!admission.origin && !answers_without_origin(admission.route) && fetch_site != "same-origin") return admission;
  if (!has_token && !answers_without_token(admission.route)) return admission;
  admission.verdict = Verdict::Serve;
  return admission;
}

}  // namespace larkspool::client_vh
