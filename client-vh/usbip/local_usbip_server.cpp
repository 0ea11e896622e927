// The local USB/IP server.
#include "client-vh/usbip/local_usbip_server.h"

#include <array>
#include <optional>

#include <sys/socket.h>

#include <fmt/format.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/link/byte_stream.h"
#include "client-vh/link/server_records.h"
#include "core/async/as_result.h"
#include "core/net/accept_failures.h"
#include "core/net/private_socket.h"
#include "core/net/socket_owner.h"
#include "platform/process/process.h"
#include "usbip-protocol/protocol.h"
#include "usbip-protocol/wire.h"

namespace larkspool::client_vh {

namespace {

namespace up = usbip_protocol;
using asio::ip::tcp;
using core::as_result;

struct Request {
  std::uint16_t code = 0;
  std::string busid;  // imports only
};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// None for anything malformed or cut short; the caller drops the connection without a reply.
asio::awaitable<std::optional<Request>> read_request(tcp::socket& socket) {
  std::array<std::uint8_t, up::op_header_size> header{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), as_result);
  if (ec) co_return std::nullopt;
  Request request{be16(header.data() + 2), {}};
  if (request.code != up::op_req_import && request.code != up::op_req_devlist) co_return std::nullopt;
  if (request.code == up::op_req_import) {
    std::array<std::uint8_t, up::import_busid_size> busid{};
    auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(busid), as_result);
    if (ec2) co_return std::nullopt;
    request.busid = import_busid(busid);
  }
  if (be16(header.data()) != up::usbip_version) co_return std::nullopt;
  co_return request;
}

asio::awaitable<core::Result<void>> write_reply(tcp::socket& socket, ByteView bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), as_result);
  if (ec) co_return std::unexpected(link_io_error(ec));
  co_return core::Result<void>{};
}

core::Error encoder_error(const up::WireError& error) { return up::to_error(error); }

}  // namespace

std::string import_busid(std::span<const std::uint8_t, 32> field) { return nul_padded_text(field); }

core::Result<tcp::acceptor> open_local_usbip_server(const asio::any_io_executor& executor, std::uint16_t port) {
  tcp::acceptor acceptor(executor);
  tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::error_code ec;
  ec = core::open_private(acceptor, endpoint.protocol());
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(link_io_error(ec));
  return acceptor;
}

void close_local_usbip_server(tcp::acceptor& acceptor) {
  if (!acceptor.is_open()) return;
  asio::error_code ec;
  // A program started meanwhile may hold a copy of the descriptor: shut the socket itself down so
  // the port stops listening now, not when that copy is closed.
  ::shutdown(acceptor.native_handle(), SHUT_RDWR);
  auto fd = acceptor.release(ec);
  if (ec) {
    acceptor.close(ec);
    return;
  }
  platform::close_unshared(fd);
}

asio::awaitable<ServeEnd> serve_local_usbip(tcp::acceptor& acceptor, const up::ExportedDevice& device,
                                            client_vh::SwitchCells& cells, std::uint32_t seen_generation,
                                            ImportHandler on_import, std::shared_ptr<core::AwaitingClock> clock,
                                            core::Log log) {
  using namespace asio::experimental::awaitable_operators;
  core::AcceptFailures failures("USB/IP", log);
  bool stranger_said = false;
  for (;;) {
    auto accepted = co_await (core::accept_private(acceptor) || cells.wait_for_switch(seen_generation));
    if (accepted.index() == 1) co_return SwitchRequested{};
    auto [accept_ec, socket] = std::get<0>(std::move(accepted));
    if (accept_ec) {
      if (accept_ec == asio::error::operation_aborted || !acceptor.is_open()) {
        co_return core::Result<void>(std::unexpected(link_io_error(accept_ec)));
      }
      // A full descriptor table passes; the driver's connection waits in the backlog meanwhile.
      failures.failed(accept_ec.message());
      auto paused = co_await (clock->sleep_for(core::accept_retry_pause) || cells.wait_for_switch(seen_generation));
      if (paused.index() == 1) co_return SwitchRequested{};
      continue;
    }
    failures.accepted();
    // 127.0.0.1 is open to every account: only the user's own, and root's attach tool acting for
    // the kernel, may list or import the pad. Anyone else is closed on before a byte is read.
    if (auto stranger = core::stranger_on(socket, core::AlsoServed::Root)) {
      if (!stranger_said) {
        log.line(
            fmt::format("USB/IP: se rechazan las conexiones de otras cuentas del equipo (la primera, de la cuenta {})",
                        *stranger == static_cast<uid_t>(-1) ? std::string("desconocida") : std::to_string(*stranger)));
        stranger_said = true;
      }
      continue;
    }
    asio::error_code ec;
    socket.set_option(tcp::no_delay(true), ec);
    if (ec) continue;  // that connection is already gone

    auto read = co_await (read_request(socket) || clock->sleep_for(usbip_request_limit) ||
                          cells.wait_for_switch(seen_generation));
    if (read.index() == 2) co_return SwitchRequested{};
    if (read.index() == 1) continue;  // too slow: dropped like a malformed request
    auto request = std::get<0>(std::move(read));
    if (!request) continue;

    if (request->code == up::op_req_devlist) {
      auto reply = up::encode_op_rep_devlist(std::span(&device, 1));
      if (!reply) co_return core::Result<void>(std::unexpected(encoder_error(reply.error())));
      (void)co_await write_reply(socket, *reply);  // a client gone meanwhile is its own loss
      continue;
    }
    if (request->busid != exported_busid) {
      (void)co_await write_reply(socket, import_refusal);
      continue;
    }
    auto reply = up::encode_op_rep_import(device);
    if (!reply) co_return core::Result<void>(std::unexpected(encoder_error(reply.error())));
    if (!co_await write_reply(socket, *reply)) continue;
    auto outcome = co_await on_import(std::move(socket));
    if (std::holds_alternative<core::Result<void>>(outcome)) co_return std::get<core::Result<void>>(std::move(outcome));
  }
}

}  // namespace larkspool::client_vh
