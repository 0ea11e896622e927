// The phone's devices on this PC as one hand-over for the pump and the session loop: the virtual
// pad with its pad-as-mouse clock, pointer and keys, the clipboard, the microphone, and the pump's
// controller as a mouse here; the encoder request goes to the handler the bridge gives.
#pragma once

#include <functional>
#include <memory>

#include "client-vh/attachment/phone_devices.h"
#include "client-vh/devices/clipboard_exchange.h"
#include "client-vh/devices/mic_player.h"
#include "client-vh/devices/pad_mouse.h"
#include "client-vh/devices/phone_input.h"
#include "client-vh/devices/virtual_pad.h"

namespace larkspool::client_vh {

struct DeviceSetOptions {
  PadOptions pad;  // a pad-as-mouse clock of its own unless `pad.start_pad_mouse` is given
  PhoneInputOptions input;
  PadMouseClockOptions pad_mouse;  // both clocks
  // The program's, so the text we copied outlives any one link session; none: one of the set's
  // own, ended with it.
  ClipboardExchange* clipboard = nullptr;
  MicPlayerOptions mic;
  // The phone's encoder request, for the running streaming host; none: it goes nowhere.
  std::function<void(const phone_event::EncoderRequest&)> encoder_request;
  // The program's, which outlives the set: the pointer, keys and pad-as-mouse reach the system
  // through it unless `input` or `pad_mouse` name another; none: they reach nothing.
  stream_input::InputInjector* injector = nullptr;
};

// With a pad-as-mouse record (the pump's), the clock of the controller plugged into the phone runs
// on it for as long as the set lives.
std::unique_ptr<PhoneDevices> make_phone_device_set(const DeviceParts& parts, std::shared_ptr<PadMouseShared> pad_mouse,
                                                    DeviceSetOptions options = {});
PhoneDevicesFactory phone_device_set_factory(DeviceSetOptions options = {});

// What the session loop does with phone events while it waits for its device: the same hand-overs
// as the pump's (a quality request to the running stream too), to a set of its own made on the
// first event. Make one per link session: the set goes with the handler, letting go of what the
// phone still holds.
std::function<void(const PhoneEvent&)> waiting_phone_event_handler(DeviceParts parts, PhoneDevicesFactory factory);

}  // namespace larkspool::client_vh
