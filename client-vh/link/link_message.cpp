// Link messages: builders of what the PC sends, the wire-frame reader with its silence limit.
#include "client-vh/link/link_message.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/little_endian.h"

namespace larkspool::client_vh {

namespace {

// Builds, frames and reads the messages of the link. A message is a fixed header plus payload; the
// senders put two little-endian words in front of it, write the whole as one buffer and flush. On
// the way in, read_wire_frame splits the stream into records and control frames,
// control_frame_reader bounds that in time, and read_server_message deals with ticks and pings
// before handing a frame on. Requests draw their sequence number from the MessageWriter, so those
// sent through one writer share one numbering.
Bytes message_with_u32(std::uint8_t type, std::uint32_t value) {
  std::array<std::uint8_t, 4> payload{};
  core::put_le32(payload.data(), value);
  return build_link_message(LinkMessageHeader{.type = type}, payload);
}

}  // namespace

// The first word decides the layout. Non-zero means a record: words 512 and 7 are 512 bytes of
// content with tag 7. Zero means a control frame whose length is the second word: 0 and 40 are a
// 40-byte body. Two zero words give an empty body with no further read. After an error the stream
// may stand in the middle of a frame, so reading cannot resume at a frame boundary.
asio::awaitable<core::Result<WireFrame>> read_wire_frame(ByteReader& reader) {
  std::array<std::uint8_t, wire_frame_header_size> header{};
  if (auto r = co_await read_exact(reader, header); !r) co_return std::unexpected(std::move(r.error()));
  auto word0 = core::get_le32(header.data());
  auto word1 = core::get_le32(header.data() + 4);

  WireFrame frame;
  std::uint32_t length = word1;
  if (word0 != 0) {
    // Checked before the body buffer grows, so an oversized length ends the read without an
    // allocation.
    if (word0 > max_body)
      co_return core::fail(core::Errc::invalid, fmt::format("record content {} exceeds MAX_BODY", word0));
    frame.kind = WireFrame::Kind::Record;
    frame.tag = word1;
    length = word0;
  } else if (word1 > max_body) {
    co_return core::fail(core::Errc::invalid, fmt::format("control body {} exceeds MAX_BODY", word1));
  }
  // Grown as the bytes arrive: a length the phone claims and never sends costs nothing.
  constexpr std::size_t piece = 64 * 1024;
  // Each pass adds at most one piece and fills exactly what it added. A length of 150000 is read
  // as 65536, 65536 and 18928 bytes.
  while (frame.body.size() < length) {
    std::size_t at = frame.body.size();
    frame.body.resize(at + std::min<std::size_t>(piece, length - at));
    if (auto r = co_await read_exact(reader, std::span(frame.body).subspan(at)); !r)
      co_return std::unexpected(std::move(r.error()));
  }
  co_return frame;
}

// The fields are packed without alignment and leave gaps at bytes 3 to 4 and 9 to 16. Clearing the
// whole header first makes those gaps go out as zeros rather than as whatever the buffer held.
void LinkMessageHeader::encode_into(std::span<std::uint8_t, link_header_size> out) const {
  std::memset(out.data(), 0, out.size());
  out[0] = type;
  core::put_le16(out.data() + 1, request);
  core::put_le32(out.data() + 5, sequence);
  core::put_le64(out.data() + 17, correlation_id);
  core::put_le32(out.data() + 25, device_token);
  core::put_le32(out.data() + 29, payload_length);
}

// Reads the same offsets that encode_into writes, so the two must change together. Only the
// header's size is checked: payload_length is the sender's claim and is not compared with the
// bytes that follow.
std::optional<LinkMessageHeader> LinkMessageHeader::parse(ByteView message) {
  if (message.size() < link_header_size) return std::nullopt;
  const std::uint8_t* m = message.data();
  LinkMessageHeader h;
  h.type = m[0];
  h.request = core::get_le16(m + 1);
  h.sequence = core::get_le32(m + 5);
  h.correlation_id = core::get_le64(m + 17);
  h.device_token = core::get_le32(m + 25);
  h.payload_length = core::get_le32(m + 29);
  return h;
}

Bytes build_link_message(LinkMessageHeader header, ByteView payload) {
  // Overrides whatever length the caller set, so the header always agrees with the payload
  // appended here.
  header.payload_length = static_cast<std::uint32_t>(payload.size());
  Bytes message(link_header_size + payload.size(), 0);
  header.encode_into(std::span<std::uint8_t, link_header_size>(message.data(), link_header_size));
  if (!payload.empty()) std::memcpy(message.data() + link_header_size, payload.data(), payload.size());
  return message;
}

asio::awaitable<core::Result<void>> write_wire_frame(MessageWriter& writer, ByteView message) {
  // Header and message leave in one write sequence, so frames never interleave.
  Bytes frame(wire_frame_header_size + message.size());
  core::put_le32(frame.data() + 4, message.size());
  if (!message.empty()) std::memcpy(frame.data() + wire_frame_header_size, message.data(), message.size());
  if (auto r = co_await write_all(*writer.stream, frame); !r) co_return r;
  co_return co_await writer.stream->flush();
}

// Not a coroutine itself: it passes on an awaitable that starts only when awaited. The message is
// held as a view until then, so its bytes must stay alive until the await has finished.
asio::awaitable<core::Result<void>> send_prebuilt_message(MessageWriter& writer, ByteView message) {
  return write_wire_frame(writer, message);
}

asio::awaitable<core::Result<std::uint64_t>> send_link_request(MessageWriter& writer, std::uint8_t type,
                                                               std::uint16_t request, std::uint32_t device_token,
                                                               ByteView payload) {
  // Taken and advanced before the first suspension, so a second request started while this one is
  // still writing gets a different number. After 0xFFFFFFFF comes 1.
  std::uint32_t seq = writer.next_seq;
  // Sequence 0 is never used; the number stays taken even when the write fails.
  writer.next_seq = seq == 0xFFFFFFFF ? 1 : seq + 1;
  // Returned to the caller as the handle of this request. It follows the sequence, so ids repeat
  // once the sequence has wrapped.
  std::uint64_t correlation_id = correlation_base + seq;
  // Built in place behind the frame's header: a URB on its way costs one buffer, not two.
  const LinkMessageHeader header{.type = type,
                                 .request = request,
                                 .sequence = seq,
                                 .correlation_id = correlation_id,
                                 .device_token = device_token,
                                 .payload_length = static_cast<std::uint32_t>(payload.size())};
  Bytes frame(wire_frame_header_size + link_header_size + payload.size(), 0);
  // Only the second word is filled in. The first stays zero, which is what marks the frame as
  // control for a reader such as read_wire_frame.
  core::put_le32(frame.data() + 4, static_cast<std::uint32_t>(link_header_size + payload.size()));
  header.encode_into(
      std::span<std::uint8_t, link_header_size>(frame.data() + wire_frame_header_size, link_header_size));
  if (!payload.empty())
    std::memcpy(frame.data() + wire_frame_header_size + link_header_size, payload.data(), payload.size());
  if (auto r = co_await write_all(*writer.stream, frame); !r) co_return std::unexpected(std::move(r.error()));
  if (auto r = co_await writer.stream->flush(); !r) co_return std::unexpected(std::move(r.error()));
  co_return correlation_id;
}

asio::awaitable<core::Result<std::uint64_t>> submit_control_urb(MessageWriter& writer, std::uint32_t device_token,
                                                                std::span<const std::uint8_t, 8> setup,
                                                                ByteView out_data) {
  // The 8 setup bytes come first and any OUT data follows directly. Without OUT data the payload
  // is just the setup packet.
  Bytes payload(setup.size() + out_data.size());
  std::memcpy(payload.data(), setup.data(), setup.size());
  if (!out_data.empty()) std::memcpy(payload.data() + setup.size(), out_data.data(), out_data.size());
  co_return co_await send_link_request(writer, link_type::control_urb, control_urb_request, device_token, payload);
}

asio::awaitable<core::Result<std::uint64_t>> submit_transfer_urb(MessageWriter& writer, std::uint32_t device_token,
                                                                 std::uint8_t endpoint, ByteView out_data) {
  // The length field is taken from the data itself, so the two cannot disagree for an OUT
  // transfer.
  Bytes payload = build_transfer_payload(endpoint, transfer_kind_out, static_cast<std::uint32_t>(out_data.size()),
                                         out_data);
  co_return co_await send_link_request(writer, link_type::transfer_urb, 0, device_token, payload);
}

// Layout: endpoint at 0, kind at 4, a zero byte at 8, length at 9, data from 13. 512 bytes of data
// make a 525-byte payload. The length is a separate argument and is not checked against the data,
// so it can also be given with no data at all.
Bytes build_transfer_payload(std::uint8_t endpoint, std::uint32_t kind, std::uint32_t length, ByteView data) {
  Bytes payload(13 + data.size(), 0);
  core::put_le32(payload.data(), endpoint);
  core::put_le32(payload.data() + 4, kind);
  core::put_le32(payload.data() + 9, length);
  if (!data.empty()) std::memcpy(payload.data() + 13, data.data(), data.size());
  return payload;
}

Bytes build_header_message(std::uint8_t type, std::uint32_t device_token) {
  return build_link_message(LinkMessageHeader{.type = type, .device_token = device_token}, {});
}

asio::awaitable<core::Result<void>> send_start_message(MessageWriter& writer) {
  // The built message is a temporary that lives until this whole expression ends, so it outlasts
  // the write. Returning the awaitable without co_await would leave its view pointing at freed
  // memory.
  co_return co_await write_wire_frame(writer, build_header_message(link_type::start, 0));
}

asio::awaitable<core::Result<void>> send_device_message(MessageWriter& writer, std::uint32_t device_token) {
  co_return co_await write_wire_frame(writer, build_header_message(link_type::device_done, device_token));
}

asio::awaitable<core::Result<void>> send_ping_reply(MessageWriter& writer, ByteView ping) {
  // Echoes the first four payload bytes of the ping. A ping too short to hold them is still
  // answered, with 0.
  std::uint32_t echo = ping.size() >= link_header_size + 4 ? core::get_le32(ping.data() + link_header_size) : 0;
  co_return co_await write_wire_frame(writer, message_with_u32(link_type::ping_reply, echo));
}

asio::awaitable<core::Result<void>> send_clock_probe(MessageWriter& writer, std::uint64_t micros) {
  std::array<std::uint8_t, 8> payload{};
  core::put_le64(payload.data(), micros);
  co_return co_await write_wire_frame(writer,
                                      build_link_message(LinkMessageHeader{.type = link_type::clock_probe}, payload));
}

Bytes build_phone_note(std::uint32_t word25, std::uint32_t value, std::string_view text) {
  // The cut comes first so that the 16-bit length counts the bytes really sent. The text "hola"
  // gives a 10-byte payload: 4 for the value, 2 for the length, 4 of text. word25 travels in the
  // header's device_token field, at offset 25.
  std::string_view kept = utf8_cut(text, max_note_text);
  Bytes payload(6 + kept.size(), 0);
  core::put_le32(payload.data(), value);
  core::put_le16(payload.data() + 4, kept.size());
  if (!kept.empty()) std::memcpy(payload.data() + 6, kept.data(), kept.size());
  return build_link_message(LinkMessageHeader{.type = link_type::phone_note, .device_token = word25}, payload);
}

asio::awaitable<core::Result<void>> send_phone_note(MessageWriter& writer, std::uint32_t word25, std::uint32_t value,
                                                    std::string_view text) {
  co_return co_await write_wire_frame(writer, build_phone_note(word25, value, text));
}

asio::awaitable<core::Result<WireFrame>> control_frame_reader(ByteReader& reader,
                                                              std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline covers the whole frame, so a frame that trickles in too slowly also runs out of
  // time. After a timeout part of a frame may already be consumed, and the reader cannot be used
  // for another one.
  asio::steady_timer deadline(co_await asio::this_coro::executor, limit);
  // Whichever ends first wins; the other is cancelled, and a half-read frame is dropped.
  auto outcome = co_await (read_wire_frame(reader) || deadline.async_wait(asio::use_awaitable));
  // A read error arrives here too, since it is a finished result and not an exception. It is
  // passed on unchanged.
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(link_silence_error(limit));
}

core::Error link_silence_error(std::chrono::steady_clock::duration limit) {
  return core::Error{core::Errc::timeout,
                     fmt::format("servidor mudo {} s (sin su reloj de 1 Hz): enlace caído",
                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                     {}};
}

// Has no successful end: it returns only the silence error, or is ended from outside by
// cancellation.
asio::awaitable<core::Result<void>> SilenceWatch::watch() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (reading_since_ && now - *reading_since_ >= limit_) co_return std::unexpected(link_silence_error(limit_));
    // Sleeps until the current read would reach the limit, or for one full limit when no read is
    // pending. With a limit of 5 s and a read that starts 3 s into the sleep, it wakes at 5, sees
    // 2 s elapsed and sleeps on until 8.
    timer.expires_at((reading_since_ ? *reading_since_ : now) + limit_);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<core::Result<WireFrame>> read_server_message(LinkConnection& connection,
                                                             std::chrono::steady_clock::duration limit) {
  for (;;) {
    // Every pass starts a fresh limit, so ticks and pings count as signs of life and the call can
    // last far longer than one limit.
    auto frame = co_await control_frame_reader(*connection.reader, limit);
    if (!frame) co_return frame;
    if (frame->is_control() && !frame->body.empty()) {
      if (frame->body[0] == link_type::tick) continue;
      if (frame->body[0] == link_type::ping) {
        if (auto r = co_await send_ping_reply(connection.writer, frame->body); !r)
          co_return std::unexpected(std::move(r.error()));
        continue;
      }
    }
    // Records, empty control frames and all other message types go to the caller untouched.
    co_return frame;
  }
}

// Returns a view into the caller's text, which must outlive it. In "año" the ñ takes bytes 1 and
// 2: a limit of 2 falls inside it and leaves "a", while a limit of 3 keeps "añ".
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  auto continuation = [&](std::size_t at) { return (byte(at) & 0xC0) == 0x80; };
  // text[max_bytes] is the first byte left out; step back to the start of its character.
  std::size_t start = max_bytes;
  // Three steps are enough, because a UTF-8 character has at most three continuation bytes after
  // its lead.
  for (int k = 0; k < 3 && start > 0 && continuation(start); ++k) --start;
  if (continuation(start)) return text.substr(0, max_bytes);  // stray bytes, not UTF-8: cut by bytes
  unsigned char lead = byte(start);
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // The character would cross the limit: leave it out whole.
  if (start + length > max_bytes) return text.substr(0, start);
  // Reached when the character ends exactly at the limit and the first byte left out is a stray
  // continuation byte.
  return text.substr(0, max_bytes);
}

}  // namespace larkspool::client_vh
