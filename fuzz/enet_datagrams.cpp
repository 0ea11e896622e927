// Datagrams on a session's control port: one, then a sequence from one or two senders, with the
// host's periodic step between them.
#include "fuzz/fuzz_bytes.h"
#include "stream-host/session/control/enet_host.h"

using namespace larkspool::stream_host;

// Feeds one EnetLink a series of datagrams and traps if a reply is empty. The link and the clock
// last for the whole input, so each datagram meets the state the previous ones left.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  larkspool::fuzz::FuzzBytes in(data, size);
  EnetLink link;
  link.connect_data = 0x1235;
  std::uint8_t setup = in.byte();
  if ((setup & 1) != 0) link.expected_ip = asio::ip::make_address("127.0.0.1");
  const asio::ip::udp::endpoint senders[] = {{asio::ip::make_address("127.0.0.1"), 50000},
                                             {asio::ip::make_address("127.0.0.2"), 50001}};
  auto now = EnetClock::time_point{} + std::chrono::hours(1);
  link.last_heard = now;
  while (!in.empty()) {
    std::uint8_t kind = in.byte();
    // Asks for 0 to 1499 bytes; near the end of the input the datagram is just shorter.
    auto datagram = in.take(in.u16() % 1500);
    auto out = enet_receive(link, datagram, senders[kind & 1], now);
    for (const auto& reply : out.datagrams)
      if (reply.empty()) __builtin_trap();
    // Bit 6 counts towards the delay too: a kind of 0x41 uses the second sender, waits 32 ms and
    // then runs the periodic step.
    now += std::chrono::milliseconds(kind >> 1);
    if ((kind & 0x40) != 0) {
      (void)enet_service(link, now);
      if (link.peer) (void)enet_send_reliable(*link.peer, datagram, now);
    }
  }
  return 0;
}
