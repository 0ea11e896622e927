// Accept loops and connection tasks of the pairing service.
#include "stream-host/service/nvhttp_listener.h"

#include <list>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/as_result.h"
#include "core/async/task.h"
#include "core/net/accept_failures.h"
#include "core/net/connection_quota.h"
#include "core/net/http_head.h"
#include "core/net/private_socket.h"
#include "core/text/utf8.h"
#include "stream-host/service/paired_verifier.h"
#include "stream-host/service/service_host.h"
#include "stream-host/state/host_status.h"
#include "stream-host/state/task_handle.h"

namespace larkspool::stream_host {

using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

// Coroutine calls taking temporaries with destructors are named before they are awaited
// (core/async/coroutine_rules.h).

namespace {

using core::as_result;
// Bounds the TLS goodbye: async_shutdown also waits for the client's own close_notify, and a
// client that never sends one would otherwise keep its connection and its quota place.
constexpr auto close_notify_wait = std::chrono::seconds(2);

// Meant as one side of a `||` race: when the other side finishes first, the pending wait is
// cancelled along with this coroutine.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

using Ticket = core::ConnectionQuota::Ticket;

// The head within its time; none when it does not come, or when the connection's place went to a
// newer one first (a full listener pushes out its oldest connection still without a head).
template <class Stream>
asio::awaitable<std::optional<std::string>> read_head_within(Stream& stream, std::chrono::steady_clock::duration limit,
                                                             Ticket& held) {
  // Named before they are awaited (core/async/coroutine_rules.h).
  auto reading = core::read_http_head_within(stream, head_limit, limit);
  auto pushed_out = held.evicted();
  // Index 0 is the read, index 1 the push-out. The loser is cancelled and has finished before the
  // race returns, so nothing still uses `stream` or `held` afterwards.
  auto raced = co_await (std::move(reading) || std::move(pushed_out));
  if (raced.index() != 0) co_return std::nullopt;
  auto& read = std::get<0>(raced);
  if (read.end != core::HeadEnd::Complete) co_return std::nullopt;
  // From here the connection no longer counts among those a full listener may push out, and
  // nothing awaits evicted() any more. It has to come before routing, where a PIN wait can last
  // 120 seconds by default.
  held.head_complete();
  co_return std::move(read.head);
}

// Failure, timeout and success all return alike, since the caller closes the connection next in
// each case. `bytes` is held by reference and must outlive the await.
template <class Stream>
asio::awaitable<void> write_within(Stream& stream, const std::string& bytes,
                                   std::chrono::steady_clock::duration limit) {
  auto write = [&]() -> asio::awaitable<void> {
    // With as_result an error comes back as a value. A thrown one would not win the `||`, which
    // waits for a first success, so a broken connection would sit out the whole limit.
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), as_result);
    (void)ec;
    (void)n;
  };
  co_await (write() || sleep_for(limit));
}

// Takes the error-code overload because a client may already be gone, in which case resolve_peer
// gets no endpoint. Used by accept_loop for the quota and again by each connection for its
// requests and events.
ResolvedPeer peer_of(tcp::socket& socket, const ServiceHost& host) {
  asio::error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  std::optional<tcp::endpoint> peer;
  if (!ec) peer = endpoint;
  return resolve_peer(*host.relays, peer);
}

// Completes once the client has hung up (or the connection failed). Whatever it sends after the
// head is read and dropped: one request per connection.
template <class Stream>
asio::awaitable<void> peer_hangs_up(Stream& stream) {
  std::array<char, 512> dropped;
  for (;;) {
    // The end of the client's input arrives as an error too, so a client that closes just its
    // sending side also counts as having hung up.
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(dropped), as_result);
    if (ec || n == 0) co_return;
  }
}

struct Served {
  std::string response;
};

