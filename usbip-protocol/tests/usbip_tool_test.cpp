// The device list and import replies as Linux's own usbip tool and a plain client read them,
// served on a loopback port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "usbip-protocol/protocol.h"

namespace larkspool::usbip_protocol {
namespace {

// Serves the encoded replies over a real TCP connection on loopback and reads them back through
// the usbip command and through a bare socket client. LoopbackUsbipServer runs its accept loop on
// its own thread and answers one connection at a time, while the test thread acts as the client.
// The two threads share the stop flag and the count of answers, both atomic. A test that checks
// the count has to call stop() first, because the client can finish before the count is raised.
bool read_all(int fd, std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // recv may deliver fewer bytes than asked for, hence the loop. A return of 0 means that the
    // peer has closed, which is a failure here since bytes are still due.
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool write_all(int fd, const Bytes& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    // Without MSG_NOSIGNAL, writing to a connection that the peer has closed would raise SIGPIPE
    // and end the test process; with it send returns an error.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

ExportedDevice exported_pad() {
  DescriptorSummary s;
  s.vendor_id = 0x045E;
  s.product_id = 0x02EA;
  s.bcd_device = 0x0408;
  s.device_class = 0xFF;
  s.device_subclass = 0x47;
  s.device_protocol = 0xD0;
  s.num_configurations = 1;
  s.configuration_value = 1;
  s.num_interfaces = 2;
  s.interfaces = {{0xFF, 0x47, 0xD0}, {0xFF, 0x47, 0xD0}};
  return build_exported_device(s, SpeedFull);
}

// Answers OP_REQ_DEVLIST and OP_REQ_IMPORT, one request per connection, until stopped.
class LoopbackUsbipServer {
 public:
  LoopbackUsbipServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below.
    addr.sin_port = 0;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackUsbipServer() {
    stop();
    ::close(listener_);
  }
  // Stops accepting and waits for the connection being answered: served() is final then.
  void stop() {
    // The destructor calls stop() again after a test has done so; the joined thread makes that
    // second call return here.
    if (!thread_.joinable()) return;
    // The flag is set before the shutdown, so the loop ends whether the thread is blocked in
    // accept, which the shutdown wakes with an error, or still busy with an answer.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int served() const { return served_; }

 private:
  void serve() {
    while (!stop_) {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      answer(fd);
      ::close(fd);
    }
  }

  void answer(int fd) {
    std::array<std::uint8_t, op_header_size> header{};
    if (!read_all(fd, header.data(), header.size())) return;
    auto code = static_cast<std::uint16_t>(header[2] << 8 | header[3]);
    ExportedDevice device = exported_pad();
    if (code == op_req_devlist) {
      std::vector<ExportedDevice> list = {device};
      // The count rises only once the whole reply has been handed to the socket, so a client that
      // leaves early is not counted.
      if (write_all(fd, *encode_op_rep_devlist(list))) ++served_;
    } else if (code == op_req_import) {
      std::array<char, import_busid_size> busid{};
      if (!read_all(fd, reinterpret_cast<std::uint8_t*>(busid.data()), busid.size())) return;
      // Forcing the last byte to zero keeps the string built below inside the 32 bytes, even if
      // the request filled them all.
      busid.back() = 0;
      // A bus id that does not match gets the bare 8-byte header with the no-device status, and no
      // record.
      Bytes reply = std::string(busid.data()) == device.busid ? *encode_op_rep_import(device)
                                                              : encode_op_header(op_rep_import, op_status_no_device);
      if (write_all(fd, reply)) ++served_;
    }
  }

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// The caller must know the size of the reply, 320 for an import and 8 for a refusal, because the
// read waits for exactly that many bytes. Any failure on the way returns an empty reply, which no
// expectation here accepts.
Bytes import_request(std::uint16_t port, const std::string& busid, std::size_t reply_size) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  Bytes reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    Bytes request = {0x01, 0x11, 0x80, 0x03, 0, 0, 0, 0};
    // The request becomes 8 + 32 = 40 bytes, and the zeros left behind the copied bus id end it
    // for the server.
    request.resize(op_header_size + import_busid_size, 0);
    std::copy(busid.begin(), busid.end(), request.begin() + op_header_size);
    reply.resize(reply_size);
    if (!write_all(fd, request) || !read_all(fd, reply.data(), reply.size())) reply.clear();
  }
  ::close(fd);
  return reply;
}

TEST(UsbipTool, ListsTheExportedDevice) {
  if (::access("/usr/sbin/usbip", X_OK) != 0 && ::access("/usr/bin/usbip", X_OK) != 0)
    GTEST_SKIP() << "usbip tool not installed";
  LoopbackUsbipServer server;
  // Error output is merged into the captured text, so a failed expectation prints what the tool
  // complained about.
  std::string command = "usbip --tcp-port " + std::to_string(server.port()) + " list -r 127.0.0.1 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  std::array<char, 512> chunk{};
  while (std::fgets(chunk.data(), chunk.size(), pipe)) output += chunk.data();
  // pclose waits for the command and returns its exit status, so the output is complete by then.
  int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find("1-1:"), std::string::npos) << output;
  EXPECT_NE(output.find("045e:02ea"), std::string::npos) << output;
  EXPECT_NE(output.find("/sys/devices/platform/vhci_hcd.0/usb1/1-1"), std::string::npos) << output;
  // The tool may be gone before the server has counted its answer.
  server.stop();
  EXPECT_EQ(server.served(), 1);
}

TEST(UsbipTool, ImportReplyOnTheWire) {
  LoopbackUsbipServer server;
  Bytes reply = import_request(server.port(), "1-1", 320);
  ASSERT_EQ(reply.size(), 320u);
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data() + 8 + 256)), "1-1");
  // The ids are at 300 in the record, and the 8-byte header moves them to 308.
  EXPECT_EQ(Bytes(reply.begin() + 308, reply.begin() + 312), (Bytes{0x04, 0x5E, 0x02, 0xEA}));

  // The second request goes to the same server over a new connection, which also shows that the
  // accept loop continues after an answer.
  Bytes refused = import_request(server.port(), "2-1", 8);
  EXPECT_EQ(refused, (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 4}));
}

}  // namespace
}  // namespace larkspool::usbip_protocol
