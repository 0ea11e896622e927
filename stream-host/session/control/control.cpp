// Control messages and client input.
#include "stream-host/session/control/control.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/big_endian.h"
#include "core/little_endian.h"
#include "core/text/utf8.h"

namespace larkspool::stream_host {

namespace {

// The subscript has no bounds check: the caller must know that `at` and `at` + 1 lie inside the
// span. parse_client_input knows it from required_event_length.
std::int16_t be_i16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int16_t>(core::get_be16(&b[at]));
}
// Takes the four bytes as they are, so NaN and infinities from the client come through;
// clamp_axis, scaled_pressure and scaled_area each deal with them.
float le_f32(std::span<const std::uint8_t> b, std::size_t at) { return std::bit_cast<float>(core::get_le32(&b[at])); }

// `length` counts the bytes after these four, and nothing checks it later: the caller must append
// exactly that many.
Bytes message_head(std::uint16_t type, std::uint16_t length) {
  Bytes out;
  out.reserve(4 + length);
  core::append_le16(out, type);
  core::append_le16(out, length);
  return out;
}

// Event types of 0x0206 and the message length each needs.
constexpr std::uint32_t event_key_down = 3;
constexpr std::uint32_t event_key_up = 4;
constexpr std::uint32_t event_absolute_mouse = 5;
constexpr std::uint32_t event_relative_mouse = 7;
constexpr std::uint32_t event_button_down = 8;
constexpr std::uint32_t event_button_up = 9;
constexpr std::uint32_t event_scroll = 10;
constexpr std::uint32_t event_gamepad = 12;
constexpr std::uint32_t event_text = 23;
constexpr std::uint32_t event_horizontal_scroll = 0x55000001;
constexpr std::uint32_t event_touch = 0x55000002;
constexpr std::uint32_t event_pen = 0x55000003;
constexpr std::uint32_t event_controller_arrival = 0x55000004;

// Lengths leave out the four bytes of type and length but include the inner size word and the
// event type, 8 bytes together. An absolute move is read up to byte 21, so it needs 22 - 4 = 18.
// Any read added to parse_client_input must stay within its entry here. An absent result means an
// unknown type, which is not an error.
std::optional<std::uint16_t> required_event_length(std::uint32_t event_type) {
  switch (event_type) {
    case event_key_down:
    case event_key_up:
    case event_relative_mouse: return 12;
    case event_absolute_mouse: return 18;
    case event_button_down:
    case event_button_up: return 9;
    case event_scroll:
    case event_horizontal_scroll: return 10;
    case event_gamepad: return 32;
    case event_text: return 8;
    case event_touch:
    case event_pen: return 36;
    case event_controller_arrival: return 16;
    default: return std::nullopt;
  }
}

// Client touch and pen event types to the injector's phases; above 7 there is none.
std::optional<std::uint8_t> pointer_phase(std::uint8_t event_type) {
  // Indexed by the client's type: 0 to 4 stay as they are, 5 becomes 7, 6 becomes 5 and 7 becomes
  // 6. The bound has to be tested before the lookup.
  constexpr std::uint8_t phases[] = {0, 1, 2, 3, 4, 7, 5, 6};
  if (event_type > 7) return std::nullopt;
  return phases[event_type];
}

std::int64_t round_half_away(double value) { return static_cast<std::int64_t>(std::round(value)); }

// A geometry whose positive extent has no pixel to land on serves as none.
bool usable(const stream_contract::PointerGeometry& g) {
  // An axis whose visible extent is zero or negative passes, because the axis functions then
  // answer with the origin alone and never use the output size.
  return !((g.visible_width > 0 && g.output_width == 0) || (g.visible_height > 0 && g.output_height == 0));
}

// Scales the coordinate, takes off the offset, and stretches the visible part over the output.
// With scale 1,920, offset 240, visible 1,440 and output 1,920, a coordinate of 0.5 gives (960 -
// 240) / 1,440 × 1,920 = 960, while 1.0 gives 2,240 and is held at 1,919.
std::int32_t clamp_axis(float coordinate, float offset, float visible, std::uint32_t scale, std::uint32_t output,
                        std::int32_t origin) {
  std::int32_t value = 0;
  if (visible > 0.0f) {
    float limit = static_cast<float>(output) - 1.0f;
    float v = (coordinate * static_cast<float>(scale) - offset) / visible * static_cast<float>(output);
    // Tested before the clamp, which would hand a NaN through to an integer conversion that is
    // undefined for it. Infinities need no test: the clamp puts them at an edge.
    if (std::isnan(v)) {
      value = 0;
    } else {
      // With an output of 0 the limit is -1, and std::clamp is undefined when its upper bound is
      // below its lower one; hence the max.
      v = std::clamp(v, 0.0f, std::max(limit, 0.0f));
      float rounded = std::round(v);
      // The largest i32 becomes 2,147,483,648 as a float, one too many to convert back, so
      // equality has to take this branch too.
      if (rounded >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
        value = std::numeric_limits<std::int32_t>::max();
      } else {
        value = static_cast<std::int32_t>(rounded);
      }
    }
  }
  // i32 addition that saturates rather than wrapping.
  std::int64_t sum = static_cast<std::int64_t>(value) + origin;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(sum, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// i32 addition that saturates rather than wrapping.
std::int32_t plus_origin(std::int64_t value, std::int32_t origin) {
  // The sum is made in 64 bits, so it cannot wrap before the clamp sees it, given the pixel-sized
  // values pointer_axis passes.
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value + origin, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// One axis of an absolute move. The products come first and the one division last, in double, so
// a position that lands exactly on a half pixel stays exact and rounds up on both axes alike.
std::int32_t pointer_axis(std::int16_t position, std::int16_t reference, float offset, float visible,
                          std::uint32_t scale, std::uint32_t output, std::int32_t origin) {
  // Written as a negated comparison so that a NaN extent also ends here. Past this line output is
  // at least 1, which keeps output - 1 below from wrapping.
  if (!(visible > 0.0f) || output == 0) return plus_origin(0, origin);
  // The client's reference is the last coordinate of its picture: 1279 for 1280 columns.
  double units = static_cast<double>(reference) + 1.0;
  // With no offset and scale, visible and output all 1,920, a reference of 1279 gives 1,280 units:
  // position 640 lands on 960, and position 1 on 1.5, which the next step takes to 2.
  double v = (static_cast<double>(position) * scale - static_cast<double>(offset) * units) * output /
             (units * static_cast<double>(visible));
  std::int64_t pixel = 0;
  // Floor of v + 0.5 takes a half upward, and clamping first keeps the result on the last pixel at
  // most. A quotient that is not finite, as when the reference is -1 and units is 0, leaves pixel
  // 0.
  if (std::isfinite(v)) pixel = static_cast<std::int64_t>(std::floor(std::clamp(v, 0.0, double(output) - 1.0) + 0.5));
  return plus_origin(std::min<std::int64_t>(pixel, output - 1), origin);
}

// Follows what the events passed on hold down and let go.
void note_held(ControlState& state, const std::vector<stream_contract::InputEvent>& events) {
  // Reads the finished records rather than the client's message, so a press that input_events_for
  // dropped is not counted as held.
  for (const auto& event : events) {
    if (event.kind() == stream_contract::InputEvent::Key) {
      // A set, so a key-down repeated while the key is held adds nothing and a single key-up
      // clears it.
      if (event.u8(1) != 0) {
        state.keys_held.insert(event.u16(2));
      } else {
        state.keys_held.erase(event.u16(2));
      }
    } else if (event.kind() == stream_contract::InputEvent::MouseButton && event.u8(1) < 5) {
      // Index 2 gives the bit 0x04. The test for an index below 5 keeps the bits to those
      // releases_switched_off looks at.
      auto bit = static_cast<std::uint8_t>(1u << event.u8(1));
      state.buttons_held = static_cast<std::uint8_t>(event.u8(2) != 0 ? state.buttons_held | bit
                                                                      : state.buttons_held & ~bit);
    }
  }
}

template <class T>
T capped(std::uint64_t value) {
  // Compared in 64 bits before narrowing: 70,000 becomes 65,535 in a 16-bit field, where a plain
  // cast would give 4,464.
  return static_cast<T>(std::min<std::uint64_t>(value, std::numeric_limits<T>::max()));
}

}  // namespace

// For touch and pen, whose positions arrive as floats. The axes are independent: a NaN in x puts x
// at its origin and leaves y as computed.
std::pair<std::int32_t, std::int32_t> clamp_unit_pair(const stream_contract::PointerGeometry& g, float x, float y) {
  return {clamp_axis(x, g.offset_x, g.visible_width, g.scale_x, g.output_width, g.origin_x),
          clamp_axis(y, g.offset_y, g.visible_height, g.scale_y, g.output_height, g.origin_y)};
}

std::pair<std::int32_t, std::int32_t> absolute_pointer_pixel(const stream_contract::PointerGeometry& g,
                                                             const ClientInput::AbsoluteMouse& move) {
  return {pointer_axis(move.x, move.width, g.offset_x, g.visible_width, g.scale_x, g.output_width, g.origin_x),
          pointer_axis(move.y, move.height, g.offset_y, g.visible_height, g.scale_y, g.output_height, g.origin_y)};
}

// Layout: type at 0 and length at 2, little-endian; inner size at 4, big-endian; event type at 8,
// little-endian; the event's own fields from 12, with integers big-endian in the mouse events and
// little-endian in touch and pen.
std::optional<ClientInput> parse_client_input(std::span<const std::uint8_t> message) {
  if (message.size() < 4) return std::nullopt;
  std::uint16_t length = core::get_le16(&message[2]);
  // Eight bytes cover the inner size and the event type, so both reads below stay inside the
  // message. Bytes beyond the stated length are accepted and ignored.
  if (length < 8 || message.size() < 4u + length) return std::nullopt;
  // The inner size counts what follows itself: a relative move of length 12 must carry 8 here.
  if (core::get_be32(&message[4]) != static_cast<std::uint32_t>(length) - 4) return std::nullopt;
  std::uint32_t event_type = core::get_le32(&message[8]);
  auto required = required_event_length(event_type);
  // An unknown type is a valid event that becomes no records, so dispatch_control_message still
  // counts the message as heard; an absent result would not be.
  if (!required) return ClientInput{ClientInput::Other{}};
  if (length < *required) return std::nullopt;
  // Cuts off anything after the stated length; the text event takes its bytes up to the end of
  // this span.
  auto m = message.first(4u + length);
  switch (event_type) {
    case event_key_down:
    case event_key_up: return ClientInput{ClientInput::Key{m[13], event_type == event_key_down}};
    case event_absolute_mouse:
      // The reference width and height start at 18; bytes 16 and 17 are skipped.
      return ClientInput{ClientInput::AbsoluteMouse{be_i16(m, 12), be_i16(m, 14), be_i16(m, 18), be_i16(m, 20)}};
    case event_relative_mouse: return ClientInput{ClientInput::RelativeMouse{be_i16(m, 12), be_i16(m, 14)}};
    case event_button_down:
    case event_button_up: return ClientInput{ClientInput::Button{m[12], event_type == event_button_down}};
    case event_scroll: return ClientInput{ClientInput::Scroll{be_i16(m, 12), false}};
    case event_horizontal_scroll: return ClientInput{ClientInput::Scroll{be_i16(m, 12), true}};
    // The text has no length of its own: it is whatever follows the event type. A message of
    // length 8 gives an empty string and later no records.
    case event_text: return ClientInput{ClientInput::Text{std::string(m.begin() + 12, m.end())}};
    case event_touch:
      return ClientInput{ClientInput::Touch{m[12], core::get_le16(&m[14]), core::get_le32(&m[16]), le_f32(m, 20),
                                            le_f32(m, 24), le_f32(m, 28), le_f32(m, 32), le_f32(m, 36)}};
    case event_pen:
      return ClientInput{ClientInput::Pen{m[12], m[13], m[14], le_f32(m, 16), le_f32(m, 20), le_f32(m, 24),
                                          core::get_le16(&m[28]), m[30]}};
    case event_gamepad: return ClientInput{ClientInput::Gamepad{}};
    case event_controller_arrival: return ClientInput{ClientInput::ControllerArrival{}};
    default: return ClientInput{ClientInput::Other{}};
  }
}

// The lower limit of 1 keeps a very light contact distinct from none: 0.0001 gives 0.1 and is
// raised to 1, 0.5 gives 512, and 2.0 is held at 1,024.
std::uint16_t scaled_pressure(float p) {
  if (!(p > 0.0f) || !std::isfinite(p)) return 0;
  return static_cast<std::uint16_t>(
      std::clamp<std::int64_t>(round_half_away(static_cast<double>(p) * 1024.0), 1, 1024));
}

// Unlike pressure, a small positive area may round to 0: over 1,920 pixels, 0.01 gives 19 and
// 0.0001 gives 0.
std::uint16_t scaled_area(float a, std::uint32_t x_pixels) {
  if (!(a > 0.0f) || !std::isfinite(a)) return 0;
  return static_cast<std::uint16_t>(
      std::clamp<std::int64_t>(round_half_away(static_cast<double>(a) * x_pixels), 0, 65535));
}

// Keeps no state: whatever is switched off, out of range or lacks a geometry it needs gives an
// empty list. A return inside the visitor leaves only the visitor.
std::vector<stream_contract::InputEvent> input_events_for(
    const ClientInput& input, const stream_contract::InputAllow& allow,
    const std::optional<stream_contract::PointerGeometry>& geometry_slot) {
  std::optional<stream_contract::PointerGeometry> geometry;
  // An unusable geometry is treated like a missing one, which drops only events that need a
  // position; relative moves, buttons, wheel and keys still pass.
  if (geometry_slot && usable(*geometry_slot)) geometry = geometry_slot;
  std::vector<stream_contract::InputEvent> events;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ClientInput::RelativeMouse>) {
          if (allow.mouse) events.push_back(stream_contract::relative_move_event(e.dx, e.dy));
        } else if constexpr (std::is_same_v<E, ClientInput::AbsoluteMouse>) {
          // The reference must be positive, since pointer_axis divides by reference + 1.
          if (!allow.mouse || !geometry || e.width <= 0 || e.height <= 0) return;
          auto [x, y] = absolute_pointer_pixel(*geometry, e);
          events.push_back(stream_contract::absolute_pixels_event(x, y));
        } else if constexpr (std::is_same_v<E, ClientInput::Button>) {
          // The client counts buttons from 1 and the records from 0. Testing the range first keeps
          // a 0 from turning into 255 in the subtraction.
          if (allow.mouse && e.number >= 1 && e.number <= 5) {
            events.push_back(stream_contract::mouse_button_event(static_cast<std::uint8_t>(e.number - 1), e.down));
          }
        } else if constexpr (std::is_same_v<E, ClientInput::Scroll>) {
          if (allow.mouse)
            events.push_back(e.horizontal ? stream_contract::wheel_event(0, e.amount)
                                          : stream_contract::wheel_event(e.amount, 0));
        } else if constexpr (std::is_same_v<E, ClientInput::Key>) {
          if (allow.keyboard) events.push_back(stream_contract::key_event(e.virtual_key, e.down));
        } else if constexpr (std::is_same_v<E, ClientInput::Text>) {
          if (!allow.keyboard) return;
          // Ill-formed bytes are repaired first, so the loop below decodes well-formed text. It
          // sends one record per code point: "né" is three bytes but two records.
          std::string text = core::utf8_lossy(e.utf8);
          std::string_view rest = text;
          while (!rest.empty()) {
            auto [scalar, length] = core::decode_code_point(rest);
            events.push_back(stream_contract::character_event(scalar));
            rest.remove_prefix(length);
          }
        } else if constexpr (std::is_same_v<E, ClientInput::Touch>) {
          // Touch and pen have no switch of their own here; they follow the mouse's.
          if (!allow.mouse) return;
          auto phase = pointer_phase(e.event_type);
          if (!phase) return;
          if (e.event_type == 7) {  // cancel all: needs no position
            events.push_back(stream_contract::touch_event(stream_contract::TouchFields{.phase = *phase}));
            return;
          }
          // Comes after the cancel, so contacts can still be cancelled when the stream has no
          // usable geometry.
          if (!geometry) return;
          auto [x, y] = clamp_unit_pair(*geometry, e.x, e.y);
          stream_contract::TouchFields t;
          t.phase = *phase;
          t.pointer_id = e.pointer_id;
          t.x = x;
          t.y = y;
          t.pressure = e.event_type == 0 ? 0 : scaled_pressure(e.pressure);
          t.rotation = e.rotation;
          t.area_major = scaled_area(e.area_major, geometry->output_width);
          // Both areas scale by the output's width, so a round contact keeps equal axes on a
          // screen that is not square.
          t.area_minor = scaled_area(e.area_minor, geometry->output_width);
          events.push_back(stream_contract::touch_event(t));
        } else if constexpr (std::is_same_v<E, ClientInput::Pen>) {
          if (!allow.mouse) return;
          auto phase = pointer_phase(e.event_type);
          // The pen has no exception for type 7: without a geometry it is dropped like the rest.
          if (!phase || !geometry) return;
          auto [x, y] = clamp_unit_pair(*geometry, e.x, e.y);
          stream_contract::PenFields p;
          p.buttons = e.buttons;
          p.tilt = e.tilt;
          p.phase = *phase;
          p.eraser = e.tool == 2;
          p.pressure = e.event_type == 0 ? 0 : scaled_pressure(e.pressure);
          p.rotation = e.rotation;
          p.x = x;
          p.y = y;
          events.push_back(stream_contract::pen_event(p));
        }
        // Gamepad and controller arrival are read and left alone; so is any other event type.
      },
      input.value);
  return events;
}

