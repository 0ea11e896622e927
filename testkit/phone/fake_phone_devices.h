// The device side of the fake phone: after the PC's start message it sends its server details and
// offers its USB devices (with speed reports), answers a descriptor request with the dump and a
// claim with the grant; each of these can be scripted to refuse or to stay silent.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testkit/phone/fake_phone.h"

namespace larkspool::testkit {

struct FakeUsbDevice {
  std::uint16_t vid = 0x045E;
  std::uint16_t pid = 0x02EA;
  std::string manufacturer = "Microsoft";
  std::string product = "Controller";
  std::uint32_t token = 0x1001;
  std::uint8_t state = 0;             // 3: in use by another PC
  std::optional<std::uint8_t> speed;  // a 0x53 report right after the offer
  Bytes descriptors;                  // device + configuration; empty: sample_pad_descriptors
};

enum class DumpReply { Send, Silent, Corrupt, BadDeviceDescriptor };
enum class ClaimReply { Grant, WrongGrant, ShortGrant, Silent };

struct FakeDeviceScript {
  std::vector<FakeUsbDevice> devices;      // offered in this order after every start message
  std::optional<std::string> server_name;  // a server-details record before the offers
  DumpReply dump = DumpReply::Send;
  ClaimReply claim = ClaimReply::Grant;
};

// A gamepad's device descriptor and a configuration with two vendor-class interfaces.
Bytes sample_pad_descriptors(std::uint16_t vid, std::uint16_t pid);

// The records as the phone sends them: one LZ4 block of the declared size.
Bytes device_offer_record(const FakeUsbDevice& device);
Bytes server_details_record(const std::string& server_name);
Bytes descriptor_dump_record(const Bytes& descriptors);
Bytes lz4_block(const Bytes& raw);
// 0x53 with the speed code at offset 33.
Bytes speed_report_message(std::uint8_t code);

class FakePhoneDevices {
 public:
  // Installs the phone's message hook, which keeps what it needs alive on its own: this may go
  // before the phone does.
  FakePhoneDevices(FakePhone& phone, FakeDeviceScript script);

  void set_script(FakeDeviceScript script);
  // Offers one more device on the current connection at once.
  void offer_now(const FakeUsbDevice& device);

  // Tokens of the descriptor requests (0x19) and claims (0x23) the PC sent, in order.
  std::vector<std::uint32_t> descriptor_requests() const;
  std::vector<std::uint32_t> claims() const;
  int start_messages() const;
  // The hook installed on the phone, for another part of the fake phone to pass frames on to.
  FakePhone::MessageHook message_hook() const;

 private:
  struct State {
    std::mutex mutex;
    FakeDeviceScript script;
    std::vector<std::uint32_t> descriptor_requests;
    std::vector<std::uint32_t> claims;
    int starts = 0;
  };
  static std::vector<Bytes> on_frame(FakePhone& phone, State& state, const PhoneFrame& frame);

  FakePhone& phone_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace larkspool::testkit
