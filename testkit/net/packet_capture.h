// A packet socket on the loopback interface, so a test can count the datagrams that actually went
// over lo rather than what its own sockets happened to receive. What it caught can be written as a
// pcap file for tshark to read back. (tshark's own live capture needs the kernel's mapped packet
// ring, which the test machines lack; a plain packet socket works there.)
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"

namespace larkspool::testkit {

// One IPv4 UDP datagram seen arriving on lo.
struct CapturedDatagram {
  std::uint16_t destination_port = 0;
  std::string payload;
  std::string ip_packet;  // the whole packet, header included, for the pcap file
};

class LoopbackUdpCapture {
 public:
  // Starts catching IPv4 UDP datagrams to these ports on lo. Fails with Errc::unavailable when
  // this process may not open a packet socket.
  static core::Result<std::unique_ptr<LoopbackUdpCapture>> start(const std::vector<std::uint16_t>& ports);
  ~LoopbackUdpCapture();
  LoopbackUdpCapture(const LoopbackUdpCapture&) = delete;
  LoopbackUdpCapture& operator=(const LoopbackUdpCapture&) = delete;

  // Sends a marker datagram to a port of the capture's own and waits until it is caught: lo keeps
  // the order, so every datagram sent before it has been caught too. Then what was caught so far,
  // markers left out, in order.
  core::Result<std::vector<CapturedDatagram>> settle();

  // A pcap file of raw IPv4 packets holding these datagrams.
  static core::Result<void> write_pcap(const std::filesystem::path& file,
                                       const std::vector<CapturedDatagram>& datagrams);

 private:
  LoopbackUdpCapture(int packet_socket, int marker_socket, std::uint16_t marker_port, std::vector<std::uint16_t> ports);
  void read_packets();

  int packet_socket_;
  int marker_socket_;  // bound, never read: the markers' destination
  std::uint16_t marker_port_;
  std::vector<std::uint16_t> ports_;
  int markers_sent_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<CapturedDatagram> caught_;
  int last_marker_ = -1;  // the highest marker number caught
  bool stopping_ = false;
};

}  // namespace larkspool::testkit
