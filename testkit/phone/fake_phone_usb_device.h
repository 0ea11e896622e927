// The fake phone's USB side: an Xbox One controller plugged into it. It completes the PC's control
// requests (0x0D) from its descriptors and its interrupt transfers (0x12): interrupt IN with the
// scripted reports (held until one is there, as a real pad does), interrupt OUT (rumble) at once.
// It also echoes clock probes (0x44) and tells the send time of each report it completes (0x46).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "testkit/phone/fake_phone.h"

namespace larkspool::testkit {

// An Xbox One controller's device and configuration descriptors: interface 0 is GIP with the
// interrupt endpoints 0x01 OUT and 0x81 IN; interface 1 has an audio alternate setting.
Bytes xbox_one_descriptors(std::uint16_t vid = 0x045E, std::uint16_t pid = 0x02EA);
// A GIP input report (command 0x20, 18 bytes) with these buttons, triggers and sticks.
Bytes gip_input_report(std::uint8_t seq, std::uint16_t buttons, std::uint16_t lt = 0, std::uint16_t rt = 0,
                       std::int16_t lx = 0, std::int16_t ly = 0, std::int16_t rx = 0, std::int16_t ry = 0);

struct FakeUsbScript {
  Bytes descriptors;                                 // empty: xbox_one_descriptors()
  std::optional<std::int32_t> input_failure;         // every interrupt IN completes with this status
  bool hold_inputs = false;                          // interrupt IN stays pending even when a report is queued
  std::int32_t rumble_status = 0;                    // status of interrupt OUT completions
  bool silent_rumble = false;                        // interrupt OUT never completes
  std::optional<std::uint32_t> out_reported_length;  // what a 0x13 for OUT claims (default: what came)
  bool overfill_inputs = false;                      // IN completions carry the whole report, whatever was asked
  std::vector<std::array<std::uint8_t, 8>> unanswered_setups;  // control requests left without completion
  bool echo_clock = true;                                      // 0x43 gets its 0x44
  bool send_times = true;                                      // each completed report is followed by a 0x46
};

struct SeenControl {
  std::uint64_t correlation = 0;
  std::uint32_t device_id = 0;
  std::uint16_t timeout_field = 0;  // u16 at offset 1
  std::array<std::uint8_t, 8> setup{};
  Bytes data;
};

struct SeenTransfer {
  std::uint64_t correlation = 0;
  std::uint32_t device_id = 0;
  std::uint32_t endpoint = 0;
  std::uint32_t kind = 0;
  std::uint32_t length = 0;
  Bytes data;
};

class FakePhoneUsbDevice {
 public:
  // Installs its own hook on the phone; frames it does not handle go to `next` (for example the
  // hook of FakePhoneDevices).
  FakePhoneUsbDevice(FakePhone& phone, FakeUsbScript script, FakePhone::MessageHook next = {});

  void set_script(FakeUsbScript script);
  // Completes the oldest pending interrupt IN with it now, or queues it for the next one.
  void push_report(Bytes report);
  // Completes every pending interrupt IN with this report (a late answer to unlinked ones too).
  void complete_pending_inputs(const Bytes& report);
  // Sends an arbitrary completion or message on the current link.
  void send(Bytes message);

  std::vector<SeenControl> controls() const;
  std::vector<SeenTransfer> transfers() const;
  std::size_t pending_inputs() const;
  std::vector<Bytes> messages(std::uint8_t type) const;  // every message of this type the PC sent

  // Completion messages as the phone writes them.
  static Bytes control_completion(std::uint64_t correlation, std::int32_t status, const Bytes& data);
  static Bytes transfer_completion(std::uint64_t correlation, std::int32_t length_or_status, const Bytes& data);

 private:
  struct State {
    std::mutex mutex;
    FakeUsbScript script;
    std::deque<Bytes> reports;
    std::deque<std::pair<std::uint64_t, std::uint32_t>> pending_inputs;  // correlation, requested length
    std::vector<SeenControl> controls;
    std::vector<SeenTransfer> transfers;
    std::vector<Bytes> messages;
  };
  static std::vector<Bytes> on_frame(State& state, const FakePhone::MessageHook& next, const PhoneFrame& frame);
  static Bytes answer_control(const FakeUsbScript& script, const SeenControl& control);
  static std::vector<Bytes> completed_input(const FakeUsbScript& script, std::uint64_t correlation,
                                            std::uint32_t length, const Bytes& report);

  FakePhone& phone_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace larkspool::testkit
