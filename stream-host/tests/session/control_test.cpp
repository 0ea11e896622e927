// Control messages: client input to InputEvent records, requests into StreamShared, and the
// host's own messages.
#include "stream-host/session/control/control.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/big_endian.h"

namespace larkspool::stream_host {
namespace {

using Clock = std::chrono::steady_clock;

// Little-endian appender, low byte first: 0x0206 goes out as 06 02. The message header and the
// event type travel this way, while the inner length and the mouse coordinates travel high byte
// first, so a field built with the wrong helper keeps its size and silently changes its value.
void le16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// Shifts by 0, 8, 16 and 24, so 0x55000002 goes out as 02 00 00 55.
void le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// The cast keeps the two's complement bits, so -5 goes out as FF FB.
void be16(Bytes& out, std::int16_t v) { core::append_be16(out, static_cast<std::uint16_t>(v)); }
// Sends the float's bit pattern, not a converted number: 0.5f is 0x3F000000 and goes out as 00 00
// 00 3F.
void lef(Bytes& out, float v) { le32(out, std::bit_cast<std::uint32_t>(v)); }

// The length field counts the payload without the four header bytes. It is cut to 16 bits, so a
// payload must stay below 65536 bytes for the header to be true.
Bytes message(std::uint16_t type, const Bytes& payload) {
  Bytes out;
  le16(out, type);
  le16(out, static_cast<std::uint16_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Wraps an event in a control message of type 0x0206. The inner length is big-endian and covers
// the event type plus the fields, but not itself: a button has one field byte, so the inner length
// is 5, the payload 9 bytes and the whole message 13.
Bytes input(std::uint32_t event_type, const Bytes& fields) {
  Bytes payload;
  auto inner = static_cast<std::uint32_t>(4 + fields.size());
  for (int s = 24; s >= 0; s -= 8) payload.push_back(static_cast<std::uint8_t>(inner >> s));
  le32(payload, event_type);
  payload.insert(payload.end(), fields.begin(), fields.end());
  return message(0x0206, payload);
}

Bytes button(std::uint8_t number, bool down) { return input(down ? 8 : 9, Bytes{number}); }

// The position comes first, then a zero word, then the reference width and height that the
// position is measured against.
Bytes absolute(std::int16_t x, std::int16_t y, std::int16_t w, std::int16_t h) {
  Bytes f;
  be16(f, x);
  be16(f, y);
  be16(f, 0);
  be16(f, w);
  be16(f, h);
  return input(5, f);
}

// Builds 28 bytes: two single bytes, the rotation, the pointer id and five floats. The fixed
// rotation 90 and id 42 are values the Touch test reads back from the event.
Bytes touch(std::uint8_t event_type, float x, float y, float pressure, float major = 0, float minor = 0) {
  Bytes f{event_type, 0};
  le16(f, 90);  // rotation
  le32(f, 42);  // pointer id
  lef(f, x);
  lef(f, y);
  lef(f, pressure);
  lef(f, major);
  lef(f, minor);
  return input(0x55000002, f);
}

// The fields up to the tilt take 19 bytes, and the resize fills the rest with zeros up to 28. The
// buttons 0x03, the 180 and the tilt 45 are fixed so that the Pen test can find them again.
Bytes pen(std::uint8_t event_type, std::uint8_t tool, float x, float y, float pressure) {
  Bytes f{event_type, tool, 0x03, 0};
  lef(f, x);
  lef(f, y);
  lef(f, pressure);
  le16(f, 180);
  f.push_back(45);  // tilt
  f.resize(28, 0);
  return input(0x55000003, f);
}

// x: 100 + fraction * 1920 over the first 1920 columns; y likewise over 1080 rows.
stream_contract::PointerGeometry geometry() {
  // A visible area of 1 × 1 makes touch and pen positions plain fractions of the output. The
  // origin of 100 on x alone shows whether the offset is added, and on the right axis.
  stream_contract::PointerGeometry g;
  g.visible_width = 1;
  g.visible_height = 1;
  g.scale_x = 1;
  g.scale_y = 1;
  g.output_width = 1920;
  g.output_height = 1080;
  g.origin_x = 100;
  g.origin_y = 0;
  return g;
}

// Runs both halves of the input path, parsing and then event making. A message the parser refuses
// and one that makes no event both come back as an empty list, so a test about refusal has to call
// parse_client_input itself.
std::vector<stream_contract::InputEvent> events_of(const Bytes& m, stream_contract::InputAllow allow = {},
                                                   std::optional<stream_contract::PointerGeometry> g = geometry()) {
  auto parsed = parse_client_input(m);
  if (!parsed) return {};
  return input_events_for(*parsed, allow, g);
}

TEST(ClientInput, KeyUsesTheLowByteOfTheKeyCode) {
  // After one leading byte the key code is 0x8041, low byte first. Only 0x41 may reach the event;
  // the 0x80 has to be dropped.
  Bytes fields{0x00, 0x41, 0x80, 0x00, 0, 0, 0, 0};
  auto down = events_of(input(3, fields));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0], stream_contract::key_event(0x41, true));
  EXPECT_EQ(down[0].kind(), stream_contract::InputEvent::Key);
  EXPECT_EQ(down[0].u8(1), 1);
  EXPECT_EQ(down[0].u16(2), 0x41);
  EXPECT_EQ(events_of(input(4, fields)).at(0), stream_contract::key_event(0x41, false));
}

TEST(ClientInput, RelativeMoveIsSignExtended) {
  Bytes f;
  // FF FB on the wire has to widen to -5 in the 32-bit field; without sign extension it would
  // arrive as 65531.
  be16(f, -5);
  be16(f, 300);
  f.insert(f.end(), 4, 0);
  // No geometry is passed, because a relative move does not depend on where the picture lies.
  auto events = events_of(input(7, f), {}, std::nullopt);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind(), stream_contract::InputEvent::RelativeMove);
  EXPECT_EQ(events[0].i32(4), -5);
  EXPECT_EQ(events[0].i32(8), 300);
}

TEST(ClientInput, ButtonNumbers) {
  // Wire numbers start at 1 and event indexes at 0, so 5 becomes 4. 0 and 6 lie just outside the
  // range and must make no event at all.
  const std::pair<std::uint8_t, std::optional<std::uint8_t>> cases[] = {
      {0, std::nullopt}, {1, 0}, {3, 2}, {5, 4}, {6, std::nullopt}};
  for (const auto& [number, index] : cases) {
    SCOPED_TRACE(int(number));
    auto events = events_of(button(number, true));
    // Has to be an ASSERT: events[0] is read next and does not exist if the list is empty.
    ASSERT_EQ(events.size(), index ? 1u : 0u);
    if (index) {
      EXPECT_EQ(events[0], stream_contract::mouse_button_event(*index, true));
    }
  }
  EXPECT_EQ(events_of(button(2, false)).at(0).u8(2), 0);
}

TEST(ClientInput, AbsoluteMoveNeedsGeometryAndAReference) {
  EXPECT_TRUE(events_of(absolute(10, 10, 100, 100), {}, std::nullopt).empty());
  // A reference width of 0 gives nothing to scale by, so the move is dropped although a geometry
  // is present.
  EXPECT_TRUE(events_of(absolute(10, 10, 0, 100)).empty());
  // A 1280×720 picture: the client sends 1279 and 719 as the reference.
  auto right_edge = events_of(absolute(1279, 360, 1279, 719));
  ASSERT_EQ(right_edge.size(), 1u);
  EXPECT_EQ(right_edge[0].kind(), stream_contract::InputEvent::AbsolutePixels);
  // The picture is one wider than the reference, 1280, so x is 1279 × 1920 / 1280 = 1918.5, which
  // rounds up to 1919. Dividing by 1279 would give 1920, one column too far.
  EXPECT_EQ(right_edge[0].i32(4), 100 + 1919);  // the last column, not beyond
  EXPECT_EQ(right_edge[0].i32(8), 540);
}

TEST(ClientInput, ScrollWheels) {
  Bytes f;
  be16(f, -120);
  f.insert(f.end(), 4, 0);
  // The same amount is sent twice, and only the event type decides which argument of wheel_event
  // receives it; the other stays 0.
  EXPECT_EQ(events_of(input(10, f)).at(0), stream_contract::wheel_event(-120, 0));
  EXPECT_EQ(events_of(input(0x55000001, f)).at(0), stream_contract::wheel_event(0, -120));
}

TEST(ClientInput, TextBecomesOneCharacterEach) {
  // C3 A9 is the UTF-8 form of U+00E9, so three bytes make two events, each holding a code point
  // rather than a byte.
  auto events = events_of(input(23, Bytes{'a', 0xC3, 0xA9}));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].u32(4), 0x61u);
  EXPECT_EQ(events[1].u32(4), 0xE9u);
  // The byte FF cannot occur in UTF-8. It becomes one replacement character, U+FFFD, instead of
  // voiding the message.
  auto broken = events_of(input(23, Bytes{0xFF}));
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].u32(4), 0xFFFDu);
  EXPECT_TRUE(events_of(input(23, Bytes{})).empty());
}

