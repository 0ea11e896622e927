// The session side of the GameStream test client: RTSP requests, the ENet control peer (the real
// ENet library on the client side), sealed control frames and the client's input messages.
// Blocking calls, loopback only.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/files/unique_fd.h"
#include "core/result.h"

namespace larkspool::testkit {

struct RtspReply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // as written
  std::string body;

  // The value of the first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// Writes `bytes` to 127.0.0.1:port on a new connection and reads until the server closes it.
core::Result<std::string> rtsp_exchange(std::uint16_t port, std::string_view bytes,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
// The same from another loopback address (127.0.0.2, say), as a second device would connect.
core::Result<std::string> rtsp_exchange_from(const std::string& source_ip, std::uint16_t port, std::string_view bytes,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A request written on a connection of its own whose reply is read later, so a test can act once
// the server has read it.
class RtspCall {
 public:
  // Whether the server has read the whole request: its side has acknowledged every byte and holds
  // none unread.
  bool read_by_server() const;
  // Reads until the server closes the connection.
  core::Result<std::string> reply(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  friend core::Result<RtspCall> rtsp_call_from(const std::string&, std::uint16_t, std::string_view);
  RtspCall(core::UniqueFd fd, std::uint16_t server_port, std::uint16_t local_port)
      : fd_(std::move(fd)), server_port_(server_port), local_port_(local_port) {}
  core::UniqueFd fd_;
  std::uint16_t server_port_ = 0;
  std::uint16_t local_port_ = 0;
};

// Connects from source_ip to 127.0.0.1:port and writes `bytes`.
core::Result<RtspCall> rtsp_call_from(const std::string& source_ip, std::uint16_t port, std::string_view bytes);

// One request ("{method} {uri} RTSP/1.0", CSeq, the headers, Content-Length when there is a body).
core::Result<RtspReply> rtsp_request(std::uint16_t port, std::string_view method, std::string_view uri,
                                     std::uint32_t cseq,
                                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                                     std::string_view body = {});

// Reads a reply text; none when it is not one.
std::optional<RtspReply> parse_rtsp_reply(std::string_view text);

// The stream parameters a client announces.
struct AnnounceParams {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 60;
  std::uint32_t packet_size = 1024;
  std::uint32_t bitrate_kbps = 10000;
  std::uint32_t slices = 1;
  std::uint32_t max_refs = 1;
  std::uint32_t audio_channels = 2;
  std::uint32_t channel_mask = 3;
  std::uint32_t audio_quality = 1;
  std::uint32_t codec = 0;  // bitStreamFormat
  std::uint32_t encryption_enabled = 1;
  std::optional<std::uint32_t> feature_flags;  // x-nv-general.featureFlags; 0x20 asks for encrypted audio
  bool telemetry = false;
};

// The ANNOUNCE body; attributes named in `omit` are left out.
std::string announce_body(const AnnounceParams& params, const std::vector<std::string>& omit = {});

// Client-to-host control messages (type, length, payload; little-endian framing).
Bytes control_message(std::uint16_t type, std::span<const std::uint8_t> payload);
Bytes key_message(std::uint8_t virtual_key, bool down);
Bytes relative_mouse_message(std::int16_t dx, std::int16_t dy);
// A position in a picture of width x height pixels; the message carries width - 1 and height - 1.
Bytes absolute_mouse_message(std::int16_t x, std::int16_t y, std::int16_t width, std::int16_t height);
Bytes mouse_button_message(std::uint8_t button, bool down);
Bytes text_message(std::string_view utf8);
Bytes key_frame_request();
Bytes invalidation_request(std::uint32_t first_frame, std::uint32_t last_frame);

// One control message from the host as the client received it.
struct HostMessage {
  std::uint16_t type = 0;
  Bytes payload;
  std::optional<std::uint32_t> sequence;  // the sealed frame's sequence; none for a plain message
};

// The client's ENet control peer.
class ControlPeer {
 public:
  // Connects to 127.0.0.1:port presenting `connect_data`; fails when the host refuses (it sends a
  // disconnect) or does not answer within the timeout.
  static core::Result<ControlPeer> connect(std::uint16_t port, std::uint32_t connect_data,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20));

  ControlPeer(ControlPeer&&) noexcept;
  ControlPeer& operator=(ControlPeer&&) noexcept;
  ~ControlPeer();

  // From now on messages are sealed with this key and the host's sealed frames are opened.
  void use_key(const std::array<std::uint8_t, 16>& key);

  // The sealed frame of one message under `sequence` (the client's nonce).
  Bytes seal(std::span<const std::uint8_t> message, std::uint32_t sequence) const;

  // Sends one message reliably on channel 0, sealed with the next sequence when a key is in use;
  // returns the packet as sent.
  core::Result<Bytes> send_message(std::span<const std::uint8_t> message);
  // Sends the packet exactly as given.
  core::Result<void> send_packet(std::span<const std::uint8_t> packet);
  // Sends raw bytes as one datagram from the peer's own socket, past the library, as someone
  // forging the client's address and port would.
  core::Result<void> send_datagram(std::span<const std::uint8_t> bytes);
  // The peer id and session id the host handed in VERIFY_CONNECT, as the library writes them into
  // each header (session id in bits 12-13); 0x0FFF before that.
  std::uint16_t header_ids() const;

  // Serves the connection until a host message arrives; none at the timeout or after the host
  // disconnected and every message before it was taken.
  std::optional<HostMessage> wait_message(std::chrono::milliseconds timeout);
  // The next message of this type, skipping others.
  std::optional<HostMessage> wait_message_of(std::uint16_t type, std::chrono::milliseconds timeout);
  // Serves the connection until the host disconnects; false at the timeout.
  bool wait_disconnect(std::chrono::milliseconds timeout);
  // Serves the connection for a while (acknowledgements, pings).
  void serve_for(std::chrono::milliseconds duration);

  bool host_disconnected() const;
  // Sealed host frames that failed to open.
  std::size_t unopened_frames() const;

  // An orderly disconnect from the client's side.
  void disconnect(std::chrono::milliseconds timeout = std::chrono::seconds(2));

  struct Impl;

 private:
  explicit ControlPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace larkspool::testkit