// Routing, the request-log event and the rendered response. A client that hangs up before its
// reply ends the routing there (a /pair wait lets go of the pairing slot) and gets nothing.
template <class Stream>
asio::awaitable<std::optional<Served>> serve_head(Stream& stream, const std::string& head, const ResolvedPeer& resolved,
                                                  std::shared_ptr<const ServiceHost> host, std::optional<CertDer> cert,
                                                  bool https, bool has_cert, bool cert_paired,
                                                  const NvhttpOptions& options) {
  auto request = parse_request_head(core::utf8_lossy(head));
  if (!request) co_return std::nullopt;
  const auto& peer = resolved.endpoint;
  if (peer) request->peer_ip = peer->address();
  request->relayed = resolved.relayed;
  // The path and uniqueid are copied here because the request is moved into the router below,
  // while the notice and the served event need them afterwards.
  std::string path = request->path;
  std::optional<std::string> uniqueid;
  if (auto found = request->query.find("uniqueid"); found != request->query.end()) uniqueid = found->second;

  auto routing = route_nvhttp_request(std::move(*request), host, std::move(cert), options.routes);
  // The read runs only while the route is working. It has ended before a response is written, so
  // the two never use the stream at once. For example, a client that closes 5 seconds into a
  // 120-second PIN wait ends the route then.
  auto race = std::move(routing) || peer_hangs_up(stream);
  auto raced = co_await std::move(race);
  if (raced.index() == 1) {
    // A request abandoned this way is reported as a note and gets no RequestServed event.
    send_server_event(
        *host->notices,
        ServerEvent{ServerEvent::Note{fmt::format("{} {} [{}]: el cliente colgó sin esperar la respuesta",
                                                  https ? "HTTPS" : "HTTP", path, format_peer_address(peer))}});
    co_return std::nullopt;
  }
  NvReply reply = std::move(std::get<0>(raced));
  // Read before the reply is moved into rendering on the next step.
  auto status = reply_log_status(reply);
  auto rendered = render_nvhttp_reply(std::move(reply));
  // Sent before the response is written: the size is that of the rendered body without its HTTP
  // head, and does not show that the client received it.
  send_server_event(*host->notices, ServerEvent{ServerEvent::RequestServed{std::move(path), std::move(uniqueid), peer,
                                                                           rendered.body.size(), status, https,
                                                                           has_cert, cert_paired, resolved.relayed}});
  co_return Served{write_http_response(rendered.status, rendered.content_type, rendered.body)};
}

// The parameters are taken by value so that the coroutine's frame owns them for as long as the
// connection lasts.
asio::awaitable<void> serve_http_connection(tcp::socket socket, std::shared_ptr<const ServiceHost> host,
                                            std::shared_ptr<const NvhttpOptions> options,
                                            std::shared_ptr<Ticket> held) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  auto peer = peer_of(socket, *host);
  auto head = co_await read_head_within(socket, options->limits.head_timeout, *held);
  if (!head) co_return;
  // Plain HTTP passes no certificate and false for all three flags, so the router treats the
  // client as unpaired and answers paired-only paths with 401.
  auto serving = serve_head(socket, *head, peer, host, std::nullopt, false, false, false, *options);
  auto served = co_await std::move(serving);
  if (!served) co_return;
  co_await write_within(socket, served->response, options->limits.write_timeout);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

std::optional<CertDer> peer_certificate_der(SSL* ssl) {
  // The get0 call lends the certificate without adding a reference, so it must not be freed here.
  // It is null when the client presented none.
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return std::nullopt;
  int length = i2d_X509(cert, nullptr);
  if (length <= 0) return std::nullopt;
  CertDer der(static_cast<std::size_t>(length));
  // i2d_X509 advances the pointer it is given, hence a separate cursor. For a 900-byte certificate
  // the first call returns 900, the vector gets that size, and the second call leaves the cursor
  // 900 bytes past its start.
  unsigned char* cursor = der.data();
  i2d_X509(cert, &cursor);
  return der;
}

asio::awaitable<void> serve_https_connection(tcp::socket socket, std::shared_ptr<TlsServerConfig> tls,
                                             std::shared_ptr<const ServiceHost> host,
                                             std::shared_ptr<const NvhttpOptions> options,
                                             std::shared_ptr<Ticket> held) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  // Must come before the socket is moved into the TLS stream.
  auto peer = peer_of(socket, *host);
  asio::ssl::stream<tcp::socket> stream(std::move(socket), tls->context);

  auto handshake = [&]() -> asio::awaitable<asio::error_code> {
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_result);
    co_return ec;
  };
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto pushed_out = held->evicted();
  // Index 0 is a finished handshake with its error code, 1 the timeout, 2 the push-out. A failed
  // handshake returns its code instead of throwing, so it ends the race at once and keeps its
  // message.
  auto shaken = co_await (handshake() || sleep_for(options->limits.head_timeout) || std::move(pushed_out));
  // Pushed out for a newer connection: it was one of a crowd that never spoke, nothing to report.
  if (shaken.index() == 2) co_return;
  std::string failure;
  if (auto* ec = std::get_if<0>(&shaken)) {
    if (*ec) failure = ec->message();
  } else {
    failure = "handshake timed out";
  }
  if (!failure.empty()) {
    send_server_event(*host->notices, ServerEvent{ServerEvent::TlsHandshakeFailed{peer.endpoint, std::move(failure)}});
    co_return;
  }

  // Looked up afresh: a resumed session or a client unpaired meanwhile may bring a stale one.
  auto cert = peer_certificate_der(stream.native_handle());
  bool cert_paired = cert && host->paired->is_certificate_paired(*cert);
  // No certificate gives false for both flags, an unpaired one true and false, a paired one true
  // for both. An unpaired client is still served, just without paired rights.
  bool has_cert = cert.has_value();

  // The head gets a fresh limit, so with the default of 10 seconds a slow client may take nearly
  // 20 for handshake and head together.
  auto head = co_await read_head_within(stream, options->limits.head_timeout, *held);
  if (!head) co_return;
  std::optional<CertDer> routed_cert;
  // The router takes the mere presence of a certificate as proof of pairing, so an unpaired one
  // must be withheld here.
  if (cert_paired) routed_cert = std::move(cert);
  auto serving = serve_head(stream, *head, peer, host, std::move(routed_cert), true, has_cert, cert_paired, *options);
  auto served = co_await std::move(serving);
  if (!served) co_return;
  co_await write_within(stream, served->response, options->limits.write_timeout);
  auto close_notify = [&]() -> asio::awaitable<void> {
    auto [ec] = co_await stream.async_shutdown(as_result);
    (void)ec;
  };
  co_await (close_notify() || sleep_for(close_notify_wait));
  stream.lowest_layer().shutdown(tcp::socket::shutdown_send, ignored);
  stream.lowest_layer().close(ignored);
}

