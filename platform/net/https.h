// Blocking HTTPS client (GET only): what the updater and remote access ask of the network.
// HTTPS only, redirects included; the peer's certificate and name are always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace larkspool::platform {

inline constexpr std::chrono::milliseconds https_default_connect_timeout{10000};

struct HttpHeader {
  std::string name;
  std::string value;
};

// A transfer slower than bytes_per_second for a whole window fails as a time-out.
struct LowSpeedLimit {
  std::uint32_t bytes_per_second = 1;
  std::chrono::seconds window{60};
};

struct HttpsLimits {
  std::chrono::milliseconds connect = https_default_connect_timeout;
  std::optional<std::chrono::milliseconds> overall;  // the whole request, redirects included; none: no bound
  std::optional<LowSpeedLimit> low_speed;
};

struct HttpsRequest {
  std::string url;                          // must be https://
  std::vector<HttpHeader> headers;          // sent besides the client's own
  std::optional<std::uint64_t> range_from;  // "Range: bytes=N-"
  HttpsLimits limits;
  // A reply status of 400 or above fails with "http status: N" before the sink sees anything.
  bool fail_on_error_status = true;
  // The trust anchors: this file's alone when given (the start's LARKSPOOL_CA_FILE), else the system's.
  std::string ca_file;
};

// The final reply's status line and headers, after any redirects.
struct HttpsHead {
  int status = 0;
  std::vector<HttpHeader> headers;
  // The first header of that name, compared without letter case; empty when there is none.
  std::string header(std::string_view name) const;
};

// Receives the reply as it arrives: the head once, before the first body piece (also for an
// empty body), then the body in pieces of at most 64 KiB. A failure from either ends the
// transfer and is the request's result, unchanged.
struct HttpsSink {
  std::function<core::Result<void>(const HttpsHead&)> on_head;
  std::function<core::Result<void>(std::span<const char>)> on_body;
};

// One blocking GET, on its own connection. Transport failures carry the client's text; a
// time-out (connect, overall, low speed) has Errc::timeout. Not for a runtime worker.
core::Result<HttpsHead> https_get(const HttpsRequest& request, const HttpsSink& sink);

struct HttpsReply {
  HttpsHead head;
  std::string body;
};

// The whole body in memory; a body longer than max_body fails without reading on.
core::Result<HttpsReply> https_get_body(const HttpsRequest& request, std::size_t max_body);

}  // namespace larkspool::platform