// The caller has to deliver the returned records, since the state has forgotten them by then; a
// second call with the same switches returns nothing.
std::vector<stream_contract::InputEvent> releases_switched_off(ControlState& state,
                                                               const stream_contract::InputAllow& allowed) {
  std::vector<stream_contract::InputEvent> releases;
  if (!allowed.keyboard) {
    // Collected before the clear below, which would otherwise lose the keys to release.
    for (auto key : state.keys_held) releases.push_back(stream_contract::key_event(key, false));
    state.keys_held.clear();
  }
  if (!allowed.mouse) {
    // A buttons_held of 0x05 releases indexes 0 and 2.
    for (std::uint8_t i = 0; i < 5; ++i)
      if (state.buttons_held & (1u << i)) releases.push_back(stream_contract::mouse_button_event(i, false));
    state.buttons_held = 0;
  }
  return releases;
}

// A return means the message was refused and leaves message_heard alone; a break means it was
// accepted, even if nothing came of it. A new case has to keep to that.
void dispatch_control_message(ControlState& state, stream_contract::StreamShared* stream,
                              std::span<const std::uint8_t> message, const stream_contract::InputEventSender* input,
                              std::chrono::steady_clock::time_point now) {
  if (message.size() < 4) return;
  std::uint16_t type = core::get_le16(&message[0]);
  std::uint16_t length = core::get_le16(&message[2]);
  if (message.size() < 4u + length) return;
  switch (type) {
    case ControlInvalidateReferences:
      // The second frame number's low half ends at byte 15, hence 12 after the head. Its high half
      // at 16 may be absent and then counts as zero.
      if (length < 12) return;
      // Counts well-formed requests, including those with no stream to serve them or with a high
      // half that keeps them from being passed on.
      ++state.invalidation_requests;
      // 64-bit frame numbers; a high half names a frame never sent.
      if (stream && core::get_le32(&message[8]) == 0 && (length < 16 || core::get_le32(&message[16]) == 0))
        stream_contract::add_invalidation(stream->requests, core::get_le32(&message[4]), core::get_le32(&message[12]));
      break;
    case ControlRequestKeyFrame:
      if (stream) stream_contract::request_key_frame(stream->requests, now);
      break;
    case ControlInput: {
      auto parsed = parse_client_input(message);
      if (!parsed) return;
      std::optional<stream_contract::PointerGeometry> geometry;
      // Fetched for each message, so a position is mapped with the geometry in force when it
      // arrives.
      if (stream) geometry = stream->lifecycle.pointer_geometry.get();
      auto events = input_events_for(*parsed, state.input, geometry);
      // Must see the same filtered list that is sent, so that releases_switched_off later lets go
      // of the right keys and buttons.
      note_held(state, events);
      if (input) {
        for (auto& event : events) input->send(event);
      }
      break;
    }
    // This type and the next are only checked for length; a long enough one does nothing but mark
    // the message as heard.
    case 0x0350:
      if (length < 4) return;
      break;
    case 0x5502:
      if (length < 16) return;
      break;
    // Types not listed also count as heard.
    default: break;
  }
  state.message_heard = true;
}

