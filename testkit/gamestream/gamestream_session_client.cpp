// The session side of the GameStream test client, on POSIX sockets, libenet and OpenSSL.
#include "testkit/gamestream/gamestream_session_client.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <enet/enet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/files/unique_fd.h"
#include "core/text/ascii.h"
#include "testkit/net/socket_queues.h"

namespace larkspool::testkit {

namespace {

using Clock = std::chrono::steady_clock;

using Fd = core::UniqueFd;

// Only the low eight bits survive each cast, so 0x0206 goes out as 06 02.
void put_le16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put_le32(Bytes& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}
void put_be16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
void put_be32(Bytes& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// An input message (0x0206): the big-endian inner length, the event type, then the event's bytes.
Bytes input_message(std::uint32_t event_type, const Bytes& fields) {
  // The inner length counts the event type and the fields but not itself. With the 8 field bytes
  // of a key event it is 12, the payload is 16 bytes and the whole message 20.
  Bytes payload;
  put_be32(payload, static_cast<std::uint32_t>(4 + fields.size()));
  put_le32(payload, event_type);
  payload.insert(payload.end(), fields.begin(), fields.end());
  return control_message(0x0206, payload);
}

// The sequence fills bytes 0 to 3 in little-endian order, bytes 4 to 9 stay zero, and byte 10
// tells the directions apart. Both sides use one key, and GCM must not see a nonce twice under a
// key, so 'C' and 'H' keep equal sequence numbers from colliding.
std::array<std::uint8_t, 12> nonce_of(std::uint32_t sequence, char direction) {
  std::array<std::uint8_t, 12> nonce{};
  for (int i = 0; i < 4; ++i) nonce[i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  nonce[10] = static_cast<std::uint8_t>(direction);
  nonce[11] = 'C';
  return nonce;
}

void enet_once() {
  static std::once_flag once;
  std::call_once(once, [] { enet_initialize(); });
}

// The host's DISCONNECT is held back until every packet that came before it has been handed out:
// the library would otherwise drop packets still waiting in its queue when it sees the command.
std::mutex intercept_mutex;
// The library hands its callback only the ENetHost, so this map leads back to the Impl. Entries
// are added in connect and erased in ~Impl, under intercept_mutex. The pointers stay valid when a
// ControlPeer is moved, because the Impl itself stays where it is on the heap.
std::map<ENetHost*, ControlPeer::Impl*> intercept_owners;

// Walks the ENet commands packed in one raw datagram, looking for a DISCONNECT (number 4).
// Anything malformed gives false, which leaves the datagram to the library.
bool holds_disconnect(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t sizes[] = {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24};
  if (size < 2) return false;
  std::uint16_t word = static_cast<std::uint16_t>((data[0] << 8) | data[1]);
  // The top bit of the first header word says that a two-byte sent time follows, so the commands
  // start at byte 4 instead of 2.
  std::size_t offset = (word & 0x8000) ? 4 : 2;
  while (offset + 4 <= size) {
    // The low four bits are the command number and the high ones are flags. The number indexes the
    // table of fixed command sizes, so it is checked against the table's range first.
    std::uint8_t number = data[offset] & 0x0F;
    if (number == 0 || number > 12) return false;
    if (number == 4) return true;
    std::size_t end = offset + sizes[number];
    if (end > size) return false;
    std::size_t length = 0;
    // Commands that carry data have its length as the last big-endian field of their fixed part:
    // at byte 4 for number 6, at byte 6 for the others. The check of `end` above keeps these reads
    // inside the datagram.
    if (number == 6) length = static_cast<std::size_t>((data[offset + 4] << 8) | data[offset + 5]);
    if (number == 7 || number == 8 || number == 9 || number == 12) {
      length = static_cast<std::size_t>((data[offset + 6] << 8) | data[offset + 7]);
    }
    // A reliable send at offset 4 with 10 bytes of data puts the next command at 4 + 6 + 10 = 20.
    // A length that points past the end just ends the loop.
    offset = end + length;
  }
  return false;
}

// The body comes after ControlPeer::Impl, since it writes to a member of that type.
int ENET_CALLBACK intercept(ENetHost* host, ENetEvent*);

}  // namespace

// With repeated headers the first one wins, in the order they were received.
std::optional<std::string> RtspReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (core::equal_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

core::Result<std::string> rtsp_exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds timeout) {
  return rtsp_exchange_from("127.0.0.1", port, bytes, timeout);
}

// The timeout covers only the wait for the reply; connecting and sending come before its clock
// starts.
core::Result<std::string> rtsp_exchange_from(const std::string& source_ip, std::uint16_t port, std::string_view bytes,
                                             std::chrono::milliseconds timeout) {
  auto call = rtsp_call_from(source_ip, port, bytes);
  if (!call) return std::unexpected(std::move(call.error()));
  return call->reply(timeout);
}

// Connects to the loopback port from the given source address and sends all the bytes, but does
// not wait for an answer. The returned call owns the socket, so the caller can watch it or read
// the reply later.
core::Result<RtspCall> rtsp_call_from(const std::string& source_ip, std::uint16_t port, std::string_view bytes) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return core::fail_errno(core::Errc::io, "socket");
  sockaddr_in source{};
  source.sin_family = AF_INET;
  if (::inet_pton(AF_INET, source_ip.c_str(), &source.sin_addr) != 1) return core::fail(core::Errc::invalid, source_ip);
  // The source port is left at zero, so the system picks a free one.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
    return core::fail_errno(core::Errc::io, "bind " + source_ip);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return core::fail_errno(core::Errc::io, "connect");
  }
  // The port the system picked is read back because read_by_server needs both port numbers to find
  // the server's end of this connection.
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    return core::fail_errno(core::Errc::io, "getsockname");
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection closed
    // by the server into an error result instead of a SIGPIPE that would end the process.
    auto n = ::send(fd.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) return core::fail_errno(core::Errc::io, "send");
    sent += static_cast<std::size_t>(n);
  }
  return RtspCall(std::move(fd), port, ntohs(local.sin_port));
}

