// The fake phone's devices.
#include "testkit/phone/fake_phone_devices.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/little_endian.h"

namespace larkspool::testkit {

namespace {

// Plays the phone's half of the device exchange and keeps a log of what the PC asked for. The
// record builders place fields in zeroed buffers of a fixed size and compress them with lz4_block.
// The phone runs the hook from message_hook, which leads to on_frame: it logs the message and
// copies the script under the mutex, then replies with the mutex released. Server details, offers
// and dumps go out through the phone, while grants are the return value. The hook shares State
// with this object, so a new script applies from the next frame handled.
constexpr std::uint32_t offer_size = 572;
constexpr std::uint32_t details_size = 757;
constexpr std::uint32_t dump_size = 65911;
constexpr std::size_t dump_header_size = 38;
constexpr std::uint8_t start_type = 0x09;
constexpr std::uint8_t descriptor_request_type = 0x19;
constexpr std::uint8_t claim_type = 0x23;
constexpr std::uint8_t grant_type = 0x07;
constexpr std::uint8_t speed_type = 0x53;

void put_u16(Bytes& out, std::size_t at, std::uint16_t v) { core::put_le16(out.data() + at, v); }
void put_u32(Bytes& out, std::size_t at, std::uint32_t v) { core::put_le32(out.data() + at, v); }
// Text longer than the field is cut and gets no terminator; shorter text relies on the buffer
// being zeroed beforehand for its padding.
void put_text(Bytes& out, std::size_t at, std::size_t width, const std::string& text) {
  std::memcpy(out.data() + at, text.data(), std::min(width, text.size()));
}
std::uint32_t u32_at(const Bytes& b, std::size_t at) { return core::get_le32(b.data() + at); }

}  // namespace

Bytes lz4_block(const Bytes& raw) {
  // The bound is the worst-case compressed size, so the block fits even when the input does not
  // shrink; the buffer is cut to the real length afterwards.
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()),
                               static_cast<int>(raw.size()), static_cast<int>(out.size()));
  if (n <= 0) throw std::runtime_error("lz4 compression failed");
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes sample_pad_descriptors(std::uint16_t vid, std::uint16_t pid) {
  Bytes d = {18, 1, 0x00, 0x02, 0xFF, 0x47, 0xD0, 64, 0, 0, 0, 0, 0x08, 0x04, 1, 2, 3, 1};
  put_u16(d, 8, vid);
  put_u16(d, 10, pid);
  const Bytes config = {
      9, 2, 0,    0, 2,   1,    0,    0xA0, 0xFA,  // configuration: 2 interfaces, value 1
      9, 4, 0,    0, 2,   0xFF, 0x47, 0xD0, 0,     // interface 0
      7, 5, 0x02, 3, 64,  0,    4,                 // OUT endpoint
      7, 5, 0x81, 3, 64,  0,    4,                 // IN endpoint
      9, 4, 1,    0, 0,   0xFF, 0x47, 0xD0, 0,     // interface 1, alternate 0
      9, 4, 1,    1, 2,   0xFF, 0x47, 0xD0, 0,     // interface 1, alternate 1 (not counted)
      7, 5, 0x03, 1, 228, 0,    1,    7,    5,    0x83, 1, 64, 0, 1,
  };
  d.insert(d.end(), config.begin(), config.end());
  // Bytes 2 and 3 of the configuration hold its total length, 64 here; they sit at 20 in the
  // joined buffer because the device descriptor takes the first 18.
  put_u16(d, 18 + 2, static_cast<std::uint16_t>(config.size()));
  return d;
}

Bytes device_offer_record(const FakeUsbDevice& device) {
  Bytes raw(offer_size, 0);
  raw[0] = 0x2A;  // a link header the PC does not read
  put_u16(raw, 33, device.vid);
  put_u16(raw, 35, device.pid);
  put_text(raw, 37, 64, device.manufacturer);
  put_text(raw, 101, 64, device.product);
  put_u32(raw, 165, device.token);
  raw[169] = device.state;
  put_text(raw, 190, 64, "serial-0001");
  return lz4_block(raw);
}

Bytes server_details_record(const std::string& server_name) {
  Bytes raw(details_size, 0);
  put_text(raw, 34, 128, server_name);
  put_text(raw, 162, 32, "android");
  put_text(raw, 221, 512, "fake phone");
  return lz4_block(raw);
}