TEST(ClientInput, Touch) {
  // Cancelling all touches names no place, so it works without a geometry. It becomes phase 6 with
  // the other fields at their defaults, whatever position and id the message holds.
  auto cancel_all = events_of(touch(7, 0.5f, 0.5f, 1.0f), {}, std::nullopt);
  ASSERT_EQ(cancel_all.size(), 1u);
  EXPECT_EQ(cancel_all[0], stream_contract::touch_event(stream_contract::TouchFields{.phase = 6}));
  EXPECT_TRUE(events_of(touch(8, 0.5f, 0.5f, 1.0f)).empty());
  // A touch with a position cannot be placed without a geometry, so it makes no event.
  EXPECT_TRUE(events_of(touch(1, 0.5f, 0.5f, 1.0f), {}, std::nullopt).empty());

  auto down = events_of(touch(1, 0.5f, 0.25f, 0.5f, 0.01f, 0.005f));
  ASSERT_EQ(down.size(), 1u);
  EXPECT_EQ(down[0].kind(), stream_contract::InputEvent::Touch);
  EXPECT_EQ(down[0].u8(1), 1);
  EXPECT_EQ(down[0].u32(4), 42u);
  EXPECT_EQ(down[0].i32(8), 100 + 960);
  EXPECT_EQ(down[0].i32(12), 270);
  // Pressure runs from 0 to 1024, so 0.5 becomes 512.
  EXPECT_EQ(down[0].u16(16), 512);
  EXPECT_EQ(down[0].u16(18), 90);
  EXPECT_EQ(down[0].u16(20), 19);  // 0.01 x 1920 = 19.2
  // The minor axis is scaled by the width like the major one; by the height it would be 5.4.
  // Getting 10 from 9.6 also shows rounding to nearest, as truncation would give 9.
  EXPECT_EQ(down[0].u16(22), 10);  // 0.005 x 1920 = 9.6
  // A hover has no contact, so the 0.9 sent with it is replaced by 0.
  auto hover = events_of(touch(0, 0.5f, 0.5f, 0.9f));
  EXPECT_EQ(hover.at(0).u16(16), 0);
  // Wire types and event phases are numbered differently: 5 becomes 7, 6 becomes 5, and the 7
  // above became 6.
  EXPECT_EQ(events_of(touch(5, 0.5f, 0.5f, 0.9f)).at(0).u8(1), 7);  // button only
  EXPECT_EQ(events_of(touch(6, 0.5f, 0.5f, 0.9f)).at(0).u8(1), 5);  // hover leave
}