// The connections a listener started: counted for the limit, and stopped with the listener.
struct Connections {
  // A list, because each connection's handler keeps an iterator to its own signal and the slot
  // refers to that signal: neither may move while other connections come and go.
  std::list<asio::cancellation_signal> signals;
  std::size_t live = 0;
};

template <class Serve>
asio::awaitable<void> accept_loop(tcp::acceptor listener, ListenerLimits limits, core::Log log,
                                  std::shared_ptr<const ServiceHost> host, std::string name, Serve serve) {
  auto executor = co_await asio::this_coro::executor;  // the listener's strand; connections share it
  // Shared with the completion handlers, which may still run after this loop has returned.
  auto connections = std::make_shared<Connections>();
  auto quota = core::ConnectionQuota::create(limits.max_connections, limits.max_per_peer, core::WhenFull::PushOutIdle);
  core::AcceptFailures failures("host de streaming: " + name, log);
  asio::steady_timer pause(executor);
  for (;;) {
    auto [ec, socket] = co_await core::accept_private(listener);
    // Read the state itself: co_awaiting anything once cancelled would throw past the cleanup.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) break;
    if (ec) {
      // A full descriptor table leaves the connection queued and the listener readable.
      failures.failed(ec.message());
      // Without the pause a lasting failure would make the loop spin, as the next accept would
      // fail at once.
      pause.expires_after(core::accept_retry_pause);
      auto [waited] = co_await pause.async_wait(as_result);
      (void)waited;
      auto paused = co_await asio::this_coro::cancellation_state;
      if (paused.cancelled() != asio::cancellation_type::none) break;
      continue;
    }
    // Ends the current run of failures, so a later run is logged again.
    failures.accepted();
    // A relayed client counts as the address the relay names, not as the relay's loopback.
    auto peer = peer_of(socket, *host).endpoint;
    // A client whose address cannot be read gets no ticket and is closed like one over the limits,
    // without a reply.
    auto ticket = peer ? quota->admit(peer->address()) : std::nullopt;
    if (!ticket) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto held = std::make_shared<core::ConnectionQuota::Ticket>(std::move(*ticket));
    ++connections->live;
    // The signal must exist before the spawn, which binds its slot. Its iterator stays valid until
    // the handler erases it.
    auto signal = connections->signals.emplace(connections->signals.end());
    asio::co_spawn(
        executor, serve(std::move(socket), held),
        asio::bind_cancellation_slot(signal->slot(), [connections, signal, held, log](std::exception_ptr error) {
          core::log_unless_cancelled(error, log);
          --connections->live;
          connections->signals.erase(signal);
        }));
  }
  asio::error_code ignored;
  listener.close(ignored);
  // Terminal is the kind of cancellation that spawned coroutines respond to by default.
  for (auto& signal : connections->signals) signal.emit(asio::cancellation_type::terminal);
}

}  // namespace

asio::awaitable<void> run_http_listener(tcp::acceptor listener, std::shared_ptr<const ServiceHost> host,
                                        std::shared_ptr<const NvhttpOptions> options, core::Log log) {
  // The lambda is not itself a coroutine: it hands copies of its captures to one, so a connection
  // does not depend on the lambda staying alive.
  auto serve = [host, options](tcp::socket socket, std::shared_ptr<Ticket> held) {
    return serve_http_connection(std::move(socket), host, options, std::move(held));
  };
  auto loop = accept_loop(std::move(listener), options->limits, std::move(log), host, "HTTP", std::move(serve));
  co_await std::move(loop);
}

asio::awaitable<void> run_https_listener(tcp::acceptor listener, std::shared_ptr<TlsServerConfig> tls,
                                         std::shared_ptr<const ServiceHost> host,
                                         std::shared_ptr<const NvhttpOptions> options, core::Log log) {
  // Also shares the TLS configuration with each connection, which keeps the context its stream was
  // built from alive.
  auto serve = [tls, host, options](tcp::socket socket, std::shared_ptr<Ticket> held) {
    return serve_https_connection(std::move(socket), tls, host, options, std::move(held));
  };
  auto loop = accept_loop(std::move(listener), options->limits, std::move(log), host, "HTTPS", std::move(serve));
  co_await std::move(loop);
}

}  // namespace larkspool::stream_host
