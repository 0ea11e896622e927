// Relay channels.
#include "stream-host/rendezvous/relay_channel.h"

#include <asio/co_spawn.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/as_result.h"
#include "core/async/task.h"
#include "core/net/private_socket.h"
#include "core/text/base64.h"
#include "stream-host/rendezvous/ip_text.h"
#include "stream-host/rendezvous/rendezvous_host.h"
#include "stream-host/rendezvous/rendezvous_limits.h"

namespace larkspool::stream_host {

namespace {

using asio::ip::tcp;
using core::as_result;

struct ReadSide {
  std::shared_ptr<tcp::socket> socket;
  std::atomic<bool> cancelled{false};
};

// Service to server: every read becomes one data message, at once.
asio::awaitable<void> relay_read_loop(std::shared_ptr<ReadSide> side, OutgoingSender outgoing,
                                      std::shared_ptr<RelayChannelState> state) {
  std::vector<std::uint8_t> buffer(relay_read_buffer);
  for (;;) {
    auto [ec, n] = co_await side->socket->async_read_some(asio::buffer(buffer), as_result);
    if (side->cancelled.load()) co_return;  // the writing side ended the channel: nothing more
    if (ec || n == 0) break;
    auto b64 = core::base64_encode(std::span<const std::uint8_t>(buffer.data(), n));
    if (!outgoing.send(ToServer{ToServer::Data{state->token, state->ch, std::move(b64)}})) co_return;
  }
  state->send_close_once(outgoing);
}

}  // namespace

bool RelayChannelState::send_close_once(const OutgoingSender& outgoing) {
  if (close_sent.exchange(true)) return false;
  outgoing.send(ToServer{ToServer::Close{token, ch}});
  return true;
}

asio::awaitable<void> run_relay_channel(std::shared_ptr<const RendezvousHost> host, std::uint16_t port,
                                        std::string from, core::MpscReceiver<RelayBlock> blocks,
                                        OutgoingSender outgoing, std::shared_ptr<RelayChannelState> state,
                                        core::Log log) {
  struct MarkEnded {
    RelayChannelState& state;
    ~MarkEnded() { state.ended.store(true); }
  } mark{*state};
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<tcp::socket>(executor);
  asio::error_code ec;
  ec = core::open_private(*socket, tcp::v4());
  if (!ec) socket->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  tcp::endpoint local;
  if (!ec) local = socket->local_endpoint(ec);
  if (ec) co_return;

  auto phone = parse_ip_text(from);
  if (!phone) {
    state->send_close_once(outgoing);
    co_return;
  }
  relay_map_insert(*host->relays, local.port(), *phone);
  auto [connect_error] = co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                        as_result);
  if (connect_error) {
    relay_map_remove(*host->relays, local.port());
    state->send_close_once(outgoing);
    co_return;
  }
  socket->set_option(tcp::no_delay(true), ec);

  auto read_side = std::make_shared<ReadSide>();
  read_side->socket = socket;
  core::spawn_logged(executor, relay_read_loop(read_side, outgoing, state), log);

  // Server to service, until the registry lets go of the queue or a write fails.
  while (auto block = co_await blocks.recv()) {
    state->queued_bytes.fetch_sub(block->size());
    if (block->empty()) continue;
    auto [write_error, written] = co_await asio::async_write(*socket, asio::buffer(*block), as_result);
    if (write_error) break;
  }

  read_side->cancelled.store(true);
  socket->cancel(ec);
  relay_map_remove(*host->relays, local.port());
  socket->shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace larkspool::stream_host
