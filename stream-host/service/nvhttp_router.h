// The pairing service's request router: one parsed request in, one reply out. Routes open only
// to paired clients over HTTPS get the 401 reply otherwise.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "stream-host/service/display_list.h"
#include "stream-host/service/nvhttp_format.h"

namespace larkspool::stream_host {

struct ServiceHost;

using CertDer = std::vector<std::uint8_t>;

// What the routes wait for and whom they ask about displays; the waits' defaults are the
// product's. The program's start hands the displays of its options (system_display_source); left
// alone, the host knows of no display.
struct RouteOptions {
  std::chrono::steady_clock::duration pin_wait = std::chrono::seconds(120);
  std::chrono::steady_clock::duration admission_wait = std::chrono::seconds(120);
  DisplaySource displays;
};

constexpr std::string_view not_authorized_message = "The client is not authorized. Certificate verification failed.";

// `cert` is the DER of a client certificate that is paired right now (HTTPS only). Never fails.
asio::awaitable<NvReply> route_nvhttp_request(NvRequest request, std::shared_ptr<const ServiceHost> host,
                                              std::optional<CertDer> cert, const RouteOptions& options);

// find_paired_by_device_key under the paired-client lock; none when poisoned.
std::optional<std::pair<std::string, std::string>> locked_paired_by_device_key(const ServiceHost& host,
                                                                               std::string_view device_key);

// The DER of a PEM-encoded certificate given as bytes; none when they are not one.
std::optional<CertDer> parse_client_certificate(std::vector<std::uint8_t> bytes);

// Removes the pairing of `uniqueid` only for a request carrying that pairing's own certificate.
// Without one it removes nothing: a client giving up its own attempt ends that attempt, and any
// other request naming a paired uniqueid becomes an ask on the page (ForgetAsk).
NvReply handle_unpair(const ServiceHost& host, const NvRequest& request, const std::optional<CertDer>& cert);

}  // namespace larkspool::stream_host
