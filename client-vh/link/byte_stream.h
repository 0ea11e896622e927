// The phone link's byte stream as two halves, so link messages run alike over bare TCP and Noise.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace larkspool::client_vh {

// Errors of the link's I/O keep a kind in their code:
//   Errc::link_lost  the stream ended early ("early eof") or the peer reset it
//   Errc::invalid    bad data on the stream (for example "descifrado Noise falló")
//   Errc::crypto     the sender could not encrypt ("cifrado Noise falló")
//   Errc::io         any other socket error, and "write zero"
//   Errc::cancelled  the awaiting task was cancelled

// The reading half. One reader call at a time.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buffer.size() bytes into buffer; 0 means the stream has ended.
  virtual asio::awaitable<core::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) = 0;
};

// The writing half. One writer call at a time; may run alongside a reader call.
class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Accepts a prefix of data and returns its length (0 only for empty data).
  virtual asio::awaitable<core::Result<std::size_t>> write_some(ByteView data) = 0;
  // Done once everything accepted so far has been handed to the socket.
  virtual asio::awaitable<core::Result<void>> flush() = 0;
  // Closes the sending direction; a socket that is no longer connected counts as done.
  virtual core::Result<void> shutdown() = 0;
};

struct LinkHalves {
  std::unique_ptr<ByteReader> reader;
  std::unique_ptr<ByteWriter> writer;
};

// The bare TCP stream as two halves; the socket closes when both are gone.
LinkHalves split_tcp_stream(asio::ip::tcp::socket socket);

// Fills buffer wholly; the end of the stream first gives Errc::link_lost "early eof".
asio::awaitable<core::Result<void>> read_exact(ByteReader& reader, std::span<std::uint8_t> buffer);

// Hands all of data to the writer; a write that takes nothing gives Errc::io "write zero".
asio::awaitable<core::Result<void>> write_all(ByteWriter& writer, ByteView data);

// A socket error as a link error (see the kinds above), its errno kept.
core::Error link_io_error(const std::error_code& ec);

inline core::Error early_eof() { return core::Error{core::Errc::link_lost, "early eof", {}}; }
inline core::Error write_zero() { return core::Error{core::Errc::io, "write zero", {}}; }

}  // namespace larkspool::client_vh
