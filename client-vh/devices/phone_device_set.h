// The phone's devices on this PC as one hand-over for the pump and the session loop: the virtual
// pad and the clipboard here; pointer, keys, the encoder request and the microphone go to `rest`.
#pragma once

#include <functional>
#include <memory>

#include "client-vh/attachment/phone_devices.h"
#include "client-vh/devices/clipboard_exchange.h"
#include "client-vh/devices/virtual_pad.h"

namespace larkspool::client_vh {

struct DeviceSetOptions {
  PadOptions pad;
  ClipboardExchange* clipboard = nullptr;                  // none: the process's exchange
  std::function<std::unique_ptr<PhoneDevices>(const BridgeContext&, std::shared_ptr<PadMouseShared>)> rest;  // none: counted
};

std::unique_ptr<PhoneDevices> make_phone_device_set(const BridgeContext& context,
                                                    std::shared_ptr<PadMouseShared> pad_mouse,
                                                    DeviceSetOptions options = {});
PhoneDevicesFactory phone_device_set_factory(DeviceSetOptions options = {});

// What the session loop does with phone events while it waits for its device: the same hand-overs
// as the pump's, to a set of its own made on the first event.
std::function<void(const PhoneEvent&)> waiting_phone_event_handler(BridgeContext context, PhoneDevicesFactory factory);

}  // namespace larkspool::client_vh
