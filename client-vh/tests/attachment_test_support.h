// What the attachment's unit tests share: the link as a real loopback connection whose phone end
// the test reads and writes with blocking calls, the driver's connection through the USB/IP test
// client, and the shared objects of one attachment.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include "client-vh/attachment/attachment_shared.h"
#include "client-vh/link/byte_stream.h"
#include "client-vh/link/link_message.h"
#include "client-vh/tests/bridge_test_support.h"
#include "testkit/usbip/usbip_test_client.h"

namespace larkspool::client_vh::test_support {

inline std::size_t count_log_lines(const testkit::CapturedLog& log, const std::string& pattern) {
  std::regex re(pattern);
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += std::regex_search(line, re) ? 1 : 0;
  return n;
}

inline std::uint64_t le_at(const Bytes& b, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{b[at + i]} << (8 * i);
  return v;
}

// A connected loopback pair: `pc` lives on the runtime, `far` is used blocking by the test.
struct SocketPair {
  asio::ip::tcp::socket pc;
  asio::ip::tcp::socket far;
};

inline SocketPair socket_pair(asio::io_context& pc_io, asio::io_context& far_io) {
  asio::ip::tcp::acceptor acceptor(pc_io, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket far(far_io);
  far.connect(acceptor.local_endpoint());
  asio::ip::tcp::socket pc(pc_io);
  acceptor.accept(pc);
  pc.set_option(asio::ip::tcp::no_delay(true));
  far.set_option(asio::ip::tcp::no_delay(true));
  return {std::move(pc), std::move(far)};
}

// Blocking read of exactly n bytes within the guard; false on timeout or end of stream.
inline bool read_exactly(asio::ip::tcp::socket& socket, std::uint8_t* data, std::size_t n,
                         std::chrono::milliseconds guard = testkit::wait_guard) {
  auto end = std::chrono::steady_clock::now() + guard;
  std::size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t r = ::recv(socket.native_handle(), data + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// The phone's end of the link.
class PhoneEnd {
 public:
  explicit PhoneEnd(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

  void send(const Bytes& message) {
    Bytes frame(8 + message.size(), 0);
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(message.size() >> (8 * i));
    std::copy(message.begin(), message.end(), frame.begin() + 8);
    asio::write(socket_, asio::buffer(frame));
  }
  void send_record(std::uint32_t tag, const Bytes& content) {
    Bytes frame(8 + content.size(), 0);
    for (int i = 0; i < 4; ++i) {
      frame[i] = static_cast<std::uint8_t>(content.size() >> (8 * i));
      frame[4 + i] = static_cast<std::uint8_t>(tag >> (8 * i));
    }
    std::copy(content.begin(), content.end(), frame.begin() + 8);
    asio::write(socket_, asio::buffer(frame));
  }
  // The next control message the PC sent; none when the guard passes or the link ends.
  std::optional<Bytes> next(std::chrono::milliseconds guard = testkit::wait_guard) {
    std::uint8_t header[8];
    if (!read_exactly(socket_, header, 8, guard)) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= std::uint32_t{header[4 + i]} << (8 * i);
    Bytes body(length);
    if (length != 0 && !read_exactly(socket_, body.data(), length, guard)) return std::nullopt;
    return body;
  }
  // The next message of this type, skipping others (kept in skipped()).
  std::optional<Bytes> next_of(std::uint8_t type, std::chrono::milliseconds guard = testkit::wait_guard) {
    auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
      auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (!m) return std::nullopt;
      if (!m->empty() && (*m)[0] == type) return m;
      skipped_.push_back(std::move(*m));
    }
    return std::nullopt;
  }
  // No byte has arrived that the test has not read. Asked once the PC's runtime has settled, it
  // says the PC sent nothing more.
  bool nothing_waiting() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }
  void close() {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  const std::vector<Bytes>& skipped() const { return skipped_; }

 private:
  asio::ip::tcp::socket socket_;
  std::vector<Bytes> skipped_;
};

// The PC's link over a loopback connection and the phone's end of it.
struct LinkRig {
  LinkRig(asio::io_context& pc_io, asio::io_context& far_io) {
    auto pair = socket_pair(pc_io, far_io);
    auto halves = split_tcp_stream(std::move(pair.pc));
    link.reader = std::move(halves.reader);
    link.writer.stream = std::move(halves.writer);
    phone.emplace(std::move(pair.far));
  }
  LinkConnection link;
  std::optional<PhoneEnd> phone;
};

// Builds a 0x13 completion as the phone sends it.
inline Bytes transfer_completion(std::uint64_t correlation, std::int32_t value, const Bytes& data) {
  Bytes payload(4 + data.size(), 0);
  for (int i = 0; i < 4; ++i) payload[i] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i));
  std::copy(data.begin(), data.end(), payload.begin() + 4);
  return build_link_message({.type = 0x13, .correlation_id = correlation}, payload);
}

inline Bytes control_completion(std::uint64_t correlation, std::int32_t status, const Bytes& data,
                                std::optional<std::uint32_t> length = std::nullopt) {
  Bytes payload(16 + data.size(), 0);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) payload[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  put(8, static_cast<std::uint32_t>(status));
  put(12, length.value_or(static_cast<std::uint32_t>(data.size())));
  std::copy(data.begin(), data.end(), payload.begin() + 16);
  return build_link_message({.type = 0x0E, .correlation_id = correlation}, payload);
}

}  // namespace larkspool::client_vh::test_support
