// Bare TCP halves and the exact read/write helpers of the link's byte stream.
#include "client-vh/link/byte_stream.h"

#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "core/async/as_result.h"

namespace larkspool::client_vh {

namespace {

using core::as_result;

// Both halves hold the socket; it closes when the last one goes.
class TcpReader final : public ByteReader {
 public:
  explicit TcpReader(std::shared_ptr<asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {}
  asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
    // An empty buffer answers 0 without touching the socket. Callers take 0 as the end of the
    // stream, so a caller that wants data must pass room for at least one byte, as read_exact
    // does.
    if (buffer.empty()) co_return 0;
    auto [ec, n] = co_await socket_->async_read_some(asio::buffer(buffer.data(), buffer.size()), as_result);
    // A peer that closes its side is an end, not a failure, at this level. Whether it came too
    // early is for read_exact to say.
    if (ec == asio::error::eof) co_return 0;
    if (ec) co_return std::unexpected(link_io_error(ec));
    co_return n;
  }

 private:
  std::shared_ptr<asio::ip::tcp::socket> socket_;
};

class TcpWriter final : public ByteWriter {
 public:
  explicit TcpWriter(std::shared_ptr<asio::ip::tcp::socket> socket) : socket_(std::move(socket)) {}
  asio::awaitable<core::Result<std::size_t>> write_some(ByteView data) override {
    if (data.empty()) co_return 0;
    auto [ec, n] = co_await socket_->async_write_some(asio::buffer(data.data(), data.size()), as_result);
    if (ec) co_return std::unexpected(link_io_error(ec));
    co_return n;
  }
  // Nothing is buffered in this class: write_some returns only once the socket has taken the
  // bytes, so there is nothing left to push out.
  asio::awaitable<core::Result<void>> flush() override { co_return core::Result<void>{}; }
  core::Result<void> shutdown() override {
    std::error_code ec;
    socket_->shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) return std::unexpected(link_io_error(ec));
    return {};
  }

 private:
  std::shared_ptr<asio::ip::tcp::socket> socket_;
};

}  // namespace

core::Error link_io_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return early_eof();
  // The errno goes along: what the page says of a failed connection is decided on it, never on
  // the system's words, which follow the user's language.
  const bool errno_value = ec.category() == asio::system_category() || ec.category() == std::system_category() ||
                           ec.category() == std::generic_category();
  // Only these categories number their errors as errno does. A resolver error has its own
  // numbering and would pass for an unrelated errno, so it goes along as 0.
  const int system_error = errno_value ? ec.value() : 0;
  auto error = [&](core::Errc code) { return core::Error{code, ec.message(), {}, system_error}; };
  if (ec == asio::error::operation_aborted) return error(core::Errc::cancelled);
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe || ec == asio::error::connection_aborted)
    return error(core::Errc::link_lost);
  return error(core::Errc::io);
}

LinkHalves split_tcp_stream(asio::ip::tcp::socket socket) {
  auto shared = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
  return LinkHalves{std::make_unique<TcpReader>(shared), std::make_unique<TcpWriter>(shared)};
}

// Loops because one read may bring less than asked: for 10 bytes, a read of 4 leaves a subspan of
// 6 for the next. On an error the buffer may be partly filled, and the count is not reported.
asio::awaitable<core::Result<void>> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    auto n = co_await reader.read_some(buffer.subspan(got));
    if (!n) co_return std::unexpected(std::move(n.error()));
    if (*n == 0) co_return std::unexpected(early_eof());
    got += *n;
  }
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> write_all(ByteWriter& writer, ByteView data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    auto n = co_await writer.write_some(data.subspan(sent));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // Without this check a writer that takes nothing would keep the loop running forever, since
    // sent would not move.
    if (*n == 0) co_return std::unexpected(write_zero());
    sent += *n;
  }
  co_return core::Result<void>{};
}

}  // namespace larkspool::client_vh
