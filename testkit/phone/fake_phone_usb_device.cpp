// The fake phone's controller.
#include "testkit/phone/fake_phone_usb_device.h"

#include <algorithm>
#include <cstring>

#include "core/little_endian.h"

namespace larkspool::testkit {

namespace {

// Answers the PC's USB traffic for one controller from a script and records what came in. The hook
// set by the constructor leads to on_frame, which handles control requests, transfers and clock
// probes and hands the rest to the next hook. Interrupt IN transfers and reports wait for each
// other in two queues: a transfer takes the oldest report or joins pending_inputs, and push_report
// serves the oldest transfer or joins reports. Both paths build their reply in completed_input.
// One mutex in State guards the script, queues and logs, and the pushing methods release it before
// they send.
constexpr std::uint8_t control_request_type = 0x0D;
constexpr std::uint8_t control_completion_type = 0x0E;
constexpr std::uint8_t transfer_request_type = 0x12;
constexpr std::uint8_t transfer_completion_type = 0x13;
constexpr std::uint8_t clock_probe_type = 0x43;
constexpr std::uint8_t clock_echo_type = 0x44;
constexpr std::uint8_t send_time_type = 0x46;
constexpr std::size_t header = phone_message_header_size;

// The phone's own clock, in microseconds.
std::uint64_t phone_clock_us() {
  // The steady clock never runs backwards, but its starting point is arbitrary, so only
  // differences between these values mean anything.
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Bytes two_words(std::uint8_t type, std::uint64_t first, std::uint64_t second) {
  std::uint8_t payload[16];
  core::put_le64(payload, first);
  core::put_le64(payload + 8, second);
  return phone_message(type, payload);
}

}  // namespace

Bytes xbox_one_descriptors(std::uint16_t vid, std::uint16_t pid) {
  Bytes d = {18, 1, 0x00, 0x02, 0xFF, 0x47, 0xD0, 64, 0, 0, 0, 0, 0x08, 0x04, 1, 2, 3, 1};
  core::put_le16(d.data() + 8, vid);
  core::put_le16(d.data() + 10, pid);
  const Bytes config = {
      9, 2, 0,    0, 2,   1,    0,    0xA0, 0xFA,  // configuration 1, two interfaces
      9, 4, 0,    0, 2,   0xFF, 0x47, 0xD0, 0,     // interface 0: GIP
      7, 5, 0x01, 3, 64,  0,    4,                 // interrupt OUT 0x01
      7, 5, 0x81, 3, 64,  0,    4,                 // interrupt IN 0x81
      9, 4, 1,    0, 0,   0xFF, 0x47, 0xD0, 0,     // interface 1, alternate 0: no endpoints
      9, 4, 1,    1, 2,   0xFF, 0x47, 0xD0, 0,     // interface 1, alternate 1: audio
      7, 5, 0x02, 1, 228, 0,    1,                 // isochronous OUT
      7, 5, 0x82, 1, 64,  0,    1,                 // isochronous IN
  };
  d.insert(d.end(), config.begin(), config.end());
  // The configuration's total length field, 64 bytes here; answer_control later splits the buffer
  // at the same byte 18.
  core::put_le16(d.data() + 18 + 2, config.size());
  return d;
}

Bytes gip_input_report(std::uint8_t seq, std::uint16_t buttons, std::uint16_t lt, std::uint16_t rt, std::int16_t lx,
                       std::int16_t ly, std::int16_t rx, std::int16_t ry) {
  Bytes r(18, 0);
  r[0] = 0x20;
  r[2] = seq;
  // Payload length after the 4-byte header: 2 for buttons, 4 for triggers and 8 for sticks make
  // 14.
  r[3] = 14;
  core::put_le16(r.data() + 4, buttons);
  core::put_le16(r.data() + 6, lt);
  core::put_le16(r.data() + 8, rt);
  core::put_le16(r.data() + 10, static_cast<std::uint16_t>(lx));
  core::put_le16(r.data() + 12, static_cast<std::uint16_t>(ly));
  core::put_le16(r.data() + 14, static_cast<std::uint16_t>(rx));
  core::put_le16(r.data() + 16, static_cast<std::uint16_t>(ry));
  return r;
}

Bytes FakePhoneUsbDevice::control_completion(std::uint64_t correlation, std::int32_t status, const Bytes& data) {
  // Payload layout: eight zero bytes, the status at 8, the data length at 12, the data from 16. A
  // stall of -32 is written as E0 FF FF FF.
  Bytes payload(16 + data.size(), 0);
  core::put_le32(payload.data() + 8, static_cast<std::uint32_t>(status));
  core::put_le32(payload.data() + 12, data.size());
  if (!data.empty()) std::memcpy(payload.data() + 16, data.data(), data.size());
  return phone_message(control_completion_type, payload, correlation);
}

Bytes FakePhoneUsbDevice::transfer_completion(std::uint64_t correlation, std::int32_t length_or_status,
                                              const Bytes& data) {
  Bytes payload(4 + data.size(), 0);
  core::put_le32(payload.data(), static_cast<std::uint32_t>(length_or_status));
  if (!data.empty()) std::memcpy(payload.data() + 4, data.data(), data.size());
  return phone_message(transfer_completion_type, payload, correlation);
}

FakePhoneUsbDevice::FakePhoneUsbDevice(FakePhone& phone, FakeUsbScript script, FakePhone::MessageHook next)
    : phone_(phone) {
  state_->script = std::move(script);
  phone_.set_message_hook(
      [state = state_, next = std::move(next)](const PhoneFrame& frame) { return on_frame(*state, next, frame); });
}

void FakePhoneUsbDevice::set_script(FakeUsbScript script) {
  std::lock_guard lock(state_->mutex);
  // Transfers already pending are not completed by a new script, even one that clears hold_inputs;
  // they wait for a later push_report or complete_pending_inputs.
  state_->script = std::move(script);
}

void FakePhoneUsbDevice::push_report(Bytes report) {
  std::vector<Bytes> out;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pending_inputs.empty() || state_->script.hold_inputs) {
      state_->reports.push_back(std::move(report));
      return;
    }
    auto [correlation, length] = state_->pending_inputs.front();
    state_->pending_inputs.pop_front();
    out = completed_input(state_->script, correlation, length, report);
  }
  for (auto& message : out) phone_.send_message(std::move(message));
}

