// The phone link's two framings: raw handshake frames, then Noise transport frames behind a
// reader half and a writer half that behave like the bare socket.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <memory>

#include "client-vh/link/byte_stream.h"
#include "core/noise/noise.h"
#include "core/result.h"

namespace larkspool::client_vh {

constexpr std::size_t max_handshake_frame = 65535;
// 65535 minus the 16-byte tag.
constexpr std::size_t max_noise_plaintext = 65519;

inline constexpr const char* noise_encrypt_failed = "cifrado Noise falló";
inline constexpr const char* noise_decrypt_failed = "descifrado Noise falló";

// A raw frame: 2-byte big-endian length, then the content. The end of the stream inside it
// gives Errc::link_lost "early eof".
asio::awaitable<core::Result<Bytes>> read_handshake_frame(asio::ip::tcp::socket& socket);
// Content over 65535 bytes gives Errc::invalid "TooLarge" and writes nothing; no other failure
// of it is Errc::invalid.
asio::awaitable<core::Result<void>> write_handshake_frame(asio::ip::tcp::socket& socket, ByteView content);

class NoiseLink;

// Plaintext of the peer's transport frames, one frame at a time. A frame that is empty, shorter
// than its tag or not authentic fails with Errc::invalid "descifrado Noise falló"; the end of
// the stream between or inside frames reads as 0 bytes.
class LinkReader final : public ByteReader {
 public:
  explicit LinkReader(std::shared_ptr<NoiseLink> link) : link_(std::move(link)) {}
  asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override;

 private:
  std::shared_ptr<NoiseLink> link_;
};

// Each write encrypts at most 65519 bytes into one frame, queues it and tries to send it at once;
// the rest of a frame the socket did not take goes out with the next write or flush. Empty data
// still sends a tag-only frame. Encryption impossible: Errc::crypto "cifrado Noise falló".
class LinkWriter final : public ByteWriter {
 public:
  explicit LinkWriter(std::shared_ptr<NoiseLink> link) : link_(std::move(link)) {}
  asio::awaitable<core::Result<std::size_t>> write_some(ByteView data) override;
  asio::awaitable<core::Result<void>> flush() override;
  // Closes the sending direction at once; a frame still queued is not sent.
  core::Result<void> shutdown() override;

 private:
  std::shared_ptr<NoiseLink> link_;
};

// Wraps the socket after the handshake; the socket closes when both halves are gone.
LinkHalves split_noise_link(asio::ip::tcp::socket socket, core::NoiseTransport transport);

}  // namespace larkspool::client_vh
