// The USB/IP test client on plain POSIX sockets.
#include "testkit/usbip/usbip_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/big_endian.h"

namespace larkspool::testkit {

namespace {

// Path 256, bus id 32, three 32-bit words, three 16-bit words and six single bytes: 256 + 32 + 12
// + 6 + 6 = 312.
constexpr std::size_t record_size = 312;
constexpr std::uint32_t cmd_submit = 1, cmd_unlink = 2, ret_submit = 3, ret_unlink = 4;

// Text ends at the first zero byte or at the end of the field, so a field filled to its last byte
// is read whole without running into the next one.
std::string field_text(const std::uint8_t* p, std::size_t size) {
  std::size_t end = 0;
  while (end < size && p[end] != 0) ++end;
  return std::string(reinterpret_cast<const char*>(p), end);
}

// Eight bytes: version, operation code and a status of zero, all big-endian.
Bytes op_header(std::uint16_t code) {
  Bytes out;
  core::append_be16(out, 0x0111);
  core::append_be16(out, code);
  core::append_be32(out, 0);
  return out;
}

// The 48-byte URB header's first five words.
void put_basic(Bytes& out, std::uint32_t command, std::uint32_t seqnum, std::uint32_t devid, std::uint32_t direction,
               std::uint32_t endpoint) {
  // These words take 20 bytes; submit and unlink each fill the remaining 28 in their own way.
  core::append_be32(out, command);
  core::append_be32(out, seqnum);
  core::append_be32(out, devid);
  core::append_be32(out, direction);
  core::append_be32(out, endpoint);
}

}  // namespace

// The caller must have 312 readable bytes at r, as nothing is checked here. Both callers make sure
// of it first, one by comparing sizes and the other by reading exactly that many.
UsbipDeviceRecord parse_device_record(const std::uint8_t* r) {
  UsbipDeviceRecord d;
  d.path = field_text(r, 256);
  d.busid = field_text(r + 256, 32);
  d.busnum = core::get_be32(r + 288);
  d.devnum = core::get_be32(r + 292);
  d.speed = core::get_be32(r + 296);
  d.vendor_id = core::get_be16(r + 300);
  d.product_id = core::get_be16(r + 302);
  d.bcd_device = core::get_be16(r + 304);
  d.device_class = r[306];
  d.device_subclass = r[307];
  d.device_protocol = r[308];
  d.configuration_value = r[309];
  d.num_configurations = r[310];
  d.num_interfaces = r[311];
  return d;
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
UsbipTestClient::UsbipTestClient(UsbipTestClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), directions_(std::move(other.directions_)) {}

UsbipTestClient& UsbipTestClient::operator=(UsbipTestClient&& other) noexcept {
  // Without this check a self-move would close the connection before taking it over.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    directions_ = std::move(other.directions_);
  }
  return *this;
}

UsbipTestClient::~UsbipTestClient() { close(); }

// May be called repeatedly: after the first call the descriptor is -1 and there is nothing left to
// close.
void UsbipTestClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Result<UsbipTestClient> UsbipTestClient::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail_errno(core::Errc::io, "socket");
  // From here the client owns the descriptor, so the early return after a failed connect closes it
  // as well.
  UsbipTestClient client(fd);
  // Whole seconds and the rest in microseconds: 1500 ms becomes 1 s and 500000 us. A timeout of
  // zero means no limit to the socket. On Linux the send timeout also bounds the connect, so it is
  // set beforehand.
  timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Small requests go out at once instead of waiting to be joined with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return core::fail_errno(core::Errc::refused, "connect 127.0.0.1:" + std::to_string(port));
  return client;
}

