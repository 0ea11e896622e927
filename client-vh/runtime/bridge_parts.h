// The bridge's shared state split into the record each bridge task is handed (the page's and the
// updater's are split beside the state, in context/). With the supervisor that makes the state, the
// one place in the runtime that reads it whole. Each record is filled with every part set.
#pragma once

#include "client-vh/attachment/attachment_parts.h"
#include "client-vh/attachment/link_latency.h"
#include "client-vh/attachment/phone_devices.h"
#include "client-vh/context/bridge_context.h"
#include "client-vh/link/connect.h"
#include "client-vh/link/offered_devices.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/server_switching.h"
#include "client-vh/runtime/session_state.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/usbip/usbip_attach.h"

namespace larkspool::client_vh {

// The bridge runtime's, with its sessions' and its watcher's within.
RuntimeTaskParts runtime_task_parts(const BridgeContext& context);
SessionParts session_parts(const BridgeContext& context);
WatcherParts watcher_parts(const BridgeContext& context);
HostTaskParts host_task_parts(const BridgeContext& context);

// A session's pieces.
ConnectParts connect_parts(const BridgeContext& context);
UsbipParts usbip_parts(const BridgeContext& context);
DeviceListParts device_list_parts(const BridgeContext& context);

// An attachment's, with its pump's, its latency task's and the phone's devices' within.
AttachmentParts attachment_parts(const BridgeContext& context);
PumpParts pump_parts(const BridgeContext& context);
LatencyTaskParts latency_task_parts(const BridgeContext& context);
DeviceParts device_parts(const BridgeContext& context);
CursorProbeParts cursor_probe_parts(const BridgeContext& context);

}  // namespace larkspool::client_vh