TEST(ClientInput, Pen) {
  auto eraser = events_of(pen(3, 2, 0.0f, 1.0f, 0.25f));
  ASSERT_EQ(eraser.size(), 1u);
  EXPECT_EQ(eraser[0].kind(), stream_contract::InputEvent::Pen);
  EXPECT_EQ(eraser[0].u8(1), 0x03);  // buttons as received
  EXPECT_EQ(eraser[0].u8(2), 45);    // tilt as received
  EXPECT_EQ(eraser[0].u8(3), 3);
  // Tool 2 sets this byte to 1, and the tool 1 further down leaves it 0.
  EXPECT_EQ(eraser[0].u8(4), 1);
  EXPECT_EQ(eraser[0].u16(6), 256);
  EXPECT_EQ(eraser[0].u16(8), 180);
  EXPECT_EQ(eraser[0].i32(12), 100);
  // 1.0 × 1080 is row 1080, one past the end, so it is held at the last row, 1079.
  EXPECT_EQ(eraser[0].i32(16), 1079);
  EXPECT_EQ(events_of(pen(1, 1, 0.5f, 0.5f, 0.5f)).at(0).u8(4), 0);
  EXPECT_TRUE(events_of(pen(1, 1, 0.5f, 0.5f, 0.5f), {}, std::nullopt).empty());
  EXPECT_TRUE(events_of(pen(9, 1, 0.5f, 0.5f, 0.5f)).empty());
}

