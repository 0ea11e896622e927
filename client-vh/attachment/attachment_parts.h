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
// the pool it runs on, and the slot its state text goes to the vibration control through. Every
// part is handed in.
struct CursorProbeParts {
  std::shared_ptr<BridgeSignals> signals;
  std::shared_ptr<core::BlockingPool> blocking_pool;
  std::shared_ptr<PhoneNotesSlot> phone_notes;
};

// What the server pump uses: the phone's devices' parts, which it also reads itself (the notes and
// state texts for the phone, the page's "pad" event, the running host its
// quality requests go to), the device list the phone's offers go to, and the cursor probes after
// its clicks. Every part is handed in.
struct PumpParts {
  DeviceParts devices;
  DeviceListParts device_list;
  CursorProbeParts cursor_probe;
  // Where its lines go: the program's log, or the sink a test reads.
  core::Log log;
};

// What one attachment uses: the events its haptics tell the page, the slots that hold its haptic
// command and phone-notes senders while it runs, the cells whose switch ends it, and its latency
// task's and pump's parts. Every part is handed in.
struct AttachmentParts {
  UiEventSender events;
  std::shared_ptr<HapticCommandSlot> haptic_commands;
  std::shared_ptr<PhoneNotesSlot> phone_notes;
  std::shared_ptr<client_vh::SwitchCells> cells;
  LatencyTaskParts latency;
  PumpParts pump;
  // Where its lines go: the program's log, or the sink a test reads.
  core::Log log;
};

}  // namespace larkspool::client_vh
