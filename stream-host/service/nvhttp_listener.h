// The pairing service's HTTP and HTTPS listeners: one request and one response per connection.
// Each connection gets a bounded time to deliver its request head (and TLS handshake), and each
// listener serves a bounded number of connections at once; the routes' own waits (the PIN,
// an admission decision) are server-side and not bounded by these.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "core/log/log_sink.h"
#include "core/net/connection_quota.h"
#include "stream-host/service/nvhttp_router.h"

namespace larkspool::stream_host {

struct ServiceHost;
struct TlsServerConfig;

struct ListenerLimits {
  std::chrono::steady_clock::duration head_timeout = std::chrono::seconds(10);   // handshake, then head
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);  // the whole response
  // Per listener, and per client address within it; more are closed at once.
  std::size_t max_connections = core::default_connection_total;
  std::size_t max_per_peer = core::default_connections_per_peer;
};

struct NvhttpOptions {
  ListenerLimits limits;
  RouteOptions routes;
};

constexpr std::size_t head_limit = 32768;

// Accept loops; they end (closing the listener and every connection they started) when their
// task is aborted. A failed accept pauses the loop, and each run of failures is logged once, in
// `log` (the host start hands the host's).
asio::awaitable<void> run_http_listener(asio::ip::tcp::acceptor listener, std::shared_ptr<const ServiceHost> host,
                                        std::shared_ptr<const NvhttpOptions> options, core::Log log);
asio::awaitable<void> run_https_listener(asio::ip::tcp::acceptor listener, std::shared_ptr<TlsServerConfig> tls,
                                         std::shared_ptr<const ServiceHost> host,
                                         std::shared_ptr<const NvhttpOptions> options, core::Log log);

}  // namespace larkspool::stream_host