TEST(ClientInput, ScaledPressure) {
  // A tiny positive pressure is raised to 1: 0.0001 × 1024 is about 0.1 and would otherwise round
  // to no contact. Values above 1 stop at 1024. Infinity gives 0 rather than 1024, so non-finite
  // values have to be sorted out before the upper limit is applied.
  const std::pair<float, std::uint16_t> cases[] = {{0.5f, 512}, {0.0001f, 1},       {2.0f, 1024}, {-1.0f, 0},
                                                   {0.0f, 0},   {std::nanf(""), 0}, {INFINITY, 0}};
  for (const auto& [p, want] : cases) {
    SCOPED_TRACE(p);
    EXPECT_EQ(scaled_pressure(p), want);
  }
}

TEST(ClientInput, SwitchesRuleWhatIsProduced) {
  // The mouse switch also rules touch, even the cancel-all event, while text and keys follow the
  // keyboard switch.
  stream_contract::InputAllow no_mouse{.mouse = false, .keyboard = true, .gamepad = true};
  EXPECT_TRUE(events_of(button(1, true), no_mouse).empty());
  EXPECT_TRUE(events_of(touch(7, 0, 0, 0), no_mouse).empty());
  EXPECT_EQ(events_of(input(23, Bytes{'x'}), no_mouse).size(), 1u);
  EXPECT_EQ(events_of(input(3, Bytes{0, 0x41, 0, 0, 0, 0, 0, 0}), no_mouse).size(), 1u);
  stream_contract::InputAllow no_keys{.mouse = true, .keyboard = false, .gamepad = true};
  EXPECT_TRUE(events_of(input(23, Bytes{'x'}), no_keys).empty());
  Bytes gamepad(28, 0);
  EXPECT_TRUE(events_of(input(12, gamepad)).empty());
}

TEST(ClientInput, MalformedInputIsRefused) {
  auto wrong_inner = input(7, Bytes(8, 0));
  // Index 7 is the low byte of the inner length, after the four header bytes. The true value is 4
  // + 8 = 12; with 9 it contradicts the outer length, which is still right.
  wrong_inner[7] = 9;
  EXPECT_FALSE(parse_client_input(wrong_inner).has_value());
  EXPECT_FALSE(parse_client_input(input(7, Bytes(3, 0))).has_value());  // shorter than a relative move
  EXPECT_TRUE(parse_client_input(input(99, Bytes{})).has_value());      // unknown: read, nothing made
}

// One control session without a network. Calling the object feeds it one message at the time in
// now, which moves only when a test moves it, and with_stream = false passes a null stream. Both
// channel ends live here, so a test can read back what dispatching sent.
struct Dispatch {
  ControlState state;
  stream_contract::StreamShared stream{10000, 60};
  std::pair<stream_contract::InputEventSender, stream_contract::InputEventReceiver> channel =
      core::mpsc_channel<stream_contract::InputEvent>();
  Clock::time_point now = Clock::now();
  void operator()(const Bytes& m, bool with_stream = true) {
    dispatch_control_message(state, with_stream ? &stream : nullptr, m, &channel.first, now);
  }
};

// Each frame number takes 64 bits, low word first, so the zeros are the high words.
Bytes invalidation(std::uint32_t first, std::uint32_t last) {
  Bytes p;
  le32(p, first);
  le32(p, 0);
  le32(p, last);
  le32(p, 0);
  return message(0x0301, p);
}

TEST(ControlDispatch, InvalidationsWidenThePendingRange) {
  Dispatch d;
  d(invalidation(10, 12));
  d(invalidation(5, 7));
  // The pending range spans both requests, so it also takes in 8 and 9, which neither of them
  // named. The leading 1 does not rise when the second request widens a range still pending.
  EXPECT_EQ(d.stream.requests.invalidation.get(), (stream_contract::Invalidation{1, 5, 12}));
  EXPECT_EQ(d.state.invalidation_requests, 2u);
  d(invalidation(1, 2), false);  // counted even without a stream
  EXPECT_EQ(d.state.invalidation_requests, 3u);
}