// One send may take only part of the bytes, so the loop goes on from where it stopped.
// MSG_NOSIGNAL turns a peer that has closed into an error here instead of a SIGPIPE that would end
// the test process.
core::Result<void> UsbipTestClient::send_raw(const Bytes& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail_errno(core::Errc::io, "send");
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

// TCP may deliver a record in pieces, so this loops until it is complete. The socket's timeout
// applies to each recv and not to the whole read. A peer that closes early gives link_lost, even
// when part of the data has arrived; other receive errors are reported as timeout.
core::Result<void> UsbipTestClient::read_exact(std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail_errno(core::Errc::timeout, "recv");
    if (n == 0) return core::fail(core::Errc::link_lost, "early eof");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Bytes that still arrive are thrown away until the end of the stream shows. The deadline is fixed
// at the start, so a peer that keeps sending cannot stretch the wait.
bool UsbipTestClient::wait_closed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t scratch[512];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watch{fd_, POLLIN, 0};
    int ready = ::poll(&watch, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // Should poll wake with nothing to read, a blocking recv could overrun the deadline by the
    // socket's own timeout.
    ssize_t n = ::recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return true;  // reset counts as closed
  }
}

// Reads until the server closes, so it needs a server that ends the connection after this reply,
// and the client cannot be used for another request afterwards. Having the whole stream is what
// lets the last check find surplus bytes.
core::Result<DevlistReply> UsbipTestClient::request_devlist() {
  if (auto sent = send_raw(op_header(0x8005)); !sent) return std::unexpected(sent.error());
  DevlistReply reply;
  std::uint8_t buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::fail_errno(core::Errc::timeout, "recv");
    if (n == 0) break;
    reply.raw.insert(reply.raw.end(), buffer, buffer + n);
  }
  const auto& raw = reply.raw;
  // The eight-byte header and the four-byte device count are the least a reply can hold.
  if (raw.size() < 12)
    return core::fail(core::Errc::invalid, "devlist reply of " + std::to_string(raw.size()) + " bytes");
  reply.version = core::get_be16(raw.data());
  if (core::get_be16(raw.data() + 2) != 0x0005) return core::fail(core::Errc::invalid, "not a devlist reply");
  reply.status = core::get_be32(raw.data() + 4);
  std::uint32_t count = core::get_be32(raw.data() + 8);
  std::size_t at = 12;
  // The count comes from the peer, so each record is checked against the bytes received before it
  // is parsed; a count that is too large fails at the first missing record.
  for (std::uint32_t i = 0; i < count; ++i) {
    if (raw.size() < at + record_size) return core::fail(core::Errc::invalid, "devlist record cut short");
    auto device = parse_device_record(raw.data() + at);
    at += record_size;
    std::vector<UsbipInterface> interfaces;
    // Each interface takes four bytes, of which three are kept. A reply with one device of two
    // interfaces is 12 + 312 + 8 = 332 bytes long.
    for (std::uint8_t k = 0; k < device.num_interfaces; ++k) {
      if (raw.size() < at + 4) return core::fail(core::Errc::invalid, "devlist interface cut short");
      interfaces.push_back({raw[at], raw[at + 1], raw[at + 2]});
      at += 4;
    }
    // The two lists grow together: interfaces[i] belongs to devices[i].
    reply.devices.push_back(std::move(device));
    reply.interfaces.push_back(std::move(interfaces));
  }
  if (at != raw.size()) return core::fail(core::Errc::invalid, "bytes after the devlist reply");
  return reply;
}

core::Result<ImportReply> UsbipTestClient::request_import(const std::string& busid) {
  Bytes request = op_header(0x8003);
  // The bus id travels in a fixed field padded with zeros: "1-1" is three characters and 29 zeros.
  // A longer id is cut at 32 bytes and then has no closing zero.
  Bytes field(32, 0);
  std::memcpy(field.data(), busid.data(), std::min<std::size_t>(busid.size(), 32));
  request.insert(request.end(), field.begin(), field.end());
  if (auto sent = send_raw(request); !sent) return std::unexpected(sent.error());
  ImportReply reply;
  reply.raw.resize(8);
  if (auto got = read_exact(reply.raw.data(), 8); !got) return std::unexpected(got.error());
  reply.version = core::get_be16(reply.raw.data());
  reply.code = core::get_be16(reply.raw.data() + 2);
  reply.status = core::get_be32(reply.raw.data() + 4);
  // A refusal consists of the header alone, so waiting for a record would run into the timeout. It
  // is returned as a value and not as an error: callers must look at status before using device.
  if (reply.status != 0) return reply;
  reply.raw.resize(8 + record_size);
  if (auto got = read_exact(reply.raw.data() + 8, record_size); !got) return std::unexpected(got.error());
  reply.device = parse_device_record(reply.raw.data() + 8);
  return reply;
}

