// Binding the session's endpoints, with retries while a previous run's sockets hold the ports.
#include "stream-host/session/runtime/endpoint_binding.h"

#include <string_view>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"
#include "core/net/private_socket.h"

namespace larkspool::stream_host {

namespace {

using asio::ip::tcp;
using asio::ip::udp;
using core::as_result;

// Opens the session's RTSP listener first, then the video, control and audio sockets. Each goes
// through bind_with_retries, which decides whether a refusal is worth another try. The first
// endpoint that fails for good ends the whole call, and those already opened close as their owners
// leave scope. Only when all four are bound are the media buffers enlarged and the real port
// numbers read back for the caller.
constexpr int socket_send_buffer = 0x400000;

// Runs `attempt` until it returns no error, and waits only on address_in_use, the one refusal that
// time can cure. `timings` and `what` are held by reference across the pauses, so the caller must
// keep them alive until the await ends.
template <class Attempt>
asio::awaitable<core::Result<void>> bind_with_retries(Attempt attempt, const SessionTimings& timings,
                                                      std::string_view what) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  asio::error_code ec;
  // The pause follows the last failed attempt too: with 3 attempts and a 200 ms pause, a port that
  // stays taken is reported after about 600 ms.
  for (int tries = 0; tries < timings.bind_attempts; ++tries) {
    ec = attempt();
    if (!ec) co_return core::Result<void>{};
    if (ec != asio::error::address_in_use) break;
    // A previous run's socket may still hold the port for a moment.
    pause.expires_after(timings.bind_retry);
    co_await pause.async_wait(as_result);
  }
  // `ec` still holds the last refusal, so address_in_use here means that the attempts ran out,
  // while any other code left the loop at once.
  co_return core::fail(ec == asio::error::address_in_use ? core::Errc::exists : core::Errc::io,
                       fmt::format("{}: {}", what, ec.message()));
}

asio::awaitable<core::Result<std::shared_ptr<udp::socket>>> bind_udp(asio::any_io_executor executor,
                                                                     udp::endpoint endpoint,
                                                                     const SessionTimings& timings,
                                                                     std::string_view what) {
  auto socket = std::make_shared<udp::socket>(executor);
  // The lambda works on this coroutine's own socket and endpoint by reference; both live in its
  // frame until the await is over.
  auto bound = co_await bind_with_retries(
      [&]() -> asio::error_code {
        asio::error_code ec;
        ec = core::open_private(*socket, endpoint.protocol());
        if (ec) return ec;
        socket->non_blocking(true, ec);
        socket->bind(endpoint, ec);
        return ec;
      },
      timings, what);
  if (!bound) co_return std::unexpected(std::move(bound.error()));
  co_return socket;
}

}  // namespace

asio::awaitable<core::Result<SessionEndpoints>> bind_session_endpoints(asio::any_io_executor executor,
                                                                       SessionPorts ports,
                                                                       const asio::ip::address& lan_address,
                                                                       const SessionTimings& timings) {
  // Who may use them is decided per connection and datagram (the launching client), not by the bind.
  asio::ip::address address = lan_address.is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                  : asio::ip::address(asio::ip::address_v4::any());
  tcp::acceptor acceptor(executor);
  tcp::endpoint rtsp_endpoint(address, ports.rtsp);
  auto listening = co_await bind_with_retries(
      [&]() -> asio::error_code {
        asio::error_code ec;
        ec = core::open_private(acceptor, rtsp_endpoint.protocol());
        if (ec) return ec;
        // Set before the bind because it has no effect on one already made; it lets the listener
        // take a port on which old connections still linger in TIME_WAIT.
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor.bind(rtsp_endpoint, ec);
        if (ec) return ec;
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
        return ec;
      },
      timings, "RTSP");
  if (!listening) co_return std::unexpected(std::move(listening.error()));

  auto video = co_await bind_udp(executor, udp::endpoint(address, ports.video), timings, "vídeo");
  if (!video) co_return std::unexpected(std::move(video.error()));
  auto control = co_await bind_udp(executor, udp::endpoint(address, ports.control), timings, "control");
  if (!control) co_return std::unexpected(std::move(control.error()));
  auto audio = co_await bind_udp(executor, udp::endpoint(address, ports.audio), timings, "audio");
  if (!audio) co_return std::unexpected(std::move(audio.error()));

  // A larger send buffer is a wish, not a condition: when the system refuses the 0x400000 bytes (4
  // MiB), the socket keeps its previous size and the session goes on.
  asio::error_code ignored;
  (*video)->set_option(asio::socket_base::send_buffer_size(socket_send_buffer), ignored);
  (*audio)->set_option(asio::socket_base::send_buffer_size(socket_send_buffer), ignored);

  // Read before the return moves the acceptor and the sockets out, since a moved-from acceptor no
  // longer holds the listening socket.
  SessionPorts bound;
  bound.rtsp = acceptor.local_endpoint(ignored).port();
  bound.video = (*video)->local_endpoint(ignored).port();
  bound.control = (*control)->local_endpoint(ignored).port();
  bound.audio = (*audio)->local_endpoint(ignored).port();
  co_return SessionEndpoints{std::move(acceptor), std::move(*video), std::move(*control), std::move(*audio), bound};
}

}  // namespace larkspool::stream_host
