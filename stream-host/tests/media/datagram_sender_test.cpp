/*
 * Checks the paced sending of a list of datagrams: when a socket would block, the sender pauses
 * and tries again up to a limit, and a datagram that fails or runs out of tries is dropped while
 * the rest still go. Scripted and counting sockets record attempts and pauses, so the retry rules
 * are tested without real waiting. Real UDP sockets on loopback then check delivery and a refused
 * destination, and the last test adds the resulting tallies to shared counters.
 */
#include "stream-host/media/datagram_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <vector>

#include <asio/io_context.hpp>

#include "stream-host/media/stream_counters.h"

namespace larkspool::stream_host {
namespace {

using asio::ip::udp;

// Answers each attempt from a script (sent once the script runs out) and counts the pauses.
class ScriptedSocket final : public DatagramSocket {
 public:
  explicit ScriptedSocket(std::deque<SendStatus> script) : script_(std::move(script)) {}

  SendAttempt try_send_to(ByteView datagram, const udp::endpoint&) override {
    ++attempts;
    SendStatus status = SendStatus::Sent;
    if (!script_.empty()) {
      status = script_.front();
      script_.pop_front();
    }
    // Bytes are reported only for a sent datagram, so waits and failures cannot add to the tally.
    return {status, status == SendStatus::Sent ? datagram.size() : 0};
  }
  void pause_before_retry() override { ++pauses; }

  int attempts = 0;
  int pauses = 0;

 private:
  std::deque<SendStatus> script_;
};

struct SenderCase {
  const char* name;
  std::deque<SendStatus> script;
  std::size_t datagrams;
  SendTally want;
  int attempts;
  int pauses;
};

TEST(SendDatagramsPaced, RetriesWouldBlockAndCountsDrops) {
  constexpr auto wb = SendStatus::WouldBlock;
  constexpr auto failed = SendStatus::Failed;
  // The limit is 50 pauses, so a blocked datagram takes 51 attempts before it is dropped. Three of
  // them use 153 of these 200 entries, which keeps the script from running out and answering Sent.
  // A refusal, by contrast, costs one attempt and no pause of its own.
  const std::deque<SendStatus> full(200, wb);
  const std::vector<SenderCase> cases = {
      {"empty list", {}, 0, {0, 0}, 0, 0},
      {"all go at once", {}, 3, {300, 0}, 3, 0},
      {"three waits then sent", {wb, wb, wb}, 2, {200, 0}, 5, 3},
      {"fifty waits then sent", std::deque<SendStatus>(50, wb), 1, {100, 0}, 51, 50},
      {"buffer always full", full, 3, {0, 3}, 153, 150},
      {"refused outright", {failed, failed}, 3, {100, 2}, 3, 0},
      {"refused after a wait", {wb, failed}, 2, {100, 1}, 3, 1},
  };
  const udp::endpoint to(asio::ip::make_address("127.0.0.1"), 9);
  for (const SenderCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSocket socket(c.script);
    const Bytes bytes(100, 7);
    // The views all point at the one buffer, which must outlive the send.
    const std::vector<ByteView> datagrams(c.datagrams, ByteView(bytes));
    const SendTally tally = send_datagrams_paced(socket, to, datagrams);
    EXPECT_EQ(tally.bytes_sent, c.want.bytes_sent);
    EXPECT_EQ(tally.dropped, c.want.dropped);
    EXPECT_EQ(socket.attempts, c.attempts);
    EXPECT_EQ(socket.pauses, c.pauses);
  }
}

TEST(UdpDatagramSocket, DeliversOverLoopbackInOrder) {
  asio::io_context io;
  udp::socket receiver(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpDatagramSocket socket(sender);

  std::vector<Bytes> sent;
  // Each datagram has its own length and fill byte, so a swapped or cut one fails the comparison
  // below.
  for (std::uint8_t i = 0; i < 5; ++i) sent.push_back(Bytes(100 + i, i));
  const std::vector<ByteView> views(sent.begin(), sent.end());
  const SendTally tally = send_datagrams_paced(socket, receiver.local_endpoint(), views);
  EXPECT_EQ(tally.bytes_sent, 100u + 101 + 102 + 103 + 104);
  EXPECT_EQ(tally.dropped, 0u);

  for (const Bytes& want : sent) {
    // The buffer is larger than the longest datagram, 104 bytes, because UDP discards what does
    // not fit. It is then shrunk to the size received.
    Bytes got(2048);
    udp::endpoint from;
    got.resize(receiver.receive_from(asio::buffer(got), from));
    EXPECT_EQ(got, want);
    EXPECT_EQ(from, sender.local_endpoint());
  }
}

// A socket that counts the pauses of a real one.
class CountingSocket final : public DatagramSocket {
 public:
  explicit CountingSocket(DatagramSocket& inner) : inner_(inner) {}
  SendAttempt try_send_to(ByteView datagram, const udp::endpoint& to) override {
    ++attempts;
    return inner_.try_send_to(datagram, to);
  }
  // Counts without passing the pause on to the inner socket, so a retry would not slow the test.
  void pause_before_retry() override { ++pauses; }
  int attempts = 0;
  int pauses = 0;

 private:
  DatagramSocket& inner_;
};

// An IPv4 socket cannot send to an IPv6 address. That must count as a refusal and not as a full
// buffer: one attempt for each datagram and no pauses.
TEST(UdpDatagramSocket, DestinationOfAnotherFamilyIsDroppedWithoutWaiting) {
  asio::io_context io;
  udp::socket sender(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UdpDatagramSocket real(sender);
  CountingSocket socket(real);
  const Bytes bytes(50, 1);
  const std::vector<ByteView> views(3, ByteView(bytes));
  const SendTally tally = send_datagrams_paced(socket, udp::endpoint(asio::ip::make_address("::1"), 9), views);
  EXPECT_EQ(tally.bytes_sent, 0u);
  EXPECT_EQ(tally.dropped, 3u);
  EXPECT_EQ(socket.attempts, 3);
  EXPECT_EQ(socket.pauses, 0);
}

// add_send_tally accepts this type as it is, so it needs only counters with these member names.
struct Counters {
  std::atomic<std::uint64_t> bytes_sent_total{0};
  std::atomic<std::uint64_t> datagrams_dropped{0};
};

TEST(AddSendTally, FoldsIntoTheStreamCounters) {
  Counters c;
  add_send_tally(c, SendTally{1000, 0});
  add_send_tally(c, SendTally{500, 2});
  EXPECT_EQ(c.bytes_sent_total.load(), 1500u);
  EXPECT_EQ(c.datagrams_dropped.load(), 2u);
}

}  // namespace
}  // namespace larkspool::stream_host