// Any reason other than PipelineFailed is reported as an ordinary end.
Bytes termination_message(stream_contract::EndReason reason) {
  std::uint32_t code = reason == stream_contract::EndReason::PipelineFailed ? termination_pipeline_failed
                                                                            : termination_ended;
  Bytes out = message_head(ControlTermination, 4);
  // Highest byte first, unlike the little-endian head: 0x80030023 goes out as 80 03 00 23.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(code >> shift));
  return out;
}

Bytes hdr_mode_message(const stream_contract::HdrMetadata& metadata) {
  // One flag byte and 13 values of two bytes: 1 + 26 = 27.
  Bytes out = message_head(ControlHdrMode, 27);
  out.push_back(static_cast<std::uint8_t>(metadata.flag));
  // With HDR off the values are replaced by zeros rather than left out, so the length in the head
  // holds in both cases.
  for (auto value : metadata.values) core::append_le16(out, metadata.flag != 0 ? value : 0);
  return out;
}

std::string hdr_notice_text(const stream_contract::HdrMetadata& metadata) {
  if (metadata.flag != 0) {
    return fmt::format(
        "HDR: avisado al aparato por el control (0x010e, encendido) con la pantalla de referencia de {} nits",
        metadata.values[8]);
  }
  return "HDR: avisado al aparato por el control (0x010e, apagado): la sesión va en SDR";
}