Bytes descriptor_dump_record(const Bytes& descriptors) {
  Bytes raw(dump_size, 0);
  raw[0] = 0x01;  // header bytes the PC skips
  // Descriptors start at byte 38 and may take up to 65911 - 38 = 65873 bytes; the rest of the
  // record stays zero.
  std::copy(descriptors.begin(), descriptors.end(), raw.begin() + dump_header_size);
  return lz4_block(raw);
}

Bytes speed_report_message(std::uint8_t code) {
  const std::uint8_t payload[4] = {code, 0, 0, 0};
  return phone_message(speed_type, payload);
}

FakePhoneDevices::FakePhoneDevices(FakePhone& phone, FakeDeviceScript script) : phone_(phone) {
  state_->script = std::move(script);
  phone_.set_message_hook(message_hook());
}

FakePhone::MessageHook FakePhoneDevices::message_hook() const {
  return [phone = &phone_, state = state_](const PhoneFrame& frame) { return on_frame(*phone, *state, frame); };
}

void FakePhoneDevices::set_script(FakeDeviceScript script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

static void offer_on(FakePhone& phone, const FakeUsbDevice& device) {
  phone.send_record(offer_size, device_offer_record(device));
  if (device.speed) phone.send_message(speed_report_message(*device.speed));
}

// The device is not added to the script, so a descriptor request for its token gets a reply only
// if the script lists that token too.
void FakePhoneDevices::offer_now(const FakeUsbDevice& device) { offer_on(phone_, device); }

std::vector<std::uint32_t> FakePhoneDevices::descriptor_requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->descriptor_requests;
}

std::vector<std::uint32_t> FakePhoneDevices::claims() const {
  std::lock_guard lock(state_->mutex);
  return state_->claims;
}

int FakePhoneDevices::start_messages() const {
  std::lock_guard lock(state_->mutex);
  return state_->starts;
}

// On the phone's thread. Records go out through the phone's queue, which keeps their order.
std::vector<Bytes> FakePhoneDevices::on_frame(FakePhone& phone, State& state, const PhoneFrame& frame) {
  if (!frame.is_control() || frame.body.size() < phone_message_header_size) return {};
  std::uint8_t type = frame.body[0];
  std::uint32_t word = u32_at(frame.body, 25);
  std::unique_lock lock(state.mutex);
  // A copy lets the replies below be built and sent without the mutex, and one frame sees one
  // script even if set_script runs meanwhile.
  FakeDeviceScript script = state.script;
  if (type == start_type) ++state.starts;
  if (type == descriptor_request_type) state.descriptor_requests.push_back(word);
  if (type == claim_type) state.claims.push_back(word);
  lock.unlock();

  if (type == start_type) {
    if (script.server_name) phone.send_record(details_size, server_details_record(*script.server_name));
    for (const auto& device : script.devices) offer_on(phone, device);
    return {};
  }
  if (type == descriptor_request_type) {
    // The first device with the token wins. An unknown token is logged above but gets no reply.
    auto device = std::find_if(script.devices.begin(), script.devices.end(),
                               [&](const FakeUsbDevice& d) { return d.token == word; });
    if (device == script.devices.end() || script.dump == DumpReply::Silent) return {};
    Bytes descriptors = device->descriptors.empty() ? sample_pad_descriptors(device->vid, device->pid)
                                                    : device->descriptors;
    switch (script.dump) {
      // Declares the full 65911 bytes but sends three bytes that are no valid block for that size.
      case DumpReply::Corrupt: phone.send_record(dump_size, Bytes{0xFF, 0xFF, 0xFF}); break;
      case DumpReply::BadDeviceDescriptor:
        // Byte 1 is the descriptor type, 1 for a device descriptor; only this byte is changed, so
        // the record itself still decompresses.
        descriptors[1] = 7;
        phone.send_record(dump_size, descriptor_dump_record(descriptors));
        break;
      default: phone.send_record(dump_size, descriptor_dump_record(descriptors)); break;
    }
    return {};
  }
  if (type == claim_type) {
    switch (script.claim) {
      case ClaimReply::Grant: return {phone_message(grant_type, {}, 0, word)};
      // Flips the low 16 bits of the token: a claim for 0x1001 is granted as 0xEFFE.
      case ClaimReply::WrongGrant: return {phone_message(grant_type, {}, 0, word ^ 0xFFFF)};
      case ClaimReply::ShortGrant: {
        Bytes grant = phone_message(grant_type, {}, 0, word);
        // The word on_frame reads takes bytes 25 to 28, so a cut to 28 bytes loses its last byte
        // in that layout.
        grant.resize(28);
        return {grant};
      }
      case ClaimReply::Silent: return {};
    }
  }
  return {};
}

}  // namespace larkspool::testkit
