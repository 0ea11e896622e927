// Wire frames and link messages (33-byte little-endian header, then the payload) on the link's
// byte stream, plain or Noise.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "client-vh/link/byte_stream.h"
#include "core/result.h"

namespace larkspool::client_vh {

// Largest control body and record content accepted, inclusive.
constexpr std::uint32_t max_body = 0x1000000;
constexpr std::size_t wire_frame_header_size = 8;
constexpr std::size_t link_header_size = 33;
// The server ticks once a second; this long without a whole frame means the link is dead.
constexpr std::chrono::seconds link_silence_limit{10};
// High half of every request's correlation id; the sequence number is the low half.
constexpr std::uint64_t correlation_base = 0x54524C4B00000000;
constexpr std::size_t max_note_text = 512;

// Message types.
namespace link_type {
constexpr std::uint8_t login = 0x00;
constexpr std::uint8_t start = 0x09;
constexpr std::uint8_t tick = 0x0B;
constexpr std::uint8_t ping = 0x0C;
constexpr std::uint8_t control_urb = 0x0D;
constexpr std::uint8_t ping_reply = 0x0F;
constexpr std::uint8_t transfer_urb = 0x12;
constexpr std::uint8_t device_header = 0x19;
constexpr std::uint8_t device_done = 0x23;
constexpr std::uint8_t hello = 0x40;
constexpr std::uint8_t haptic_report = 0x42;
constexpr std::uint8_t clock_probe = 0x43;
constexpr std::uint8_t phone_note = 0x48;
}  // namespace link_type

constexpr std::uint16_t control_urb_request = 5000;
constexpr std::uint32_t transfer_kind_in = 256;
constexpr std::uint32_t transfer_kind_out = 258;

// A frame as read: a control body (one link message, possibly empty) or a record with its tag.
struct WireFrame {
  enum class Kind { Control, Record };
  Kind kind = Kind::Control;
  Bytes body;
  std::uint32_t tag = 0;  // records only

  bool is_control() const { return kind == Kind::Control; }
};

struct LinkMessageHeader {
  std::uint8_t type = 0;
  std::uint16_t request = 0;
  std::uint32_t sequence = 0;
  std::uint64_t correlation_id = 0;
  std::uint32_t device_token = 0;
  std::uint32_t payload_length = 0;

  void encode_into(std::span<std::uint8_t, link_header_size> out) const;
  // None when the message is shorter than the header.
  static std::optional<LinkMessageHeader> parse(ByteView message);
};

// Header (payload_length set from the payload) and payload in one zero-filled buffer.
Bytes build_link_message(LinkMessageHeader header, ByteView payload);

// The writing half with the sequence number of the next request; they always go together.
// One writer call at a time: tasks that share it hold a lock around each call.
struct MessageWriter {
  std::unique_ptr<ByteWriter> stream;
  std::uint32_t next_seq = 1;
};

// The logged-in link.
struct LinkConnection {
  std::unique_ptr<ByteReader> reader;
  MessageWriter writer;
};

// Frames a message as a control frame, writes it whole and flushes.
asio::awaitable<core::Result<void>> write_wire_frame(MessageWriter& writer, ByteView message);
// A message built earlier (a queued note, for example).
asio::awaitable<core::Result<void>> send_prebuilt_message(MessageWriter& writer, ByteView message);

// Takes the next sequence number (never 0) and returns the request's correlation id.
asio::awaitable<core::Result<std::uint64_t>> send_link_request(MessageWriter& writer, std::uint8_t type,
                                                               std::uint16_t request, std::uint32_t device_token,
                                                               ByteView payload);
// 0x0D: the 8 setup bytes as the driver gave them, then the OUT data.
asio::awaitable<core::Result<std::uint64_t>> submit_control_urb(MessageWriter& writer, std::uint32_t device_token,
                                                                std::span<const std::uint8_t, 8> setup,
                                                                ByteView out_data);
// 0x12: an OUT transfer on a non-control endpoint.
asio::awaitable<core::Result<std::uint64_t>> submit_transfer_urb(MessageWriter& writer, std::uint32_t device_token,
                                                                 std::uint8_t endpoint, ByteView out_data);
// The 13-byte transfer sub-header, then the data.
Bytes build_transfer_payload(std::uint8_t endpoint, std::uint32_t kind, std::uint32_t length, ByteView data);

// A header-only message.
Bytes build_header_message(std::uint8_t type, std::uint32_t device_token);
asio::awaitable<core::Result<void>> send_start_message(MessageWriter& writer);
asio::awaitable<core::Result<void>> send_device_message(MessageWriter& writer, std::uint32_t device_token);
// Echoes the ping's u32 at offset 33 (0 when the ping is shorter than 37 bytes).
asio::awaitable<core::Result<void>> send_ping_reply(MessageWriter& writer, ByteView ping);
asio::awaitable<core::Result<void>> send_clock_probe(MessageWriter& writer, std::uint64_t micros);

// 0x48: word25 at offset 25, value at 33, then the text cut to 512 bytes on a character boundary.
Bytes build_phone_note(std::uint32_t word25, std::uint32_t value, std::string_view text);
asio::awaitable<core::Result<void>> send_phone_note(MessageWriter& writer, std::uint32_t word25, std::uint32_t value,
                                                    std::string_view text);

// One frame within the silence limit (each call starts its own deadline). Lengths above
// max_body fail before any body byte is read; the end of the stream gives "early eof";
// the limit gives Errc::timeout "servidor mudo 10 s (sin su reloj de 1 Hz): enlace caído".
asio::awaitable<core::Result<WireFrame>> control_frame_reader(
    ByteReader& reader, std::chrono::steady_clock::duration limit = link_silence_limit);

// One frame with no limit of its own, for a reader that keeps the limit with a SilenceWatch.
asio::awaitable<core::Result<WireFrame>> read_wire_frame(ByteReader& reader);
// Errc::timeout "servidor mudo {} s (sin su reloj de 1 Hz): enlace caído".
core::Error link_silence_error(std::chrono::steady_clock::duration limit);

// The silence limit of a reader that reads frame after frame: one timer for its whole run rather
// than one a frame, so a frame's arrival wakes its reader and nothing else. The reader marks each
// read; `watch` runs beside it (a || b) on the same strand and ends with link_silence_error once
// one read has been outstanding for the limit. Time spent on a frame between reads is not silence.
class SilenceWatch {
 public:
  explicit SilenceWatch(std::chrono::steady_clock::duration limit) : limit_(limit) {}
  void reading() { reading_since_ = std::chrono::steady_clock::now(); }
  void read() { reading_since_.reset(); }
  asio::awaitable<core::Result<void>> watch();

 private:
  std::chrono::steady_clock::duration limit_;
  std::optional<std::chrono::steady_clock::time_point> reading_since_;
};

// The next frame that is neither a tick nor a ping; pings are answered on the way.
asio::awaitable<core::Result<WireFrame>> read_server_message(
    LinkConnection& connection, std::chrono::steady_clock::duration limit = link_silence_limit);

// The longest prefix of at most max_bytes that does not split a UTF-8 character.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

}  // namespace larkspool::client_vh
