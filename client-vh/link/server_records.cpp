// Decoders of the server's records.
#include "client-vh/link/server_records.h"

#include <lz4.h>

#include <climits>

#include "core/little_endian.h"
#include "core/text/readable_name.h"
#include "core/text/utf8.h"

namespace larkspool::client_vh {

namespace {

// Turns bytes from the phone server into typed records, refusing malformed input instead of
// returning a partly filled record. Device offers and server details are decompressed to one exact
// size first, then read at fixed offsets; input events and actions come uncompressed and have
// their lengths checked before each read. Device and server names are repaired when their UTF-8 is
// broken, whereas clipboard and action text is refused.
std::int16_t i16_at(ByteView bytes, std::size_t at) { return static_cast<std::int16_t>(core::get_le16(&bytes[at])); }

std::optional<Bytes> decompress_exact(ByteView content, std::uint32_t declared) {
  // LZ4 takes its sizes as int, so a larger content would change value in the cast below.
  if (content.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  Bytes out(declared);
  int got = LZ4_decompress_safe(reinterpret_cast<const char*>(content.data()), reinterpret_cast<char*>(out.data()),
                                static_cast<int>(content.size()), static_cast<int>(declared));
  // A block that unpacks to fewer bytes is refused too: 571 where 572 were declared gives nothing.
  // Callers rely on this to index the record without checking its size again.
  if (got < 0 || static_cast<std::uint32_t>(got) != declared) return std::nullopt;
  return out;
}

std::string_view as_text(ByteView bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

// Bytes needed after `lead` and the range its first continuation byte must fall in; 0 when the
// lead byte starts no sequence.
struct Lead {
  std::size_t more = 0;
  std::uint8_t low = 0x80, high = 0xBF;
};
// C0, C1 and F5 to FF can start no valid sequence, and 80 to BF are continuation bytes, so all of
// them give 0. The narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). ED must be tested before the wider E1 to EF range, which contains it.
Lead lead_of(std::uint8_t b) {
  if (b >= 0xC2 && b <= 0xDF) return {1};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b >= 0xE1 && b <= 0xEF) return {2};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {3};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {0};
}

}  // namespace

std::string nul_padded_text(ByteView field) {
  std::size_t end = 0;
  while (end < field.size() && field[end] != 0) ++end;
  auto text = field.first(end);
  std::string out;
  out.reserve(end);
  // Each maximal invalid subpart becomes one U+FFFD, as the phone's own tooling renders it.
  for (std::size_t i = 0; i < text.size();) {
    std::uint8_t b = text[i];
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    Lead lead = lead_of(b);
    std::size_t ok = 0;
    // `ok` counts the continuation bytes that fit. For E2 82 41 it stops at 1 of 2, so E2 82
    // becomes one U+FFFD and the 41 is read afresh as "A".
    while (ok < lead.more && i + 1 + ok < text.size()) {
      std::uint8_t c = text[i + 1 + ok];
      bool fits = ok == 0 ? (c >= lead.low && c <= lead.high) : (c >= 0x80 && c <= 0xBF);
      if (!fits) break;
      ++ok;
    }
    if (lead.more != 0 && ok == lead.more) {
      out.append(as_text(text.subspan(i, 1 + ok)));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // With `ok` at 0 this still moves on by the lead byte, so the loop ends on any input.
    i += 1 + ok;
  }
  return out;
}

namespace {

// A name the phone gives (its own, a device's), as the person reads it on the page and in the
// log: nothing in it hides or makes it read as another.
std::string phone_name(ByteView field) { return core::readable_name(nul_padded_text(field), field.size()); }

}  // namespace

core::Result<Bytes> decompress_record(ByteView content, std::uint32_t declared) {
  auto out = decompress_exact(content, declared);
  if (!out) return core::fail(core::Errc::invalid, "bloque LZ4 ilegible");
  return std::move(*out);
}

// Takes vid at 33, pid at 35, two 64-byte names at 37 and 101, the token at 165 and the state at
// 169; the rest of the 572 bytes is not looked at. Any state other than 3 reads as not in use.
std::optional<DeviceOffer> decode_device_offer(ByteView content) {
  auto record = decompress_exact(content, record_size::device_offer);
  if (!record) return std::nullopt;
  ByteView r(*record);
  DeviceOffer offer;
  offer.vid = core::get_le16(&r[33]);
  offer.pid = core::get_le16(&r[35]);
  offer.manufacturer = phone_name(r.subspan(37, 64));
  offer.product = phone_name(r.subspan(101, 64));
  offer.token = core::get_le32(&r[165]);
  offer.in_use = r[169] == device_in_use_state;
  return offer;
}

std::optional<ServerDetails> decode_server_details(ByteView content) {
  auto record = decompress_exact(content, record_size::server_details);
  if (!record) return std::nullopt;
  return ServerDetails{phone_name(ByteView(*record).subspan(34, 128))};
}

std::optional<PhoneEvent> decode_phone_event(ByteView m) {
  if (m.size() < 41 || m[0] != phone_event_type) return std::nullopt;
  std::uint8_t kind = m[33];
  // Smallest whole message for each kind, indexed by the kind itself, with slot 0 as filler. The
  // range check on `kind` must come before the lookup. Each minimum covers the fixed fields read
  // below: the pad's last axis ends at byte 53, hence 54. Longer messages are accepted and their
  // extra bytes ignored.
  static constexpr std::size_t minimum[] = {0, 45, 43, 45, 54, 45, 45, 42, 49, 47, 45, 41};
  if (kind < 1 || kind > 11 || m.size() < minimum[kind]) return std::nullopt;
  PhoneEvent event;
  switch (kind) {
    case 1: event.event = phone_event::RelativeMove{i16_at(m, 41), i16_at(m, 43)}; break;
    case 2: event.event = phone_event::PointerButton{m[41], m[42] != 0}; break;
    case 3: event.event = phone_event::Wheel{i16_at(m, 41), i16_at(m, 43)}; break;
    case 4:
      event.event = phone_event::PadState{core::get_le16(&m[42]), m[44],         m[45],        i16_at(m, 46),
                                          i16_at(m, 48),          i16_at(m, 50), i16_at(m, 52)};
      break;
    case 5: event.event = phone_event::Key{core::get_le16(&m[41]), m[43] != 0}; break;
    case 6: event.event = phone_event::AbsolutePointer{core::get_le16(&m[41]), core::get_le16(&m[43])}; break;
    case 7: event.event = phone_event::Flag{m[41] != 0}; break;
    case 8:
      event.event = phone_event::QualityRequest{core::get_le32(&m[41]), core::get_le16(&m[45]), m[47], m[48]};
      break;
    case 9: event.event = phone_event::EncoderRequest{m[41], m[42], m[43], core::get_le16(&m[44]), m[46]}; break;
    case 10: {
      // The minimum of 45 covers only the length field, so the text needs its own check: n = 5
      // requires 50 bytes.
      std::size_t n = core::get_le16(&m[43]);
      if (n > max_clipboard_text || m.size() < 45 + n) return std::nullopt;
      auto text = as_text(m.subspan(45, n));
      if (!core::is_valid_utf8(text)) return std::nullopt;
      event.event = phone_event::ClipboardText{(m[41] & 1) != 0, std::string(text)};
      break;
    }
    // Only kind 11 gets here, as the range check has already refused everything outside 1 to 11.
    default: event.event = phone_event::ClipboardRequest{}; break;
  }
  event.stamp = core::get_le32(&m[35]);
  event.seq = core::get_le16(&m[39]);
  return event;
}

std::optional<PhoneAction> decode_phone_action(ByteView m) {
  if (m.size() < 39 || m[0] != phone_action_type) return std::nullopt;
  std::size_t n = core::get_le16(&m[37]);
  // The text starts at 39, after the action id at 33 and the length at 37. A length of 0 is valid
  // and gives an empty text.
  if (n > max_action_text || m.size() < 39 + n) return std::nullopt;
  auto text = as_text(m.subspan(39, n));
  if (!core::is_valid_utf8(text)) return std::nullopt;
  return PhoneAction{std::string(text), core::get_le32(&m[33])};
}

}  // namespace larkspool::client_vh
