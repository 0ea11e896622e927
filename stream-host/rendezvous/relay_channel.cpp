// Relay channels.
#include "stream-host/rendezvous/relay_channel.h"

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "core/async/as_result.h"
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

// Server to service, until the registry lets go of the queue or a write fails; then the reading
// side ends too.
asio::awaitable<void> relay_write_loop(std::shared_ptr<ReadSide> side, core::MpscReceiver<RelayBlock> blocks,
                                       std::shared_ptr<RelayChannelState> state) {
  while (auto block = co_await blocks.recv()) {
    state->queued_bytes.fetch_sub(block->size());
    if (block->empty()) continue;
    auto [write_error, written] = co_await asio::async_write(*side->socket, asio::buffer(*block), as_result);
    if (write_error) break;
  }
  side->cancelled.store(true);
  asio::error_code ignored;
  side->socket->cancel(ignored);
}

// The phone's address stays recorded for the connection while it is open, however the channel ends.
struct Mapped {
  RelayMap& relays;
  std::uint16_t local_port;
  ~Mapped() { relay_map_remove(relays, local_port); }
};

}  // namespace

bool RelayChannelState::send_close_once(const OutgoingSender& outgoing) {
  if (close_sent.exchange(true)) return false;
  outgoing.send(ToServer{ToServer::Close{token, ch}});
  return true;
}

asio::awaitable<void> run_relay_channel(std::shared_ptr<const RendezvousHost> host, std::uint16_t port,
                                        std::string from, core::MpscReceiver<RelayBlock> blocks,
                                        OutgoingSender outgoing, std::shared_ptr<RelayChannelState> state) {
  using namespace asio::experimental::awaitable_operators;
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
  Mapped mapped{*host->relays, local.port()};
  auto [connect_error] = co_await socket->async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                                        as_result);
  if (connect_error) {
    state->send_close_once(outgoing);
    co_return;
  }
  socket->set_option(tcp::no_delay(true), ec);

  auto read_side = std::make_shared<ReadSide>();
  read_side->socket = socket;
  // Both sides belong to the channel: it ends once both have. Named before they are awaited
  // (core/async/coroutine_rules.h).
  auto reading = relay_read_loop(read_side, outgoing, state);
  auto writing = relay_write_loop(read_side, std::move(blocks), state);
  co_await (std::move(reading) && std::move(writing));
  socket->shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace larkspool::stream_host