// A reversed range and a frame number past 32 bits name no frame sent: they widen nothing.
TEST(ControlDispatch, InvalidationsNamingNoFrameSentAreDropped) {
  Dispatch d;
  d(invalidation(10, 12));
  d(invalidation(30, 3));
  Bytes high;
  // The last frame here is 40 plus 2 to the power of 32. If only the low words were read this
  // would look like 2 to 40 and widen the range.
  for (std::uint32_t word : {2u, 0u, 40u, 1u}) le32(high, word);
  d(message(0x0301, high));
  EXPECT_EQ(d.stream.requests.invalidation.get(), (stream_contract::Invalidation{1, 10, 12}));
}

TEST(ControlDispatch, KeyFrameRequestsKeepTheFirstTime) {
  Dispatch d;
  // Cleared first, so that the 1 checked below can only come from the requests.
  d.stream.requests.key_frame_wanted = 0;
  auto first = d.now;
  d(message(0x0302, {}));
  d.now += std::chrono::seconds(1);
  d(message(0x0302, {}));
  EXPECT_EQ(d.stream.requests.key_frame_wanted.load(), 1);
  // The second request comes a second later and must not move the time, or repeated asking would
  // make the wait look shorter than it is.
  EXPECT_EQ(d.stream.requests.key_frame_asked_at.get(), first);
}

TEST(ControlDispatch, InputReachesTheChannel) {
  Dispatch d;
  d(button(1, true));
  auto event = d.channel.second.try_recv();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(*event, stream_contract::mouse_button_event(0, true));
}

TEST(ControlDispatch, OnlyMessagesPastTheirChecksCountAsHeard) {
  // Being heard means passing the size checks, not being understood: the unknown types 0x7777 and
  // 1234 count, while a known type with too little data does not.
  const std::pair<Bytes, bool> cases[] = {
      {Bytes{0x02, 0x03}, false},                    // no header
      {message(0x0301, Bytes(8, 0)), false},         // too short for an invalidation
      {Bytes{0x02, 0x03, 0x04, 0x00, 0x00}, false},  // length beyond the packet
      {message(0x0350, Bytes(2, 0)), false},
      {message(0x5502, Bytes(16, 0)), true},
      {message(0x0200, {}), true},
      {message(0x7777, {}), true},     // unknown type
      {input(7, Bytes(3, 0)), false},  // event shorter than its type
      {input(1234, Bytes{}), true},    // unknown event type
  };
  for (const auto& [m, heard] : cases) {
    // A fresh object for each case, since one accepted message would leave message_heard set for
    // the cases after it.
    Dispatch d;
    d(m);
    EXPECT_EQ(d.state.message_heard, heard);
  }
}

TEST(ControlMessages, TerminationCodes) {
  // The header is little-endian but the code after it is big-endian: 80 0E 94 03 is 0x800E9403.
  EXPECT_EQ(termination_message(stream_contract::EndReason::PipelineFailed),
            (Bytes{0x09, 0x01, 0x04, 0x00, 0x80, 0x0E, 0x94, 0x03}));
  for (auto reason : {stream_contract::EndReason::Cancelled, stream_contract::EndReason::Replaced,
                      stream_contract::EndReason::AppExited, stream_contract::EndReason::ClientTimedOut}) {
    EXPECT_EQ(termination_message(reason), (Bytes{0x09, 0x01, 0x04, 0x00, 0x80, 0x03, 0x00, 0x23}));
  }
}

