// The phone's end of one link connection: raw handshake frames on the bare socket, then wire
// frames either in the clear or inside Noise transport frames (2-byte big-endian length, then
// ChaChaPoly ciphertext with the implicit nonce of each direction).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>
#include <span>

#include "core/noise/noise.h"
#include "core/result.h"
#include "testkit/phone/phone_wire.h"

namespace larkspool::testkit {

// A raw frame: 2-byte big-endian length, then the content.
asio::awaitable<core::Result<Bytes>> read_raw_frame(asio::ip::tcp::socket& socket);
asio::awaitable<core::Result<void>> write_raw_frame(asio::ip::tcp::socket& socket, ByteView content);

// One read and one write may be in flight at once, on the phone's single thread: the reading
// state and the sending state are apart.
class PhoneStream {
 public:
  // No transport: the plain link.
  PhoneStream(asio::ip::tcp::socket socket, std::optional<core::NoiseTransport> transport);

  // The next wire frame. The end of the stream, a frame that does not decrypt and a length over
  // the limit are errors.
  asio::awaitable<core::Result<PhoneFrame>> read_frame();
  // Whole wire frames; under Noise cut into transport frames of at most 65519 plaintext bytes.
  asio::awaitable<core::Result<void>> write(ByteView bytes);

 private:
  asio::awaitable<core::Result<void>> read_exact(std::span<std::uint8_t> out);
  // Reads and decrypts the next transport frame into plaintext_.
  asio::awaitable<core::Result<void>> next_transport_frame();

  asio::ip::tcp::socket socket_;
  bool encrypted_ = false;
  core::CipherState receive_;
  core::CipherState send_;
  Bytes plaintext_;
  std::size_t taken_ = 0;
};

}  // namespace larkspool::testkit
