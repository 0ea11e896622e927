// The phone's side of the link's bytes: trust modes, prologue, pairing key, wire frames and link
// messages. Written here from the format itself, so the fake phone never runs the bridge's own
// encoders and a fault on both sides cannot pass unseen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/noise/noise.h"
#include "core/result.h"

namespace larkspool::testkit {

// The trust mode the PC asks for: one byte on the wire, and the last byte of the prologue.
namespace phone_mode {
constexpr std::uint8_t pairing = 1;
constexpr std::uint8_t pinned = 2;
constexpr std::uint8_t first_contact = 3;
}  // namespace phone_mode

constexpr std::string_view phone_prologue_text = "larkspool-link/1";
constexpr std::string_view phone_psk_info = "larkspool pairing psk v1";

constexpr std::size_t phone_frame_header_size = 8;
constexpr std::size_t phone_message_header_size = 33;
// The largest body or record the phone reads, inclusive.
constexpr std::uint32_t phone_max_body = 0x1000000;
// A Noise transport frame holds at most this much plaintext (65535 less the tag).
constexpr std::size_t phone_max_transport_plaintext = 65535 - core::noise_tag_size;

// The prologue text followed by the mode byte.
Bytes phone_prologue(std::uint8_t mode, std::string_view text = phone_prologue_text);

// HKDF-SHA-256 (OpenSSL's own) with the server id as salt, the code as key material and `info`.
core::Result<core::Key32> phone_pairing_psk(std::string_view server_id, std::string_view code,
                                            std::string_view info = phone_psk_info);

// A frame as the phone reads it: a control body (one link message) or a record with its tag.
struct PhoneFrame {
  enum class Kind { Control, Record };
  Kind kind = Kind::Control;
  Bytes body;
  std::uint32_t tag = 0;  // records only

  bool is_control() const { return kind == Kind::Control; }
};

// A link message: the 33-byte header (type, correlation id at 17, device token at 25, payload
// length at 29, the rest zero), then the payload.
Bytes phone_message(std::uint8_t type, ByteView payload = {}, std::uint64_t correlation = 0, std::uint32_t token = 0);

// The 8-byte frame header (word 0: zero, word 1: the length), then the message.
Bytes control_frame(ByteView message);
// Word 0: the content's length, word 1: the tag, then the content.
Bytes record_frame(std::uint32_t tag, ByteView content);

}  // namespace larkspool::testkit
