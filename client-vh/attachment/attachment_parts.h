// What one attachment and its server pump use of the bridge's shared state, and nothing else.
#pragma once

#include <memory>

#include "client-vh/attachment/link_latency.h"
#include "client-vh/attachment/phone_devices.h"
#include "client-vh/context/bridge_context.h"
#include "client-vh/link/offered_devices.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

// What a cursor probe after a click uses: the count of probes waiting and the probes' sequence,
// the pool it runs on, and the slot its state text goes to the vibration control through.
struct CursorProbeParts : PartsOf<part::Signals, part::BlockingPool, part::PhoneNotes> {
  using PartsOf::PartsOf;
};

// What the server pump uses: the phone's devices' parts, which it also reads itself (the notes and
// state texts for the phone, the page's "pad" event, the running host its quality requests go to),
// the device list the phone's offers go to, the cursor probes after its clicks, and the log.
struct PumpParts : PartsOf<part::Log> {
  PumpParts() = default;
  explicit PumpParts(const BridgeContext& context)
      : PartsOf(context), devices(context), device_list(context), cursor_probe(context) {}
  DeviceParts devices;
  DeviceListParts device_list;
  CursorProbeParts cursor_probe;
};

// What one attachment uses: the events its haptics tell the page, the slots that hold its haptic
// command and phone-notes senders while it runs, the cells whose switch ends it, the log, and its
// latency task's and pump's parts.
struct AttachmentParts : PartsOf<part::Events, part::HapticCommands, part::PhoneNotes, part::Cells, part::Log> {
  AttachmentParts() = default;
  explicit AttachmentParts(const BridgeContext& context) : PartsOf(context), latency(context), pump(context) {}
  LatencyTaskParts latency;
  PumpParts pump;
};

}  // namespace larkspool::client_vh
