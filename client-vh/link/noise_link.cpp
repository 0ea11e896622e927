// Noise transport framing over one TCP socket: 2-byte big-endian length, then ChaChaPoly
// ciphertext with implicit nonces.
#include "client-vh/link/noise_link.h"

#include <sys/socket.h>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/async/as_result.h"

namespace larkspool::client_vh {

namespace {

using core::as_result;
// A whole frame of the largest size, and as much again read ahead.
constexpr std::size_t inbox_capacity = 2 * (2 + 65535);

core::Error decrypt_failed() { return core::Error{core::Errc::invalid, noise_decrypt_failed, {}}; }
core::Error encrypt_failed() { return core::Error{core::Errc::crypto, noise_encrypt_failed, {}}; }

}  // namespace

asio::awaitable<core::Result<Bytes>> read_handshake_frame(asio::ip::tcp::socket& socket) {
  std::array<std::uint8_t, 2> header{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(header), as_result);
  if (ec) co_return std::unexpected(link_io_error(ec));
  Bytes content(static_cast<std::size_t>(header[0]) << 8 | header[1]);
  if (!content.empty()) {
    auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(content), as_result);
    if (ec2) co_return std::unexpected(link_io_error(ec2));
  }
  co_return content;
}

asio::awaitable<core::Result<void>> write_handshake_frame(asio::ip::tcp::socket& socket, ByteView content) {
  if (content.size() > max_handshake_frame) co_return core::fail(core::Errc::invalid, "TooLarge");
  std::array<std::uint8_t, 2> header{static_cast<std::uint8_t>(content.size() >> 8),
                                     static_cast<std::uint8_t>(content.size())};
  std::array<asio::const_buffer, 2> parts{asio::buffer(header), asio::buffer(content.data(), content.size())};
  auto [ec, n] = co_await asio::async_write(socket, parts, as_result);
  if (ec) co_return std::unexpected(link_io_error(ec));
  co_return core::Result<void>{};
}

// The reading state belongs to the reader half and the sending state to the writer half, so the
// two halves never touch the same field; only the socket is shared, with at most one read and
// one write in flight on it.
class NoiseLink {
 public:
  NoiseLink(asio::ip::tcp::socket socket, core::NoiseTransport transport)
      : receive_(std::move(transport.receive)), send_(std::move(transport.send)), socket_(std::move(socket)) {
    std::error_code ignored;
    // The writer hands a fresh frame to the socket without waiting for it.
    socket_.non_blocking(true, ignored);
  }
  ~NoiseLink() {
    std::error_code ignored;
    socket_.close(ignored);
  }

  asio::awaitable<core::Result<std::size_t>> read(std::span<std::uint8_t> buffer);
  asio::awaitable<core::Result<std::size_t>> write(ByteView data);
  asio::awaitable<core::Result<void>> flush();
  core::Result<void> shutdown();

 private:
  // Reader half. The inbox holds ciphertext read ahead of its use: one receive takes a frame's
  // length and body together, and whatever follows them.
  // Fixed buffers, allocated once and never cleared: every message overwrites what it uses.
  std::unique_ptr<std::uint8_t[]> plaintext_;
  std::size_t plain_pos_ = 0, plain_end_ = 0;
  Bytes inbox_;
  std::size_t inbox_begin_ = 0;
  std::size_t inbox_end_ = 0;
  core::CipherState receive_;
  // Writer half.
  std::unique_ptr<std::uint8_t[]> outgoing_;
  std::size_t outgoing_size_ = 0, sent_ = 0;
  core::CipherState send_;

  asio::ip::tcp::socket socket_;

  // Receives into part of a frame; nullopt when the stream ended.
  asio::awaitable<core::Result<std::optional<std::size_t>>> receive_into(std::span<std::uint8_t> part);
};

// Bytes already in the socket are taken on the spot: a read that the socket could answer at once
// would still resume the task through the scheduler, whose hand-off wakes the other worker. Only
// an empty socket is waited on, with a read rather than a readiness wait: registering for
// readiness rewrites the socket's epoll entry, whose write interest then reports at once and
// wakes the reactor for nothing, every time.
asio::awaitable<core::Result<std::optional<std::size_t>>> NoiseLink::receive_into(std::span<std::uint8_t> part) {
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), part.data(), part.size(), MSG_DONTWAIT);
    if (n > 0) co_return std::optional<std::size_t>{static_cast<std::size_t>(n)};
    if (n == 0) co_return std::optional<std::size_t>{};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) break;
    co_return std::unexpected(link_io_error(std::error_code(errno, asio::error::get_system_category())));
  }
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(part.data(), part.size()), as_result);
  if (ec == asio::error::eof) co_return std::optional<std::size_t>{};
  if (ec) co_return std::unexpected(link_io_error(ec));
  co_return std::optional<std::size_t>{n};
}