// The five basic words and the five below make 40 bytes, which leaves eight of the 48-byte header
// for the setup packet. The length field is sent as the caller gave it and is not compared with
// out_data.
core::Result<void> UsbipTestClient::submit(const UsbipSubmit& s) {
  Bytes out;
  put_basic(out, cmd_submit, s.seqnum, s.devid, s.direction, s.endpoint);
  core::append_be32(out, s.transfer_flags);
  core::append_be32(out, static_cast<std::uint32_t>(s.transfer_buffer_length));
  core::append_be32(out, 0);           // start_frame
  core::append_be32(out, 0xFFFFFFFF);  // number_of_packets: not isochronous
  core::append_be32(out, static_cast<std::uint32_t>(s.interval));
  out.insert(out.end(), std::begin(s.setup), std::end(s.setup));
  if (s.direction == 0) out.insert(out.end(), s.out_data.begin(), s.out_data.end());
  // Noted under the sequence number for read_return, which needs it to know whether data follows
  // the header. A number reused before its return arrives overwrites the earlier entry.
  directions_[s.seqnum] = s.direction;
  return send_raw(out);
}

// seqnum numbers this command itself, and unlink_seqnum names the submit to cancel. Together with
// the basic words that makes 24 bytes, and zeros fill the rest of the 48.
core::Result<void> UsbipTestClient::unlink(std::uint32_t seqnum, std::uint32_t unlink_seqnum, std::uint32_t devid) {
  Bytes out;
  put_basic(out, cmd_unlink, seqnum, devid, 0, 0);
  core::append_be32(out, unlink_seqnum);
  out.resize(48, 0);
  return send_raw(out);
}

// Takes one return off the stream, header and data together, so that the next call starts at a
// header again. Returns come in the order the server sends them, so callers match them by seqnum.
core::Result<UsbipReturn> UsbipTestClient::read_return() {
  std::uint8_t header[48];
  if (auto got = read_exact(header, sizeof header); !got) return std::unexpected(got.error());
  UsbipReturn ret;
  ret.command = core::get_be32(header);
  ret.seqnum = core::get_be32(header + 4);
  ret.devid = core::get_be32(header + 8);
  ret.direction = core::get_be32(header + 12);
  ret.endpoint = core::get_be32(header + 16);
  // Failures are negative error numbers: 0xFFFFFFE0 on the wire is read as -32.
  ret.status = static_cast<std::int32_t>(core::get_be32(header + 20));
  // An unlink's return is complete with its header, so actual_length is not filled in.
  if (ret.command == ret_unlink) return ret;
  if (ret.command != ret_submit)
    return core::fail(core::Errc::invalid, "unknown return " + std::to_string(ret.command));
  ret.actual_length = static_cast<std::int32_t>(core::get_be32(header + 24));
  // A return names no direction of its own: the submit it answers does.
  auto submitted = directions_.find(ret.seqnum);
  // Worked out before the erase below, which makes the iterator invalid.
  bool is_in = submitted != directions_.end() && submitted->second == 1;
  if (submitted != directions_.end()) directions_.erase(submitted);
  // The return of an OUT transfer may also carry a length, the bytes the device took, but no data
  // follows it. Reading some would swallow the next return's header.
  if (is_in && ret.actual_length > 0) {
    ret.in_data.resize(static_cast<std::size_t>(ret.actual_length));
    if (auto got = read_exact(ret.in_data.data(), ret.in_data.size()); !got) return std::unexpected(got.error());
  }
  return ret;
}

}  // namespace larkspool::testkit