void FakePhoneUsbDevice::complete_pending_inputs(const Bytes& report) {
  std::vector<Bytes> out;
  {
    std::lock_guard lock(state_->mutex);
    // hold_inputs is not consulted and queued reports stay where they are. Each copy is cut to its
    // own transfer's length unless overfill_inputs is set.
    for (auto [correlation, length] : state_->pending_inputs) {
      auto messages = completed_input(state_->script, correlation, length, report);
      out.insert(out.end(), messages.begin(), messages.end());
    }
    state_->pending_inputs.clear();
  }
  for (auto& message : out) phone_.send_message(std::move(message));
}

void FakePhoneUsbDevice::send(Bytes message) { phone_.send_message(std::move(message)); }

std::vector<SeenControl> FakePhoneUsbDevice::controls() const {
  std::lock_guard lock(state_->mutex);
  return state_->controls;
}

std::vector<SeenTransfer> FakePhoneUsbDevice::transfers() const {
  std::lock_guard lock(state_->mutex);
  return state_->transfers;
}

std::size_t FakePhoneUsbDevice::pending_inputs() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending_inputs.size();
}

std::vector<Bytes> FakePhoneUsbDevice::messages(std::uint8_t type) const {
  std::lock_guard lock(state_->mutex);
  std::vector<Bytes> found;
  // m[0] is valid because on_frame stores only bodies of at least the header size.
  for (const auto& m : state_->messages)
    if (m[0] == type) found.push_back(m);
  return found;
}

std::vector<Bytes> FakePhoneUsbDevice::completed_input(const FakeUsbScript& script, std::uint64_t correlation,
                                                       std::uint32_t length, const Bytes& report) {
  Bytes data = report;
  // With 10 bytes asked and an 18-byte report, 10 bytes are sent and 10 is reported; with
  // overfill_inputs both are 18.
  if (!script.overfill_inputs && data.size() > length) data.resize(length);
  std::vector<Bytes> out{transfer_completion(correlation, static_cast<std::int32_t>(data.size()), data)};
  // Follows its completion and carries the same correlation, so the two can be matched.
  if (script.send_times) out.push_back(two_words(send_time_type, correlation, phone_clock_us()));
  return out;
}