asio::awaitable<core::Result<std::size_t>> NoiseLink::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    // Never mixes bytes of two frames in one read.
    if (plain_pos_ < plain_end_) {
      std::size_t n = std::min(buffer.size(), plain_end_ - plain_pos_);
      std::memcpy(buffer.data(), plaintext_.get() + plain_pos_, n);
      plain_pos_ += n;
      co_return n;
    }
    plain_pos_ = plain_end_ = 0;

    const std::size_t held = inbox_end_ - inbox_begin_;
    if (held >= 2) {
      const std::size_t length = static_cast<std::size_t>(inbox_[inbox_begin_]) << 8 | inbox_[inbox_begin_ + 1];
      if (held >= 2 + length) {
        ByteView frame(inbox_.data() + inbox_begin_ + 2, length);
        inbox_begin_ += 2 + length;
        if (frame.size() < core::noise_tag_size || !receive_.has_key()) co_return std::unexpected(decrypt_failed());
        if (!plaintext_) plaintext_ = std::make_unique_for_overwrite<std::uint8_t[]>(65535);
        const std::size_t body = frame.size() - core::noise_tag_size;
        if (!receive_.decrypt_into({}, frame, std::span(plaintext_.get(), body)))
          co_return std::unexpected(decrypt_failed());
        plain_end_ = body;
        continue;  // an empty frame leads straight on to the next one
      }
    }

    // Room behind what is held for the largest frame; partial frames survive a cancelled read.
    if (inbox_.empty()) inbox_.resize(inbox_capacity);
    if (inbox_begin_ != 0) {
      std::memmove(inbox_.data(), inbox_.data() + inbox_begin_, held);
      inbox_begin_ = 0;
      inbox_end_ = held;
    }
    auto got = co_await receive_into(std::span(inbox_).subspan(inbox_end_));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (!*got) co_return 0;
    inbox_end_ += **got;
  }
}

asio::awaitable<core::Result<void>> NoiseLink::flush() {
  while (sent_ < outgoing_size_) {
    ByteView rest(outgoing_.get() + sent_, outgoing_size_ - sent_);
    auto [ec, n] = co_await socket_.async_write_some(asio::buffer(rest.data(), rest.size()), as_result);
    if (ec) co_return std::unexpected(link_io_error(ec));
    if (n == 0) co_return std::unexpected(write_zero());
    sent_ += n;
  }
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<std::size_t>> NoiseLink::write(ByteView data) {
  // One frame in flight: the previous one goes wholly to the socket first.
  if (auto done = co_await flush(); !done) co_return std::unexpected(std::move(done.error()));

  std::size_t n = std::min(data.size(), max_noise_plaintext);
  if (!send_.has_key()) co_return std::unexpected(encrypt_failed());
  outgoing_size_ = sent_ = 0;
  if (!outgoing_)
    outgoing_ = std::make_unique_for_overwrite<std::uint8_t[]>(2 + max_noise_plaintext + core::noise_tag_size);
  const std::size_t length = n + core::noise_tag_size;
  if (!send_.encrypt_into({}, data.first(n), std::span(outgoing_.get() + 2, length)))
    co_return std::unexpected(encrypt_failed());
  outgoing_[0] = static_cast<std::uint8_t>(length >> 8);
  outgoing_[1] = static_cast<std::uint8_t>(length);
  outgoing_size_ = 2 + length;

  // Hand over what the socket takes now; trouble here waits for the next write or flush. Never a
  // blocking write: a phone that stops reading would hold a runtime worker with it.
  ssize_t taken = ::send(socket_.native_handle(), outgoing_.get(), outgoing_size_, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (taken > 0) sent_ += static_cast<std::size_t>(taken);
  co_return n;
}

core::Result<void> NoiseLink::shutdown() {
  std::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec && ec != asio::error::not_connected) return std::unexpected(link_io_error(ec));
  return {};
}

asio::awaitable<core::Result<std::size_t>> LinkReader::read_some(std::span<std::uint8_t> buffer) {
  return link_->read(buffer);
}

asio::awaitable<core::Result<std::size_t>> LinkWriter::write_some(ByteView data) { return link_->write(data); }

asio::awaitable<core::Result<void>> LinkWriter::flush() { return link_->flush(); }

core::Result<void> LinkWriter::shutdown() { return link_->shutdown(); }

LinkHalves split_noise_link(asio::ip::tcp::socket socket, core::NoiseTransport transport) {
  auto link = std::make_shared<NoiseLink>(std::move(socket), std::move(transport));
  return LinkHalves{std::make_unique<LinkReader>(link), std::make_unique<LinkWriter>(link)};
}

}  // namespace larkspool::client_vh
