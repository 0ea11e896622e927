// The paced datagram sender both media threads push their datagrams through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <asio/ip/udp.hpp>

#include "core/bytes.h"

namespace larkspool::stream_host {

// What one call of send_datagrams_paced did: bytes the system took and datagrams given up.
struct SendTally {
  std::uint64_t bytes_sent = 0;
  std::uint64_t dropped = 0;

  SendTally& operator+=(const SendTally& other) {
    bytes_sent += other.bytes_sent;
    dropped += other.dropped;
    return *this;
  }
};

enum class SendStatus { Sent, WouldBlock, Failed };

struct SendAttempt {
  SendStatus status;
  std::size_t bytes = 0;  // what the system reported sent, for SendStatus::Sent
};

constexpr int max_send_waits = 50;
constexpr std::chrono::microseconds send_retry_pause{200};

// The session's UDP socket as the sender sees it; tests put a scripted one in its place.
// Used by both media threads and the session at once: implementations hold no state of their own.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  // One attempt that never blocks: would_block when the send buffer is full.
  virtual SendAttempt try_send_to(ByteView datagram, const asio::ip::udp::endpoint& to) = 0;
  // Waits send_retry_pause before a refused datagram is tried again.
  virtual void pause_before_retry();
};

// A real UDP socket; each attempt is non-blocking on its own. The socket must outlive this.
class UdpDatagramSocket final : public DatagramSocket {
 public:
  explicit UdpDatagramSocket(asio::ip::udp::socket& socket);
  // DatagramSocket
  SendAttempt try_send_to(ByteView datagram, const asio::ip::udp::endpoint& to) override;

 private:
  asio::ip::udp::socket& socket_;
};

// Sends the datagrams in order, each as one UDP datagram. A datagram refused with would-block is
// tried again after a pause, at most max_send_waits times, then dropped; any other refusal drops
// it at once. Never fails as a whole; an empty list makes no system call.
SendTally send_datagrams_paced(DatagramSocket& socket, const asio::ip::udp::endpoint& to,
                               std::span<const ByteView> datagrams);

}  // namespace larkspool::stream_host