Bytes telemetry_message(const stream_contract::SecondFigures& s, std::uint64_t datagrams_dropped,
                        std::uint64_t repeated_frames, std::uint32_t repair_percent, std::uint32_t encoder_kbps) {
  // The fields below must add up to 48: eight of 16 bits, five of 32, two of 16, two single bytes
  // and three of 16 make 16 + 20 + 4 + 2 + 6.
  Bytes out = message_head(ControlTelemetry, 48);
  core::append_le16(out, 1000);
  // Times go out in tenths of a millisecond, cut rather than rounded: 16,683 µs becomes 166.
  // Without gaps the field is 0 and the stored minimum is not used.
  core::append_le16(out, s.gap_count == 0 ? 0 : capped<std::uint16_t>(s.gap_min_us / 100));
  // The count is tested first because a second without gaps would divide by zero; the encode
  // average below does the same.
  core::append_le16(out, s.gap_count == 0 ? 0 : capped<std::uint16_t>(s.gap_sum_us / s.gap_count / 100));
  core::append_le16(out, capped<std::uint16_t>(s.gap_max_us / 100));
  core::append_le16(out, s.encode_count == 0 ? 0 : capped<std::uint16_t>(s.encode_sum_us / s.encode_count / 100));
  core::append_le16(out, capped<std::uint16_t>(s.encode_max_us / 100));
  core::append_le16(out, capped<std::uint16_t>(s.send_max_us / 100));
  // Tenths of a frame: 60 frames give 600. Widened before the multiplication so that the product
  // cannot wrap before it is capped.
  core::append_le16(out, capped<std::uint16_t>(static_cast<std::uint64_t>(s.frames_sent) * 10));
  core::append_le32(out, s.frames_timed);
  core::append_le32(out, s.frames_encoded);
  core::append_le32(out, s.frames_sent);
  core::append_le32(out, capped<std::uint32_t>(s.payload_bytes));
  // What was sent beyond the payload. The comparison avoids an unsigned wrap to a huge number when
  // the payload figure is the larger.
  core::append_le32(out, capped<std::uint32_t>(s.sent_bytes > s.payload_bytes ? s.sent_bytes - s.payload_bytes : 0));
  core::append_le16(out, capped<std::uint16_t>(encoder_kbps / 10));
  // Bytes to kilobits, then sent in tens like the encoder's rate above: 2,500,000 bytes are 20,000
  // kbit and go out as 2,000.
  std::uint64_t payload_kbit = std::min<std::uint64_t>(s.payload_bytes * 8 / 1000, 0xFFFFFFFF);
  core::append_le16(out, capped<std::uint16_t>(payload_kbit / 10));
  out.push_back(static_cast<std::uint8_t>(stream_contract::clamp_repair_percent(repair_percent)));
  out.push_back(0xFF);
  core::append_le16(out, capped<std::uint16_t>(datagrams_dropped));
  core::append_le16(out, capped<std::uint16_t>(repeated_frames));
  core::append_le16(out, capped<std::uint16_t>(s.late_gaps));
  return out;
}

}  // namespace larkspool::stream_host
