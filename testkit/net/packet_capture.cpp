// A cooked packet socket bound to lo: each frame starts at its IP header.
#include "testkit/net/packet_capture.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "testkit/eventually.h"

namespace larkspool::testkit {

namespace {

// Captures the UDP datagrams that arrive on lo through a filtered packet socket drained by a
// reader thread. start() prepares the packet socket, a marker socket and the kernel filter, and
// only then builds the object, whose constructor launches read_packets(). That thread parses each
// frame and files it as a marker or a caught datagram, while settle() sends a numbered marker and
// waits for the thread to report it. mutex_ guards what both sides touch: caught_, last_marker_
// and stopping_. write_pcap() stands apart and works on any list of datagrams.
constexpr std::string_view marker_prefix = "LSCAPTUREMARK";

// Network byte order, built byte by byte so p needs no alignment: 0x1F 0x90 gives 8080.
std::uint16_t read16(const unsigned char* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); }
void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); }

// A kernel filter that keeps only arriving, unfragmented UDP to these ports, so the socket's
// queue holds nothing else of what other programs send over lo.
std::vector<sock_filter> udp_port_filter(const std::vector<std::uint16_t>& ports) {
  // Jump distances are 8 bits wide and count the instructions skipped, so ports may hold at most
  // 251 entries, the marker port included.
  auto n = static_cast<__u8>(ports.size());
  // Offsets count from the IP header. The BPF_MSH load puts that header's length in X, so the
  // halfword at X + 2 is the UDP destination port even when IP options are present. Both early
  // jumps land on the drop instruction after the port tests.
  std::vector<sock_filter> code = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_HOST, 0, static_cast<__u8>(n + 4)),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 9),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, 0, static_cast<__u8>(n + 2)),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
  };
  // With two ports the tests sit at 6 and 7, drop at 8 and accept at 9: the first match skips 2
  // and the second skips 1, both reaching 9.
  for (std::size_t i = 0; i < ports.size(); ++i)
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ports[i], static_cast<__u8>(n - i), 0));
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
  // The return value is how many bytes to keep; 65535 covers the largest IPv4 packet.
  code.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFF));
  return code;
}

}  // namespace