Bytes FakePhoneUsbDevice::answer_control(const FakeUsbScript& script, const SeenControl& c) {
  std::uint16_t w_length = static_cast<std::uint16_t>(c.setup[6] | (c.setup[7] << 8));
  bool get_descriptor = c.setup[0] == 0x80 && c.setup[1] == 0x06;
  if (!get_descriptor) return control_completion(c.correlation, 0, {});
  const Bytes descriptors = script.descriptors.empty() ? xbox_one_descriptors() : script.descriptors;
  Bytes data;
  // The high byte of wValue is the descriptor type: 1 device, 2 configuration, 3 string. Scripted
  // descriptors need at least 18 bytes, since the device part is taken by that length.
  switch (c.setup[3]) {
    case 1: data.assign(descriptors.begin(), descriptors.begin() + 18); break;
    case 2: data.assign(descriptors.begin() + 18, descriptors.end()); break;
    case 3: data = {4, 3, 0x09, 0x04}; break;                    // languages: English (US)
    default: return control_completion(c.correlation, -32, {});  // stall
  }
  // A host may first ask for 9 bytes of the configuration to learn its total length, and then for
  // all 64.
  if (data.size() > w_length) data.resize(w_length);
  return control_completion(c.correlation, 0, data);
}

std::vector<Bytes> FakePhoneUsbDevice::on_frame(State& state, const FakePhone::MessageHook& next,
                                                const PhoneFrame& frame) {
  const Bytes& m = frame.body;
  if (!frame.is_control() || m.size() < header) return next ? next(frame) : std::vector<Bytes>{};
  std::uint8_t type = m[0];
  std::uint64_t correlation = core::get_le64(m.data() + 17);
  auto device_id = core::get_le32(m.data() + 25);
  std::unique_lock lock(state.mutex);
  // Logged before the type is checked, so messages() also shows those that are passed on to the
  // next hook.
  state.messages.push_back(m);

  if (type == control_request_type && m.size() >= header + 8) {
    SeenControl control{correlation, device_id, core::get_le16(m.data() + 1), {}, {}};
    std::copy_n(m.begin() + header, 8, control.setup.begin());
    control.data.assign(m.begin() + header + 8, m.end());
    state.controls.push_back(control);
    auto& silent = state.script.unanswered_setups;
    if (std::find(silent.begin(), silent.end(), control.setup) != silent.end()) return {};
    return {answer_control(state.script, control)};
  }
  // Thirteen bytes precede the data: endpoint at 0, kind at 4, length at 9; byte 8 is not read. A
  // shorter request goes to the next hook.
  if (type == transfer_request_type && m.size() >= header + 13) {
    SeenTransfer transfer{correlation,
                          device_id,
                          core::get_le32(m.data() + header),
                          core::get_le32(m.data() + header + 4),
                          core::get_le32(m.data() + header + 9),
                          Bytes(m.begin() + header + 13, m.end())};
    state.transfers.push_back(transfer);
    // Bit 7 of the endpoint address gives the direction: 0x81 is IN, 0x01 is OUT.
    if (transfer.endpoint & 0x80) {
      // Checked before the queue, so a scripted failure uses up no report.
      if (state.script.input_failure) return {transfer_completion(correlation, *state.script.input_failure, {})};
      if (state.reports.empty() || state.script.hold_inputs) {
        state.pending_inputs.emplace_back(correlation, transfer.length);
        return {};
      }
      Bytes report = std::move(state.reports.front());
      state.reports.pop_front();
      return completed_input(state.script, correlation, transfer.length, report);
    }
    if (state.script.silent_rumble) return {};
    // Only a negative status is sent; zero or above falls through to the byte count, which shares
    // the same field.
    if (state.script.rumble_status < 0) return {transfer_completion(correlation, state.script.rumble_status, {})};
    auto reported = state.script.out_reported_length.value_or(static_cast<std::uint32_t>(transfer.data.size()));
    return {transfer_completion(correlation, static_cast<std::int32_t>(reported), {})};
  }
  if (type == clock_probe_type && m.size() >= header + 8) {
    if (!state.script.echo_clock) return {};
    // The PC's own value goes back first and the phone's time second, so the reply ties a probe to
    // a moment on the phone's clock.
    return {two_words(clock_echo_type, core::get_le64(m.data() + header), phone_clock_us())};
  }
  // The next hook runs without this mutex, so it may take its own locks or call back into this
  // object.
  lock.unlock();
  return next ? next(frame) : std::vector<Bytes>{};
}

}  // namespace larkspool::testkit
