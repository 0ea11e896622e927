// What the server pump hands to the phone's own devices on this PC: pointer and key input, the
// virtual pad's state, microphone frames, clipboard text and the encoder request. One instance
// per pump, used from the pump's task only; dropping it ends what it started (threads stopped, a
// virtual pad unplugged, the microphone closed).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client-vh/attachment/pad/pad_mouse_shared.h"
#include "client-vh/context/bridge_context.h"
#include "client-vh/link/byte_stream.h"
#include "client-vh/link/server_records.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

struct PhoneInputOutcome {
  bool applied = false;  // an input event was made from it and injected
  bool late = false;     // it arrived later than the input queue allows (applied all the same)
  bool operator==(const PhoneInputOutcome&) const = default;
};

struct [[nodiscard]] VirtualPadOutcome {
  std::optional<std::string> log_text;  // when the pad was plugged, unplugged or failed
  bool presented = false;               // a virtual pad is plugged in now
};

struct MicCounts {
  std::uint64_t lost = 0;
  std::uint64_t dropped = 0;
};

class PhoneDevices {
 public:
  virtual ~PhoneDevices() = default;
  // Pointer moves, buttons, wheel, keys, absolute pointer and flags (kinds 1-3 and 5-7).
  virtual PhoneInputOutcome phone_input(const PhoneEvent& event) = 0;
  // The phone's touch gamepad (kind 4).
  virtual VirtualPadOutcome virtual_pad_state(const phone_event::PadState& pad) = 0;
  // One whole 0x52 message.
  virtual void microphone_frame(ByteView message) = 0;
  // Closes a microphone that has had no frame for `silence` by `now`; its counts when it did.
  virtual std::optional<MicCounts> close_silent_microphone(core::AwaitingClock::time_point now,
                                                           core::AwaitingClock::duration silence) = 0;
  // Clipboard text or request (kinds 10 and 11); false when the event is neither.
  virtual bool clipboard(const PhoneEvent& event) = 0;
  // The encoder request (kind 9), for the running streaming host.
  virtual void encoder_request(const phone_event::EncoderRequest& request) = 0;
};

// What the phone's devices use of the bridge: the settings (the pad's kind, the input switches),
// the notes and state texts for the phone, the page's "pad" event while the window shows, the
// cursor probes' count, the running host the phone's quality and encoder requests go to, the log,
// and the places of the phone microphone's witness and of the uinput device.
struct DeviceParts : PartsOf<part::Events, part::WindowShown, part::Settings, part::NotesToPhone, part::PhoneNotes,
                             part::Signals, part::HostSlot, part::Log, part::Places> {
  using PartsOf::PartsOf;
};

// Made at the pump's start with the bridge's parts and its pad-as-mouse record (the pad-as-mouse
// clock and the key-repeat thread start here).
using PhoneDevicesFactory =
    std::function<std::unique_ptr<PhoneDevices>(const DeviceParts& parts, std::shared_ptr<PadMouseShared> pad_mouse)>;

// For a pump given no devices (a test's): every hand-over is counted, the first of each kind
// logged, and the counts logged when the pump ends.
std::unique_ptr<PhoneDevices> make_discarding_phone_devices(core::Log log);

}  // namespace larkspool::client_vh
