// Paced sending: a full send buffer costs a datagram at most 50 short waits, never a blocked
// thread.
#include "stream-host/media/datagram_sender.h"

#include <sys/socket.h>

#include <cerrno>
#include <ctime>

namespace larkspool::stream_host {
namespace {

// An absolute deadline on the monotonic clock, so a signal that cuts the sleep short is resumed
// rather than restarted.
void sleep_monotonic(std::chrono::nanoseconds span) {
  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  const long long ns = deadline.tv_nsec + span.count();
  deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace

void DatagramSocket::pause_before_retry() { sleep_monotonic(send_retry_pause); }

UdpDatagramSocket::UdpDatagramSocket(asio::ip::udp::socket& socket) : socket_(socket) {}

SendAttempt UdpDatagramSocket::try_send_to(ByteView datagram, const asio::ip::udp::endpoint& to) {
  // MSG_DONTWAIT keeps this one call from blocking whatever mode the shared socket is in, and a
  // plain sendto on the descriptor is safe from both media threads at once.
  for (;;) {
    const ssize_t sent = ::sendto(socket_.native_handle(), datagram.data(), datagram.size(),
                                  MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), static_cast<socklen_t>(to.size()));
    if (sent >= 0) return {SendStatus::Sent, static_cast<std::size_t>(sent)};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {SendStatus::WouldBlock};
    return {SendStatus::Failed};
  }
}

SendTally send_datagrams_paced(DatagramSocket& socket, const asio::ip::udp::endpoint& to,
                               std::span<const ByteView> datagrams) {
  SendTally tally;
  for (ByteView datagram : datagrams) {
    for (int waits = 0;; ++waits) {
      const SendAttempt attempt = socket.try_send_to(datagram, to);
      if (attempt.status == SendStatus::Sent) {
        tally.bytes_sent += attempt.bytes;
        break;
      }
      if (attempt.status == SendStatus::Failed || waits == max_send_waits) {
        ++tally.dropped;
        break;
      }
      socket.pause_before_retry();
    }
  }
  return tally;
}

}  // namespace larkspool::stream_host