core::Result<std::unique_ptr<LoopbackUdpCapture>> LoopbackUdpCapture::start(const std::vector<std::uint16_t>& ports) {
  int packets = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
  if (packets < 0) return core::fail_errno(core::Errc::unavailable, "packet socket");
  sockaddr_ll on_lo{};
  on_lo.sll_family = AF_PACKET;
  on_lo.sll_protocol = htons(ETH_P_IP);
  on_lo.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
  int room = 8 << 20;
  ::setsockopt(packets, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  // Index 0 means that lo was not found. Binding with it would listen on every interface, so it
  // counts as a failure.
  if (on_lo.sll_ifindex == 0 || ::bind(packets, reinterpret_cast<sockaddr*>(&on_lo), sizeof on_lo) != 0) {
    ::close(packets);
    return core::fail(core::Errc::unavailable, "packet socket on lo");
  }
  int marker = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // sin_port is still 0, so the kernel picks a free port and getsockname() reads it back.
  if (marker < 0 || ::bind(marker, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(marker, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (marker >= 0) ::close(marker);
    ::close(packets);
    return core::fail(core::Errc::io, "marker socket");
  }
  // The filter must also pass the marker port, or settle() would wait for a marker the kernel had
  // dropped.
  auto watched = ports;
  watched.push_back(ntohs(address.sin_port));
  auto code = udp_port_filter(watched);
  sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
  if (::setsockopt(packets, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) {
    ::close(marker);
    ::close(packets);
    return core::fail_errno(core::Errc::io, "packet filter");
  }
  // What was queued before the filter stood is thrown away.
  std::vector<unsigned char> scrap(70000);
  while (::recv(packets, scrap.data(), scrap.size(), MSG_DONTWAIT) > 0) {
  }
  return std::unique_ptr<LoopbackUdpCapture>(new LoopbackUdpCapture(packets, marker, ntohs(address.sin_port), ports));
}

LoopbackUdpCapture::LoopbackUdpCapture(int packet_socket, int marker_socket, std::uint16_t marker_port,
                                       std::vector<std::uint16_t> ports)
    : packet_socket_(packet_socket),
      marker_socket_(marker_socket),
      marker_port_(marker_port),
      ports_(std::move(ports)) {
  // Started in the body, not the initializer list: the mutex and the state the thread uses are
  // declared after reader_ and must be constructed first.
  reader_ = std::thread([this] { read_packets(); });
}

LoopbackUdpCapture::~LoopbackUdpCapture() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The join comes before the closes, so the thread never polls a closed descriptor. An idle
  // reader notices the flag within about 50 ms.
  reader_.join();
  ::close(packet_socket_);
  ::close(marker_socket_);
}

void LoopbackUdpCapture::read_packets() {
  std::vector<unsigned char> frame(70000);
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    pollfd ready{packet_socket_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;  // the stop flag is looked at between waits
    sockaddr_ll from{};
    socklen_t length = sizeof from;
    ssize_t n = ::recvfrom(packet_socket_, frame.data(), frame.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &length);
    if (n <= 0) continue;
    // Loopback shows each packet twice, leaving and arriving; the arriving copy counts.
    if (from.sll_pkttype != PACKET_HOST) continue;
    auto size = static_cast<std::size_t>(n);
    if (size < 20 || (frame[0] >> 4) != 4 || frame[9] != IPPROTO_UDP) continue;
    // The low nibble counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
    std::size_t header = static_cast<std::size_t>(frame[0] & 0x0F) * 4;
    if (size < header + 8) continue;
    const unsigned char* udp = frame.data() + header;
    std::uint16_t port = read16(udp + 2);
    // The length field includes the 8-byte UDP header. Capping it at the bytes received keeps the
    // payload inside the frame.
    std::size_t udp_length = std::min<std::size_t>(read16(udp + 4), size - header);
    if (udp_length < 8) continue;
    std::string payload(reinterpret_cast<const char*>(udp + 8), udp_length - 8);
    std::lock_guard lock(mutex_);
    if (port == marker_port_ && payload.starts_with(marker_prefix)) {
      last_marker_ = std::max(last_marker_, std::stoi(payload.substr(marker_prefix.size())));
    } else if (std::find(ports_.begin(), ports_.end(), port) != ports_.end()) {
      caught_.push_back({port, std::move(payload), std::string(reinterpret_cast<const char*>(frame.data()), size)});
    }
  }
}

core::Result<std::vector<CapturedDatagram>> LoopbackUdpCapture::settle() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(marker_port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sender < 0) return core::fail(core::Errc::io, "marker sender");
  // Only settle() touches this counter, without the lock, so calls must not overlap. The first
  // marker is 0, above the initial last_marker_ of -1.
  int number = markers_sent_++;
  std::string payload = std::string(marker_prefix) + std::to_string(number);
  ::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(sender);
  // The number is new for each call, so a marker from an earlier call cannot end this wait.
  bool caught = eventually([&] {
    std::lock_guard lock(mutex_);
    return last_marker_ >= number;
  });
  if (!caught) return core::fail(core::Errc::timeout, "the marker never showed on lo");
  std::lock_guard lock(mutex_);
  // A copy, and caught_ is not cleared: a later call returns these datagrams again, followed by
  // the newer ones.
  return caught_;
}

core::Result<void> LoopbackUdpCapture::write_pcap(const std::filesystem::path& file,
                                                  const std::vector<CapturedDatagram>& datagrams) {
  std::ofstream out(file, std::ios::binary);
  // The classic pcap header in this machine's byte order; link type 228 is raw IPv4.
  put32(out, 0xA1B2C3D4);
  put16(out, 2);
  put16(out, 4);
  put32(out, 0);
  put32(out, 0);
  put32(out, 65535);
  put32(out, 228);
  std::uint32_t second = 0;
  for (const auto& d : datagrams) {
    // Timestamps are made up as 1, 2, 3 seconds: they keep the order but say nothing of real
    // arrival times.
    put32(out, ++second);
    put32(out, 0);
    put32(out, static_cast<std::uint32_t>(d.ip_packet.size()));
    put32(out, static_cast<std::uint32_t>(d.ip_packet.size()));
    out.write(d.ip_packet.data(), static_cast<std::streamsize>(d.ip_packet.size()));
  }
  out.close();
  // Checked after close(), so a failed final flush is reported too.
  if (!out) return core::fail(core::Errc::io, "pcap write " + file.string());
  return {};
}

}  // namespace larkspool::testkit