// True only when every sent byte has been acknowledged and none is waiting unread at the server. A
// failed query counts as not read.
bool RtspCall::read_by_server() const {
  // Bytes the server's side has not acknowledged may still be on their way, and would read as
  // none unread there; so they are asked about first.
  int unacknowledged = 0;
  if (::ioctl(fd_.get(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged != 0) return false;
  return tcp_unread(server_port_, local_port_) == std::size_t{0};
}

// The end of the reply is the server closing the connection; no Content-Length is looked at. A
// server that answers but keeps the connection open therefore ends in a timeout, and the bytes
// received so far are dropped.
core::Result<std::string> RtspCall::reply(std::chrono::milliseconds timeout) {
  std::string reply;
  auto deadline = Clock::now() + timeout;
  std::array<char, 4096> chunk;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return core::fail(core::Errc::timeout, "no end of reply");
    pollfd watch{fd_.get(), POLLIN, 0};
    // A timeout or an interrupted poll goes round again, where the remaining time is worked out
    // afresh and decides whether to give up.
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    auto n = ::recv(fd_.get(), chunk.data(), chunk.size(), 0);
    // A server that closes with our request unread resets the connection: the end of its reply.
    if (n < 0 && errno == ECONNRESET) return reply;
    if (n < 0) return core::fail_errno(core::Errc::io, "recv");
    if (n == 0) return reply;
    reply.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Needs the blank line that ends the head; without it, or with a bad status line, there is no
// result. The body is whatever follows, not compared with any Content-Length.
std::optional<RtspReply> parse_rtsp_reply(std::string_view text) {
  auto head_end = text.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  auto head = text.substr(0, head_end);
  RtspReply reply;
  std::size_t start = 0;
  bool first = true;
  // The head was cut before its final line break, so the last line has no "\r\n" after it and is
  // handled before the loop breaks.
  while (start <= head.size()) {
    auto end = head.find("\r\n", start);
    auto line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (first) {
      // In "RTSP/1.0 200 OK" the prefix takes 9 characters and the status 3, so 12 is the shortest
      // line that holds a status.
      if (!line.starts_with("RTSP/1.0 ") || line.size() < 12) return std::nullopt;
      reply.status = std::atoi(std::string(line.substr(9, 3)).c_str());
      // The reason starts at 13, after the space. A line of just 12 characters has none, and the
      // clamp then gives an empty string where substr(13) would throw.
      reply.reason = std::string(line.substr(std::min<std::size_t>(13, line.size())));
      first = false;
    } else {
      // A line without a colon and space is passed over, not treated as an error.
      auto colon = line.find(": ");
      if (colon != std::string_view::npos) {
        reply.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  reply.body = std::string(text.substr(head_end + 4));
  return reply;
}

// CSeq and, for a non-empty body, Content-Length are written here, so `headers` should hold only
// the others. They are sent in the order given, with no check, which lets a test send odd ones.
core::Result<RtspReply> rtsp_request(std::uint16_t port, std::string_view method, std::string_view uri,
                                     std::uint32_t cseq,
                                     const std::vector<std::pair<std::string, std::string>>& headers,
                                     std::string_view body) {
  std::string text = fmt::format("{} {} RTSP/1.0\r\nCSeq: {}\r\n", method, uri, cseq);
  for (const auto& [name, value] : headers) text += fmt::format("{}: {}\r\n", name, value);
  if (!body.empty()) text += fmt::format("Content-Length: {}\r\n", body.size());
  text += "\r\n";
  text += body;
  auto raw = rtsp_exchange(port, text);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto reply = parse_rtsp_reply(*raw);
  if (!reply) return core::fail(core::Errc::invalid, "not an RTSP reply: " + *raw);
  return *reply;
}

// `omit` takes full attribute names, such as "x-nv-video[0].maxFPS", and drops their lines, so a
// test can see how a host treats a missing attribute. The three opening lines cannot be omitted.
std::string announce_body(const AnnounceParams& p, const std::vector<std::string>& omit) {
  std::vector<std::pair<std::string, std::string>> attributes = {
      {"x-nv-video[0].clientViewportWd", std::to_string(p.width)},
      {"x-nv-video[0].clientViewportHt", std::to_string(p.height)},
      {"x-nv-video[0].maxFPS", std::to_string(p.fps)},
      {"x-nv-video[0].packetSize", std::to_string(p.packet_size)},
      {"x-nv-vqos[0].bw.maximumBitrateKbps", std::to_string(p.bitrate_kbps)},
      {"x-nv-video[0].videoEncoderSlicesPerFrame", std::to_string(p.slices)},
      {"x-nv-video[0].maxNumReferenceFrames", std::to_string(p.max_refs)},
      {"x-nv-audio.surround.numChannels", std::to_string(p.audio_channels)},
      {"x-nv-audio.surround.channelMask", std::to_string(p.channel_mask)},
      {"x-nv-audio.surround.AudioQuality", std::to_string(p.audio_quality)},
      {"x-nv-vqos[0].bitStreamFormat", std::to_string(p.codec)},
      {"x-ss-general.encryptionEnabled", std::to_string(p.encryption_enabled)},
      {"x-nv-aqos.packetDuration", "5"},
  };
  // These two have no line at all unless asked for, which a host can tell apart from a line with
  // the value 0.
  if (p.feature_flags) attributes.emplace_back("x-nv-general.featureFlags", std::to_string(*p.feature_flags));
  if (p.telemetry) attributes.emplace_back("x-ls-telemetry", "1");
  std::string body = "v=0\r\no=android 0 14 IN IPv4 127.0.0.1\r\ns=NVIDIA Streaming Client\r\n";
  for (const auto& [name, value] : attributes) {
    if (std::find(omit.begin(), omit.end(), name) != omit.end()) continue;
    // Each value is followed by a space before the line break, as in "a=x-nv-video[0].maxFPS:60
    // \r\n".
    body += fmt::format("a={}:{} \r\n", name, value);
  }
  return body;
}

// Two little-endian 16-bit fields, type and payload size, come before the payload. The size field
// limits a payload to 65535 bytes.
Bytes control_message(std::uint16_t type, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(4 + payload.size());
  put_le16(out, type);
  put_le16(out, static_cast<std::uint16_t>(payload.size()));
  // Copied by hand: GCC 12 sees an overflow in vector::insert of a span that may be empty.
  out.resize(4 + payload.size());
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

// Event 3 is a press and 4 a release. Key 0x41 gives the fields 00 41 80 followed by five zero
// bytes.
Bytes key_message(std::uint8_t virtual_key, bool down) {
  // flags, key code (little-endian, high byte 0x80 as clients send it), modifiers, two spare bytes
  Bytes fields{0x00, virtual_key, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00};
  return input_message(down ? 3 : 4, fields);
}

// The casts keep the two's complement bits, so a movement of -1 is sent as FF FF. Four zero bytes
// fill the event up to 8.
Bytes relative_mouse_message(std::int16_t dx, std::int16_t dy) {
  Bytes fields;
  put_be16(fields, static_cast<std::uint16_t>(dx));
  put_be16(fields, static_cast<std::uint16_t>(dy));
  fields.insert(fields.end(), 4, 0);
  return input_message(7, fields);
}

Bytes absolute_mouse_message(std::int16_t x, std::int16_t y, std::int16_t width, std::int16_t height) {
  Bytes fields;
  put_be16(fields, static_cast<std::uint16_t>(x));
  put_be16(fields, static_cast<std::uint16_t>(y));
  put_be16(fields, 0);
  // As clients write it: the picture's last coordinate, not its size.
  put_be16(fields, static_cast<std::uint16_t>(width - 1));
  put_be16(fields, static_cast<std::uint16_t>(height - 1));
  return input_message(5, fields);
}

// Event 8 is a press and 9 a release; with one field byte the inner length is 5.
Bytes mouse_button_message(std::uint8_t button, bool down) { return input_message(down ? 8 : 9, Bytes{button}); }

// The text goes out without a terminator, its size known only from the inner length: two bytes of
// UTF-8 give 6.
Bytes text_message(std::string_view utf8) {
  Bytes fields(utf8.begin(), utf8.end());
  return input_message(23, fields);
}

Bytes key_frame_request() { return control_message(0x0302, {}); }

// Each frame number is followed by four zero bytes, so it reads as a 64-bit little-endian value.
// Frames 5 to 7 give a 16-byte payload with 05 at byte 0 and 07 at byte 8.
Bytes invalidation_request(std::uint32_t first_frame, std::uint32_t last_frame) {
  Bytes payload;
  put_le32(payload, first_frame);
  put_le32(payload, 0);
  put_le32(payload, last_frame);
  put_le32(payload, 0);
  return control_message(0x0301, payload);
}

// The state behind a ControlPeer. It changes as pump runs the library, and apart from the owner
// map nothing here is locked, so one peer's calls must not overlap.
struct ControlPeer::Impl {
  ENetHost* host = nullptr;
  // Belongs to `host`. It turns null once the library reports the disconnect, and sending then
  // fails as link_lost.
  ENetPeer* peer = nullptr;
  std::optional<std::array<std::uint8_t, 16>> key;
  // Advanced by send_message for each sealed message; a new key does not set it back.
  std::uint32_t next_sequence = 0;
  std::deque<Bytes> messages;
  bool connected = false;
  bool host_disconnect_seen = false;  // the command arrived; handed out once the queue is empty
  bool library_disconnected = false;
  std::size_t unopened = 0;

  // Also cleans up when connect fails half way. The map entry goes first, so the callback can no
  // longer reach this object. Resetting the peer tells the host nothing; a polite goodbye needs
  // disconnect() beforehand.
  ~Impl() {
    if (host) {
      {
        std::lock_guard lock(intercept_mutex);
        intercept_owners.erase(host);
      }
      if (peer) enet_peer_reset(peer);
      enet_host_destroy(host);
    }
  }

  // Opens a sealed frame: type in bytes 0 and 1, length in 2 and 3, sequence in 4 to 7, tag in 8
  // to 23, then the ciphertext. The packet's real size is used, not the length field. `key` must
  // be set, and `sequence` means something only when a result comes back.
  std::optional<Bytes> open(std::span<const std::uint8_t> frame, std::uint32_t& sequence) const {
    if (frame.size() < 24) return std::nullopt;
    sequence = static_cast<std::uint32_t>(frame[4]) | (static_cast<std::uint32_t>(frame[5]) << 8) |
               (static_cast<std::uint32_t>(frame[6]) << 16) | (static_cast<std::uint32_t>(frame[7]) << 24);
    auto nonce = nonce_of(sequence, 'H');
    auto cipher = frame.subspan(24);
    Bytes plain(cipher.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int length = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key->data(), nonce.data()) == 1;
    if (ok && !cipher.empty()) {
      ok = EVP_DecryptUpdate(ctx, plain.data(), &length, cipher.data(), static_cast<int>(cipher.size())) == 1;
    }
    std::array<std::uint8_t, 16> tag;
    std::copy(frame.begin() + 8, frame.begin() + 24, tag.begin());
    // The tag has to be set before the final call, which is what checks it. Until that succeeds
    // the decrypted bytes are unproven, so a failure returns none of them.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1;
    ok = ok && EVP_DecryptFinal_ex(ctx, plain.data() + length, &length) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return std::nullopt;
    return plain;
  }

  // Packets are kept as they came and opened when taken, with the key in use then.
  std::optional<HostMessage> decode(const Bytes& data) {
    HostMessage message;
    Bytes plain;
    // A frame counts as sealed only if a key is set and its little-endian type is 1. Other packets
    // are read as plain messages even with a key in use, and their message.sequence is left as it
    // was.
    if (key && data.size() >= 2 && (data[0] | (data[1] << 8)) == 1) {
      std::uint32_t sequence = 0;
      auto opened = open(data, sequence);
      if (!opened) {
        ++unopened;
        return std::nullopt;
      }
      plain = std::move(*opened);
      message.sequence = sequence;
    } else {
      plain = data;
    }
    // Too short for type and length: dropped, but not counted in `unopened`.
    if (plain.size() < 4) return std::nullopt;
    message.type = static_cast<std::uint16_t>(plain[0] | (plain[1] << 8));
    message.payload.assign(plain.begin() + 4, plain.end());
    return message;
  }

  // One pass of the library; true when it produced an event.
  bool pump(std::chrono::milliseconds wait) {
    // Returns at most one event, so callers loop. A DISCONNECT caught by intercept is not an
    // event: the call can return false and still have set host_disconnect_seen.
    ENetEvent event{};
    int rc = enet_host_service(host, &event, static_cast<enet_uint32>(std::max<long long>(wait.count(), 0)));
    if (rc <= 0) return false;
    switch (event.type) {
      case ENET_EVENT_TYPE_CONNECT: connected = true; break;
      case ENET_EVENT_TYPE_RECEIVE:
        // The bytes are copied because the packet is destroyed on the next line.
        messages.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
        enet_packet_destroy(event.packet);
        break;
      case ENET_EVENT_TYPE_DISCONNECT:
        library_disconnected = true;
        peer = nullptr;
        break;
      default: break;
    }
    return true;
  }

  bool disconnected() const { return library_disconnected || host_disconnect_seen; }
};

namespace {

// The library calls this for each raw datagram before parsing it, from inside pump. Returning 1
// keeps the whole datagram from the library; 0 lets it through. The lock is held while the owner
// is written to, so ~Impl on another thread cannot remove it in between.
int ENET_CALLBACK intercept(ENetHost* host, ENetEvent*) {
  std::lock_guard lock(intercept_mutex);
  auto owner = intercept_owners.find(host);
  if (owner == intercept_owners.end()) return 0;
  if (!holds_disconnect(host->receivedData, host->receivedDataLength)) return 0;
  owner->second->host_disconnect_seen = true;
  return 1;
}

}  // namespace

ControlPeer::ControlPeer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here, where Impl is complete, because unique_ptr must be able to destroy it.
ControlPeer::ControlPeer(ControlPeer&&) noexcept = default;
ControlPeer& ControlPeer::operator=(ControlPeer&&) noexcept = default;
ControlPeer::~ControlPeer() = default;

// Creates a host with one peer and one channel on a free loopback port, then runs the library
// until the connection stands, is refused or times out. Every early return frees what was made
// through ~Impl.
core::Result<ControlPeer> ControlPeer::connect(std::uint16_t port, std::uint32_t connect_data,
                                               std::chrono::milliseconds timeout) {
  enet_once();
  auto impl = std::make_unique<Impl>();
  ENetAddress local{};
  enet_address_set_host_ip(&local, "127.0.0.1");
  local.port = 0;
  impl->host = enet_host_create(&local, 1, 1, 0, 0);
  if (!impl->host) return core::fail(core::Errc::io, "enet_host_create failed");
  impl->host->intercept = intercept;
  {
    // Registered before any traffic, so that a host that answers with a DISCONNECT is noticed too.
    std::lock_guard lock(intercept_mutex);
    intercept_owners[impl->host] = impl.get();
  }
  ENetAddress target{};
  enet_address_set_host_ip(&target, "127.0.0.1");
  target.port = port;
  impl->peer = enet_host_connect(impl->host, &target, 1, connect_data);
  if (!impl->peer) return core::fail(core::Errc::io, "enet_host_connect failed");
  auto deadline = Clock::now() + timeout;
  while (!impl->connected) {
    if (impl->disconnected()) return core::fail(core::Errc::refused, "the host refused the connection");
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return core::fail(core::Errc::timeout, "no answer to CONNECT");
    // Waits in slices of at most 20 ms, because an intercepted DISCONNECT does not make the
    // library return early; the flag is seen at the next turn.
    impl->pump(std::min(left, std::chrono::milliseconds(20)));
  }
  // The acknowledgement of VERIFY_CONNECT goes out now, not at the next service.
  enet_host_flush(impl->host);
  return ControlPeer(std::move(impl));
}

// Takes effect for later sends and also for packets already queued, which are opened only when
// taken.
void ControlPeer::use_key(const std::array<std::uint8_t, 16>& key) { impl_->key = key; }

// Builds the frame that open reads, but with the client's direction in the nonce. A key must be
// set. The sequence is the caller's choice and next_sequence is untouched, so a test can repeat or
// skip numbers.
Bytes ControlPeer::seal(std::span<const std::uint8_t> message, std::uint32_t sequence) const {
  Bytes frame(24 + message.size());
  // Counts what follows the length field: 4 bytes of sequence, 16 of tag and the ciphertext. A
  // 20-byte message gives 40, in a frame of 44 bytes.
  auto length = static_cast<std::uint16_t>(message.size() + 20);
  frame[0] = 0x01;
  frame[1] = 0x00;
  frame[2] = static_cast<std::uint8_t>(length);
  frame[3] = static_cast<std::uint8_t>(length >> 8);
  for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<std::uint8_t>(sequence >> (8 * i));
  auto nonce = nonce_of(sequence, 'C');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int out = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, impl_->key->data(), nonce.data());
  if (!message.empty())
    EVP_EncryptUpdate(ctx, frame.data() + 24, &out, message.data(), static_cast<int>(message.size()));
  EVP_EncryptFinal_ex(ctx, frame.data() + 24 + out, &out);
  // The tag exists only after the final call, so it is fetched last, into the gap left at bytes 8
  // to 23.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, frame.data() + 8);
  EVP_CIPHER_CTX_free(ctx);
  return frame;
}

// Returns the exact bytes sent, so that a test can send them again with send_packet. A sequence
// number is used up even if the send then fails.
core::Result<Bytes> ControlPeer::send_message(std::span<const std::uint8_t> message) {
  Bytes packet = impl_->key ? seal(message, impl_->next_sequence++) : Bytes(message.begin(), message.end());
  auto sent = send_packet(packet);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return packet;
}

core::Result<void> ControlPeer::send_packet(std::span<const std::uint8_t> packet) {
  if (!impl_->peer) return core::fail(core::Errc::link_lost, "not connected");
  ENetPacket* enet_packet = enet_packet_create(packet.data(), packet.size(), ENET_PACKET_FLAG_RELIABLE);
  if (enet_peer_send(impl_->peer, 0, enet_packet) != 0) {
    // On success the library owns the packet; on failure it is still ours to free.
    enet_packet_destroy(enet_packet);
    return core::fail(core::Errc::io, "enet_peer_send failed");
  }
  // Sends at once; otherwise the packet would wait until the library is next served.
  enet_host_flush(impl_->host);
  return {};
}

// Goes past the ENet protocol: the bytes leave as they are, with no acknowledgement or resending,
// but from the peer's own socket, so the host sees the same address and port.
core::Result<void> ControlPeer::send_datagram(std::span<const std::uint8_t> bytes) {
  if (!impl_->peer) return core::fail(core::Errc::link_lost, "not connected");
  ENetBuffer buffer{};
  buffer.data = const_cast<std::uint8_t*>(bytes.data());
  buffer.dataLength = bytes.size();
  if (enet_socket_send(impl_->host->socket, &impl_->peer->address, &buffer, 1) != static_cast<int>(bytes.size())) {
    return core::fail(core::Errc::io, "enet_socket_send failed");
  }
  return {};
}

// The peer and session bits of the header word that the host expects from this peer, for building
// datagrams by hand. Peer 3 in session 2 gives 0x2003. Without an assigned id it is 0x0FFF, ENet's
// value for a peer that has none yet.
std::uint16_t ControlPeer::header_ids() const {
  if (!impl_->peer || impl_->peer->outgoingPeerID >= ENET_PROTOCOL_MAXIMUM_PEER_ID) return 0x0FFF;
  return static_cast<std::uint16_t>(impl_->peer->outgoingPeerID |
                                    (impl_->peer->outgoingSessionID << ENET_PROTOCOL_HEADER_SESSION_SHIFT));
}

// Queued packets come first, even with a zero timeout or after a disconnect. Those that cannot be
// decoded are skipped.
std::optional<HostMessage> ControlPeer::wait_message(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!impl_->messages.empty()) {
      auto packet = std::move(impl_->messages.front());
      impl_->messages.pop_front();
      if (auto message = impl_->decode(packet)) return message;
      continue;
    }
    if (impl_->library_disconnected) return std::nullopt;
    if (impl_->host_disconnect_seen) {
      // Only what the library still holds from before the disconnect is left to take.
      if (!impl_->pump(std::chrono::milliseconds(0))) return std::nullopt;
      continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    impl_->pump(std::min(left, std::chrono::milliseconds(20)));
  }
}

// Messages of other types met on the way are taken and lost, so wait for types in the order they
// are expected.
std::optional<HostMessage> ControlPeer::wait_message_of(std::uint16_t type, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped to zero, so once the deadline has passed the packets already queued are still
    // searched.
    auto message = wait_message(std::max(left, std::chrono::milliseconds(0)));
    if (!message) return std::nullopt;
    if (message->type == type) return message;
  }
}

// Messages that arrive meanwhile stay queued and can be taken afterwards.
bool ControlPeer::wait_disconnect(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!impl_->disconnected()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    impl_->pump(std::min(left, std::chrono::milliseconds(20)));
  }
  return true;
}

// Keeps acknowledgements and pings going while a test waits for something else; what arrives is
// queued. It runs for the full time even after a disconnect.
void ControlPeer::serve_for(std::chrono::milliseconds duration) {
  auto deadline = Clock::now() + duration;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    impl_->pump(std::min(left, std::chrono::milliseconds(20)));
  }
}

// The state as of the last pass of the library; this call does not run one.
bool ControlPeer::host_disconnected() const { return impl_->disconnected(); }

// Grows when a sealed frame is taken and fails to open, not when it arrives.
std::size_t ControlPeer::unopened_frames() const { return impl_->unopened; }

// The request leaves with the first pump, and the wait ends when the library reports the
// disconnect or time runs out. In the latter case the peer remains, and ~Impl resets it.
void ControlPeer::disconnect(std::chrono::milliseconds timeout) {
  if (!impl_->peer) return;
  enet_peer_disconnect(impl_->peer, 0);
  auto deadline = Clock::now() + timeout;
  while (!impl_->library_disconnected && Clock::now() < deadline) impl_->pump(std::chrono::milliseconds(20));
}

}  // namespace larkspool::testkit
