// The head of a local interface request and the gate it passes before any route runs: the Host
// must name this machine's loopback, an Origin must be the program's own page, a request without
// Origin reaches only what images and beacons load unless the browser vouches for the same
// origin, and every route past the page needs the token this start made.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client-vh/web/routes/route_table.h"

namespace larkspool::client_vh {

struct UiRequest {
  std::string method;                                        // first word of the request line, empty when none
  std::string target;                                        // second word, "/" when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
};

// The request text is read as UTF-8 (U+FFFD for ill-formed parts) and split at Unicode white space.
UiRequest parse_ui_request(std::string_view head);

// A fresh random token: 32 lower-case hex digits.
std::string make_ui_token();

struct UiGate {
  std::uint16_t port = 0;  // the interface port the page is served from
  std::string token;
};

enum class Verdict { Serve, Forbidden, Preflight };

struct Admission {
  Verdict verdict = Verdict::Forbidden;
  UiRoute route = UiRoute::Page;
  std::string target;                 // the token's query piece taken out
  std::optional<std::string> origin;  // the request's Origin, when it was one of ours
};

Admission admit_request(const UiRequest& request, const UiGate& gate);

bool host_allowed(std::string_view host, std::uint16_t port);
bool origin_allowed(std::string_view origin, std::uint16_t port);

// The target without the query pieces equal to the token (the "?" goes when nothing is left);
// second: whether one was there.
std::pair<std::string, bool> strip_token(std::string_view target, std::string_view token);

}  // namespace larkspool::client_vh