TEST(ControlMessages, HdrMode) {
  stream_contract::HdrMetadata off;
  off.values[0] = 7;  // not sent while HDR is off
  auto plain = hdr_mode_message(off);
  // Four header bytes, one flag byte and thirteen 16-bit values: 4 + 1 + 26 = 31. The size is the
  // same whether HDR is on or off.
  ASSERT_EQ(plain.size(), 31u);
  EXPECT_EQ(Bytes(plain.begin(), plain.begin() + 4), (Bytes{0x0E, 0x01, 27, 0}));
  EXPECT_TRUE(std::all_of(plain.begin() + 4, plain.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(hdr_notice_text(off), "HDR: avisado al aparato por el control (0x010e, apagado): la sesión va en SDR");
  stream_contract::HdrMetadata on;
  on.flag = 0x0101;
  for (std::size_t i = 0; i < 13; ++i) on.values[i] = static_cast<std::uint16_t>(i + 1);
  on.values[8] = 203;
  auto lit = hdr_mode_message(on);
  EXPECT_EQ(lit[4], 0x01);
  EXPECT_EQ(lit[5], 1);
  // Value 8 starts at 5 + 8 × 2 = 21. It is also the figure that the notice text gives in nits.
  EXPECT_EQ(lit[5 + 16], 203);
  EXPECT_EQ(hdr_notice_text(on),
            "HDR: avisado al aparato por el control (0x010e, encendido) con la pantalla de referencia de 203 nits");
}

TEST(ControlMessages, TelemetryOfAQuietAndABusySecond) {
  // Offsets count from the start of the payload; the 4 skips the message header.
  auto read16 = [](const Bytes& m, std::size_t at) { return m[4 + at] | (m[4 + at + 1] << 8); };
  stream_contract::SecondFigures quiet;
  auto report = telemetry_message(quiet, 0, 0, 1, 0);
  ASSERT_EQ(report.size(), 52u);
  EXPECT_EQ(read16(report, 0), 1000);
  EXPECT_EQ(read16(report, 2), 0);
  // With no gaps counted the mean must come out as 0, without dividing by the zero count.
  EXPECT_EQ(read16(report, 4), 0);
  EXPECT_EQ(report[4 + 40], 5);
  EXPECT_EQ(report[4 + 41], 0xFF);

  stream_contract::SecondFigures busy;
  busy.gap_min_us = 15000;
  busy.gap_sum_us = 60 * 16667;
  busy.gap_count = 60;
  busy.gap_max_us = 10'000'000;  // capped
  busy.frames_sent = 7000;       // x10 capped
  busy.payload_bytes = 2'000'000;
  busy.sent_bytes = 2'100'000;
  auto full = telemetry_message(busy, 70000, 3, 99, 123450);
  EXPECT_EQ(read16(full, 2), 150);
  // Gaps are sent in tenths of a millisecond and cut, not rounded: 16667 / 100 = 166.67 becomes
  // 166.
  EXPECT_EQ(read16(full, 4), 166);
  EXPECT_EQ(read16(full, 6), 65535);
  EXPECT_EQ(read16(full, 14), 65535);
  EXPECT_EQ(read16(full, 36), 12345);
  // Taken from the payload bytes: 2,000,000 × 8 / 10,000 = 1600. The sent bytes would give 1680.
  EXPECT_EQ(read16(full, 38), 1600);
  EXPECT_EQ(full[4 + 40], 60);
  EXPECT_EQ(read16(full, 42), 65535);
  EXPECT_EQ(read16(full, 44), 3);
}

TEST(ClampUnitPair, InsideTheOutputRectangle) {
  stream_contract::PointerGeometry m;
  m.visible_width = 1920;
  m.visible_height = 1080;
  m.output_width = 1920;
  m.output_height = 1080;
  m.origin_x = 100;
  m.origin_y = 50;
  EXPECT_EQ(clamp_unit_pair(m, 960, 540), (std::pair<std::int32_t, std::int32_t>{1060, 590}));
  EXPECT_EQ(clamp_unit_pair(m, -10, -10), (std::pair<std::int32_t, std::int32_t>{100, 50}));
  EXPECT_EQ(clamp_unit_pair(m, 5000, 5000), (std::pair<std::int32_t, std::int32_t>{100 + 1919, 50 + 1079}));
  // A visible width of 0 would divide by zero; x falls back to the origin instead.
  m.visible_width = 0;
  EXPECT_EQ(clamp_unit_pair(m, 960, 540).first, 100);
}

// The geometry of a picture of canvas_w × canvas_h in which the desktop shows at shown_w ×
// shown_h from (bar_x, bar_y), over an output of out_w × out_h at (origin_x, origin_y).
stream_contract::PointerGeometry picture(std::uint32_t canvas_w, std::uint32_t canvas_h, float bar_x, float bar_y,
                                         float shown_w, float shown_h, std::uint32_t out_w, std::uint32_t out_h,
                                         std::int32_t origin_x = 0, std::int32_t origin_y = 0) {
  // Filled by position, so the order must match the declaration of PointerGeometry; two neighbours
  // of the same type would swap without an error.
  return stream_contract::PointerGeometry{bar_x,    bar_y, shown_w, shown_h,  canvas_w,
                                          canvas_h, out_w, out_h,   origin_x, origin_y};
}

struct PointerCase {
  const char* what;
  stream_contract::PointerGeometry geometry;
  ClientInput::AbsoluteMouse move;  // x, y, and the reference as sent: the last coordinate
  std::pair<std::int32_t, std::int32_t> want;
};

TEST(AbsolutePointerPixel, ExactToThePixel) {
  const auto hd_on_fhd = picture(1280, 720, 0, 0, 1280, 720, 1920, 1080);
  const auto fhd_on_uhd = picture(1920, 1080, 0, 0, 1920, 1080, 3840, 2160);
  const auto fhd_on_hd = picture(1920, 1080, 0, 0, 1920, 1080, 1280, 720);
  const auto hd_on_wxga = picture(1280, 720, 0, 0, 1280, 720, 1366, 768);
  // A 1280×800 picture of a 16:9 desktop: bars of 40 rows above and below.
  const auto letterbox = picture(1280, 800, 0, 40, 1280, 720, 1920, 1080);
  const auto second_output = picture(1280, 720, 0, 0, 1280, 720, 1920, 1080, 1920, 0);
  // Each result is (position - bar) × output / shown size, rounded, held inside the output and
  // moved by its origin. In the letterbox, row 400 gives (400 - 40) × 1080 / 720 = 540, and row 10
  // lies above the desktop and is held at 0. At two thirds, 1919 gives 1279.33 and so 1279.
  const PointerCase cases[] = {
      {"the centre of 1280×720 on 1920×1080", hd_on_fhd, {640, 360, 1279, 719}, {960, 540}},
      // 100.5 and 1000.5 exactly: both halves go the same way.
      {"half pixels on both axes", hd_on_fhd, {67, 667, 1279, 719}, {101, 1001}},
      {"the first pixel", hd_on_fhd, {0, 0, 1279, 719}, {0, 0}},
      {"the last pixel", hd_on_fhd, {1279, 719, 1279, 719}, {1919, 1079}},
      {"left of and above the picture", hd_on_fhd, {-5, -300, 1279, 719}, {0, 0}},
      {"beyond the picture", hd_on_fhd, {2000, 32767, 1279, 719}, {1919, 1079}},
      {"one to one", picture(1280, 720, 0, 0, 1280, 720, 1280, 720), {641, 359, 1279, 719}, {641, 359}},
      {"twice the size", fhd_on_uhd, {960, 540, 1919, 1079}, {1920, 1080}},
      {"twice the size, last pixel", fhd_on_uhd, {1919, 1079, 1919, 1079}, {3838, 2158}},
      {"two thirds", fhd_on_hd, {1919, 1079, 1919, 1079}, {1279, 719}},
      {"two thirds, a third of a pixel", fhd_on_hd, {1, 2, 1919, 1079}, {1, 1}},
      {"an uneven scale", hd_on_wxga, {640, 360, 1279, 719}, {683, 384}},
      {"the top of a letterboxed picture", letterbox, {0, 40, 1279, 799}, {0, 0}},
      {"the centre of a letterboxed picture", letterbox, {640, 400, 1279, 799}, {960, 540}},
      {"inside the bar above", letterbox, {640, 10, 1279, 799}, {960, 0}},
      {"inside the bar below", letterbox, {640, 790, 1279, 799}, {960, 1079}},
      {"an output right of another", second_output, {640, 360, 1279, 719}, {2880, 540}},
      {"a picture with no visible part",
       picture(1280, 720, 0, 0, 0, 0, 1920, 1080, 7, 9),
       {640, 360, 1279, 719},
       {7, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(absolute_pointer_pixel(c.geometry, c.move), c.want);
  }
}

}  // namespace
}  // namespace larkspool::stream_host
