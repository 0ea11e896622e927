// The server's records: offers and details out of their LZ4 blocks, phone events and actions out
// of their link messages, every malformed input giving no record.
#include "client-vh/link/server_records.h"

#include <gtest/gtest.h>

#include "testkit/phone/fake_phone_devices.h"

namespace larkspool::client_vh {
namespace {

// A full-size record with the fields the decoder reads. Numbers are stored low byte first, so 5E
// 04 is vid 0x045E. The texts have 64 bytes each, from 37 and from 101, and the zero fill ends
// them; the token is at 165 and the state at 169.
Bytes raw_offer() {
  Bytes raw(record_size::device_offer, 0);
  raw[33] = 0x5E, raw[34] = 0x04, raw[35] = 0xEA, raw[36] = 0x02;
  std::string maker = "Microsoft";
  std::copy(maker.begin(), maker.end(), raw.begin() + 37);
  std::string product = "Xbox Wireless Controller";
  std::copy(product.begin(), product.end(), raw.begin() + 101);
  raw[165] = 0x78, raw[166] = 0x56, raw[167] = 0x34, raw[168] = 0x12;
  return raw;
}

TEST(DecodeDeviceOffer, ReadsItsFields) {
  auto offer = decode_device_offer(testkit::lz4_block(raw_offer()));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->vid, 0x045E);
  EXPECT_EQ(offer->pid, 0x02EA);
  EXPECT_EQ(offer->manufacturer, "Microsoft");
  EXPECT_EQ(offer->product, "Xbox Wireless Controller");
  EXPECT_EQ(offer->token, 0x12345678u);
  EXPECT_FALSE(offer->in_use);
}

TEST(DecodeDeviceOffer, TextsAndStateEdges) {
  // change edits the raw record before it is compressed, and check looks at the decoded offer.
  struct Case {
    const char* name;
    std::function<void(Bytes&)> change;
    std::function<void(const DeviceOffer&)> check;
  };
  // How many U+FFFD appear depends on where a sequence breaks. C3 wants a continuation byte and
  // 'x' is none, so C3 alone is replaced and 'x' stays. E2 82 is a valid start cut short, hence
  // one mark for both bytes. After ED, A0 is not allowed, so ED, A0 and 80 are each replaced.
  const Case cases[] = {
      {"empty product", [](Bytes& r) { std::fill(r.begin() + 101, r.begin() + 165, 0); },
       [](const DeviceOffer& o) { EXPECT_EQ(o.product, ""); }},
      {"manufacturer without NUL keeps all 64 bytes", [](Bytes& r) { std::fill(r.begin() + 37, r.begin() + 101, 'M'); },
       [](const DeviceOffer& o) { EXPECT_EQ(o.manufacturer, std::string(64, 'M')); }},
      {"invalid UTF-8 becomes U+FFFD", [](Bytes& r) { r[37] = 0xC3, r[38] = 'x', r[39] = 0; },
       [](const DeviceOffer& o) { EXPECT_EQ(o.manufacturer, "\xEF\xBF\xBDx"); }},
      {"a sequence cut short is one U+FFFD", [](Bytes& r) { r[37] = 'a', r[38] = 0xE2, r[39] = 0x82, r[40] = 0; },
       [](const DeviceOffer& o) { EXPECT_EQ(o.manufacturer, "a\xEF\xBF\xBD"); }},
      {"a surrogate is three", [](Bytes& r) { r[37] = 0xED, r[38] = 0xA0, r[39] = 0x80, r[40] = 0; },
       [](const DeviceOffer& o) { EXPECT_EQ(o.manufacturer, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"); }},
      // A name reads as it shows: no override, isolate, zero-width character or control.
      {"a product name hides nothing",
       [](Bytes& r) {
         // The override would show these letters reversed. Decoding drops the direction marks and
         // the zero-width space, turns the tab into a plain space and keeps the letters in their
         // stored order.
         std::string name =
             "\u202e"
             "rellortnoC xobX\u202c\t\u200bPro\u2066";
         std::fill(r.begin() + 101, r.begin() + 165, 0);
         std::copy(name.begin(), name.end(), r.begin() + 101);
       },
       [](const DeviceOffer& o) { EXPECT_EQ(o.product, "rellortnoC xobX Pro"); }},
      {"state 3 is in use", [](Bytes& r) { r[169] = 3; }, [](const DeviceOffer& o) { EXPECT_TRUE(o.in_use); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh record for each case, so that no edit carries over to the next.
    Bytes raw = raw_offer();
    c.change(raw);
    auto offer = decode_device_offer(testkit::lz4_block(raw));
    ASSERT_TRUE(offer);
    c.check(*offer);
  }
  // Only state 3 counts as in use; its neighbours 2 and 4 do not.
  for (std::uint8_t state : {0, 1, 2, 4}) {
    Bytes raw = raw_offer();
    raw[169] = state;
    EXPECT_FALSE(decode_device_offer(testkit::lz4_block(raw))->in_use) << int(state);
  }
}

TEST(DecodeDeviceOffer, OnlyABlockOfExactlyTheDeclaredSize) {
  // One byte too few and one too many: the unpacked size must match exactly, not merely be large
  // enough.
  Bytes short_raw(record_size::device_offer - 1, 0);
  Bytes long_raw(record_size::device_offer + 1, 0);
  EXPECT_FALSE(decode_device_offer(testkit::lz4_block(short_raw)));
  EXPECT_FALSE(decode_device_offer(testkit::lz4_block(long_raw)));
  EXPECT_FALSE(decode_device_offer(Bytes{0xFF, 0x00, 0x01}));
  EXPECT_FALSE(decode_device_offer(Bytes{}));
  // A details record handed to the offer decoder is no offer.
  EXPECT_FALSE(decode_device_offer(testkit::server_details_record("x")));
}

TEST(DecodeServerDetails, NameUpToItsNulOrAll128BytesAsItShows) {
  auto details = decode_server_details(testkit::server_details_record("Pixel de Ana"));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->server_name, "Pixel de Ana");
  // Once the invisible characters are gone a space is left at the end, and it is trimmed as well.
  details = decode_server_details(testkit::server_details_record("Pi\u200bxel de Ana\u2066 \u202e"));
  ASSERT_TRUE(details);
  EXPECT_EQ(details->server_name, "Pixel de Ana");
  Bytes raw(record_size::server_details, 0);
  // The name fills bytes 34 to 161 with no NUL. Reading one byte too far would bring in the 'z' at
  // 162.
  std::fill(raw.begin() + 34, raw.begin() + 162, 'n');
  raw[162] = 'z';  // the next field
  EXPECT_EQ(decode_server_details(testkit::lz4_block(raw))->server_name, std::string(128, 'n'));
  EXPECT_FALSE(decode_server_details(testkit::lz4_block(Bytes(record_size::server_details - 1, 0))));
}

// Zeros except for the type at byte 0 and the kind at byte 33. The size check lets a test ask for
// a message too short to hold a kind.
Bytes event(std::uint8_t kind, std::size_t size) {
  Bytes m(size, 0);
  m[0] = phone_event_type;
  if (size > 33) m[33] = kind;
  return m;
}

TEST(DecodePhoneEvent, LengthsAndKinds) {
  struct Case {
    const char* name;
    Bytes message;
    bool decodes;
  };
  // A copy of the kind 11 message that decodes, with only the type changed, so the type alone
  // explains the refusal.
  Bytes wrong_type = event(11, 41);
  wrong_type[0] = 0x51;
  // 41 bytes is the least for any event, and some kinds need more: 42 for kind 7, 54 for kind 4.
  // Kinds 0 and 12 get 60 bytes, so it is not their length that refuses them.
  const Case cases[] = {
      {"kind 11 at 41 bytes", event(11, 41), true},
      {"kind 7 at 41 bytes", event(7, 41), false},
      {"kind 7 at 42 bytes", event(7, 42), true},
      {"kind 4 at 53 bytes", event(4, 53), false},
      {"kind 4 at 54 bytes", event(4, 54), true},
      {"kind 0", event(0, 60), false},
      {"kind 12", event(12, 60), false},
      {"type 0x51", wrong_type, false},
      {"40 bytes", event(11, 40), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_phone_event(c.message).has_value(), c.decodes);
  }
}

TEST(DecodePhoneEvent, FieldsOfAPadStateAndTheCommonPart) {
  Bytes m = event(4, 54);
  m[35] = 0x01, m[36] = 0x02, m[37] = 0x03, m[38] = 0x04;  // stamp
  m[39] = 0xFF, m[40] = 0xFF;                              // seq
  m[41] = 0x99;                                            // not read
  // Low byte first again: 34 12 is 0x1234. The axes are signed 16-bit values, so 00 80 reads as
  // -32768 and FF 7F as 32767, the two ends of the range.
  m[42] = 0x34, m[43] = 0x12, m[44] = 200, m[45] = 100;
  m[46] = 0x00, m[47] = 0x80;  // left x -32768
  m[52] = 0xFF, m[53] = 0x7F;  // right y 32767
  auto decoded = decode_phone_event(m);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->stamp, 0x04030201u);
  EXPECT_EQ(decoded->seq, 0xFFFF);
  auto* pad = std::get_if<phone_event::PadState>(&decoded->event);
  ASSERT_NE(pad, nullptr);
  EXPECT_EQ(pad->buttons, 0x1234);
  EXPECT_EQ(pad->left_trigger, 200);
  EXPECT_EQ(pad->right_trigger, 100);
  EXPECT_EQ(pad->left_x, -32768);
  EXPECT_EQ(pad->right_y, 32767);
}

// n is the length that the message declares and size is its real length. They are separate so that
// a test can make them disagree. 64000 is 0xFA00, stored as 00 FA.
Bytes clipboard(std::size_t n, std::size_t size, char fill = 'a') {
  Bytes m = event(10, size);
  m[43] = static_cast<std::uint8_t>(n), m[44] = static_cast<std::uint8_t>(n >> 8);
  for (std::size_t i = 45; i < size; ++i) m[i] = static_cast<std::uint8_t>(fill);
  return m;
}

TEST(DecodePhoneEvent, ClipboardTextBounds) {
  EXPECT_TRUE(decode_phone_event(clipboard(64000, 45 + 64000)));
  // 64001 still fits in the 16-bit length and the bytes are all there, so it is the limit on the
  // text that refuses it.
  EXPECT_FALSE(decode_phone_event(clipboard(64001, 45 + 64001)));
  // 54 bytes leave 9 for the text, one fewer than the 10 declared.
  EXPECT_FALSE(decode_phone_event(clipboard(10, 54)));
  // Unlike the device names, broken UTF-8 is not repaired here: the whole event is refused.
  Bytes invalid = clipboard(2, 47);
  invalid[45] = 0xC3, invalid[46] = 'x';
  EXPECT_FALSE(decode_phone_event(invalid));
  Bytes cut = clipboard(3, 48);
  cut[41] = 0x03;
  auto decoded = decode_phone_event(cut);
  ASSERT_TRUE(decoded);
  auto* text = std::get_if<phone_event::ClipboardText>(&decoded->event);
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->already_cut);
  EXPECT_EQ(text->text, "aaa");
}

// The fill with 'k' supplies the text from byte 39 on. Bytes 1 to 38 are then zeroed, and this
// must happen before the value at 33 and the length at 37 are written, or it would wipe them.
Bytes action(std::size_t n, std::size_t size) {
  Bytes m(size, 'k');
  m[0] = phone_action_type;
  std::fill(m.begin() + 1, m.begin() + 39, 0);
  m[33] = 7;
  m[37] = static_cast<std::uint8_t>(n), m[38] = static_cast<std::uint8_t>(n >> 8);
  return m;
}

TEST(DecodePhoneAction, TextBounds) {
  // 39 + 512 = 551, the longest action accepted. Further down, 58 bytes hold only 19 of the 20
  // declared.
  auto decoded = decode_phone_action(action(512, 551));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->value, 7u);
  EXPECT_EQ(decoded->text, std::string(512, 'k'));
  EXPECT_FALSE(decode_phone_action(action(513, 552)));
  EXPECT_FALSE(decode_phone_action(action(20, 58)));
  Bytes invalid = action(1, 40);
  // FF never occurs in valid UTF-8, so this action is refused even though its lengths agree.
  invalid[39] = 0xFF;
  EXPECT_FALSE(decode_phone_action(invalid));
}

}  // namespace
}  // namespace larkspool::client_vh
