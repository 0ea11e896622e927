// The phone's framing, in the clear and under Noise.
#include "testkit/phone/phone_stream.h"

#include <asio/error.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "core/async/as_result.h"
#include "core/little_endian.h"

namespace larkspool::testkit {

namespace {

using core::as_result;

// Carries bytes between the phone and its socket in two layers. Raw frames go straight over the
// socket; PhoneStream handles wire frames, either directly or through Noise transport frames. When
// encrypted, a read pulls from decrypted bytes kept between calls and fetches another transport
// frame once they run out, while a write cuts, encrypts and sends piece by piece. The end of the
// stream is reported as link_lost and other socket errors as io.
core::Error socket_error(const std::error_code& ec) {
  if (ec == asio::error::eof) return core::Error{core::Errc::link_lost, "the PC closed the link", {}};
  return core::Error{core::Errc::io, ec.message(), {}};
}

}  // namespace

asio::awaitable<core::Result<Bytes>> read_raw_frame(asio::ip::tcp::socket& socket) {
  std::array<std::uint8_t, 2> length{};
  auto [ec, n] = co_await asio::async_read(socket, asio::buffer(length), as_result);
  if (ec) co_return std::unexpected(socket_error(ec));
  // The high byte comes first: 0x01 0x02 means 258 bytes. A zero length gives empty content, not
  // an error.
  Bytes content(std::size_t{length[0]} << 8 | length[1]);
  auto [ec2, n2] = co_await asio::async_read(socket, asio::buffer(content), as_result);
  if (ec2) co_return std::unexpected(socket_error(ec2));
  co_return content;
}

asio::awaitable<core::Result<void>> write_raw_frame(asio::ip::tcp::socket& socket, ByteView content) {
  if (content.size() > 0xFFFF) co_return core::fail(core::Errc::invalid, "raw frame over 65535 bytes");
  Bytes frame(2 + content.size());
  frame[0] = static_cast<std::uint8_t>(content.size() >> 8);
  frame[1] = static_cast<std::uint8_t>(content.size());
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!content.empty()) std::memcpy(frame.data() + 2, content.data(), content.size());
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(frame), as_result);
  if (ec) co_return std::unexpected(socket_error(ec));
  co_return core::Result<void>{};
}

// Whether a transport was given fixes the mode for the stream's whole life.
PhoneStream::PhoneStream(asio::ip::tcp::socket socket, std::optional<core::NoiseTransport> transport)
    : socket_(std::move(socket)), encrypted_(transport.has_value()) {
  if (transport) {
    receive_ = std::move(transport->receive);
    send_ = std::move(transport->send);
  }
}

asio::awaitable<core::Result<void>> PhoneStream::next_transport_frame() {
  for (;;) {
    std::array<std::uint8_t, 2> length{};
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(length), as_result);
    if (ec) co_return std::unexpected(socket_error(ec));
    Bytes ciphertext(std::size_t{length[0]} << 8 | length[1]);
    auto [ec2, n2] = co_await asio::async_read(socket_, asio::buffer(ciphertext), as_result);
    if (ec2) co_return std::unexpected(socket_error(ec2));
    // Even an empty plaintext carries a tag, so a shorter frame cannot be genuine; one of exactly
    // the tag's size decrypts to nothing and is passed over below.
    if (ciphertext.size() < core::noise_tag_size)
      co_return core::fail(core::Errc::invalid, fmt::format("transport frame of {} bytes", ciphertext.size()));
    // read_exact comes here only when the old plaintext is used up, so nothing unread is dropped.
    // The offset has to go back to zero along with it.
    plaintext_.clear();
    taken_ = 0;
    if (auto r = receive_.decrypt_with_ad({}, ciphertext, plaintext_); !r)
      co_return core::fail(core::Errc::invalid, "transport frame does not decrypt");
    // A frame with nothing inside leads on to the next one.
    if (!plaintext_.empty()) co_return core::Result<void>{};
  }
}

// Fills `out` completely or returns an error. Wire frames need not line up with transport frames:
// if 10 plaintext bytes are left, an 8-byte header takes 8 and the body starts with the other 2.
asio::awaitable<core::Result<void>> PhoneStream::read_exact(std::span<std::uint8_t> out) {
  if (!encrypted_) {
    auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(out.data(), out.size()), as_result);
    if (ec) co_return std::unexpected(socket_error(ec));
    co_return core::Result<void>{};
  }
  std::size_t filled = 0;
  while (filled < out.size()) {
    if (taken_ == plaintext_.size()) {
      if (auto r = co_await next_transport_frame(); !r) co_return r;
    }
    std::size_t n = std::min(out.size() - filled, plaintext_.size() - taken_);
    std::memcpy(out.data() + filled, plaintext_.data() + taken_, n);
    taken_ += n;
    filled += n;
  }
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<PhoneFrame>> PhoneStream::read_frame() {
  std::array<std::uint8_t, phone_frame_header_size> header{};
  if (auto r = co_await read_exact(header); !r) co_return std::unexpected(std::move(r.error()));
  auto word0 = core::get_le32(header.data());
  auto word1 = core::get_le32(header.data() + 4);
  PhoneFrame frame;
  std::uint32_t length = word1;
  // Words 5 and 9 announce a 5-byte record with tag 9; words 0 and 9 announce a 9-byte control
  // body.
  if (word0 != 0) {
    frame.kind = PhoneFrame::Kind::Record;
    frame.tag = word1;
    length = word0;
  }
  // Checked before the resize, so a damaged header cannot ask for gigabytes.
  if (length > phone_max_body) co_return core::fail(core::Errc::invalid, fmt::format("frame of {} bytes", length));
  frame.body.resize(length);
  if (auto r = co_await read_exact(frame.body); !r) co_return std::unexpected(std::move(r.error()));
  co_return frame;
}

asio::awaitable<core::Result<void>> PhoneStream::write(ByteView bytes) {
  if (!encrypted_) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), as_result);
    if (ec) co_return std::unexpected(socket_error(ec));
    co_return core::Result<void>{};
  }
  while (!bytes.empty()) {
    // 70,000 bytes go out as parts of 65,519 and 4,481, each followed by its own tag. Every part
    // is sent before the next is encrypted, which keeps the frames in nonce order.
    ByteView part = bytes.first(std::min(bytes.size(), phone_max_transport_plaintext));
    bytes = bytes.subspan(part.size());
    // Two bytes hold the place of the length, which is filled in once the ciphertext stands behind
    // them.
    Bytes frame(2, 0);
    if (auto r = send_.encrypt_with_ad({}, part, frame); !r)
      co_return core::fail(core::Errc::crypto, "transport frame not encrypted");
    std::size_t length = frame.size() - 2;
    frame[0] = static_cast<std::uint8_t>(length >> 8);
    frame[1] = static_cast<std::uint8_t>(length);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(frame), as_result);
    if (ec) co_return std::unexpected(socket_error(ec));
  }
  co_return core::Result<void>{};
}

}  // namespace larkspool::testkit
