// The bridge's shared state split into each task's record.
#include "client-vh/runtime/bridge_parts.h"

namespace larkspool::client_vh {

RuntimeTaskParts runtime_task_parts(const BridgeContext& context) {
  return RuntimeTaskParts{
      .events = context.events,
      .status = context.status,
      .info = context.info,
      .settings = context.settings,
      .link_store = context.link_store,
      .knock = context.knock,
      .cells = context.cells,
      .signals = context.signals,
      .blocking_pool = context.blocking_pool,
      .watcher = watcher_parts(context),
      .session = session_parts(context),
      .devices = device_parts(context),
      .log = context.log,
      .places = context.places,
  };
}

SessionParts session_parts(const BridgeContext& context) {
  return SessionParts{
      .events = context.events,
      .status = context.status,
      .meta = context.meta,
      .signals = context.signals,
      .cells = context.cells,
      .notes_to_phone = context.notes_to_phone,
      .device_list = device_list_parts(context),
      .connect = connect_parts(context),
      .usbip = usbip_parts(context),
      .attachment = attachment_parts(context),
      .log = context.log,
      .places = context.places,
  };
}

WatcherParts watcher_parts(const BridgeContext& context) {
  return WatcherParts{
      .settings = context.settings, .cells = context.cells, .signals = context.signals, .log = context.log};
}

HostTaskParts host_task_parts(const BridgeContext& context) {
  return HostTaskParts{
      .events = context.events,
      .host_slot = context.host_slot,
      .settings = context.settings,
      .blocking_pool = context.blocking_pool,
      .signals = context.signals,
      .knock = context.knock,
      .link_store = context.link_store,
      .cells = context.cells,
      .log = context.log,
      .places = context.places,
  };
}

ConnectParts connect_parts(const BridgeContext& context) {
  return ConnectParts{
      .events = context.events,
      .status = context.status,
      .pairing_code = context.pairing_code,
      .link_store = context.link_store,
      .knock = context.knock,
      .cells = context.cells,
      .notes_to_phone = context.notes_to_phone,
      .settings = context.settings,
      .log = context.log,
      .places = context.places,
  };
}

UsbipParts usbip_parts(const BridgeContext& context) {
  return UsbipParts{
      .events = context.events,
      .status = context.status,
      .signals = context.signals,
      .blocking_pool = context.blocking_pool,
      .cells = context.cells,
      .log = context.log,
      .tool_search_path = context.places.platform.search_path,
  };
}

DeviceListParts device_list_parts(const BridgeContext& context) {
  return DeviceListParts{
      .events = context.events,
      .devices = context.devices,
      .offered_devices = context.offered_devices,
      .cells = context.cells,
  };
}

AttachmentParts attachment_parts(const BridgeContext& context) {
  return AttachmentParts{
      .events = context.events,
      .haptic_commands = context.haptic_commands,
      .phone_notes = context.phone_notes,
      .cells = context.cells,
      .latency = latency_task_parts(context),
      .pump = pump_parts(context),
      .log = context.log,
  };
}

PumpParts pump_parts(const BridgeContext& context) {
  return PumpParts{
      .devices = device_parts(context),
      .device_list = device_list_parts(context),
      .cursor_probe = cursor_probe_parts(context),
      .log = context.log,
  };
}

LatencyTaskParts latency_task_parts(const BridgeContext& context) {
  return LatencyTaskParts{.events = context.events, .window_shown = context.window_shown};
}

DeviceParts device_parts(const BridgeContext& context) {
  return DeviceParts{
      .events = context.events,
      .window_shown = context.window_shown,
      .settings = context.settings,
      .notes_to_phone = context.notes_to_phone,
      .phone_notes = context.phone_notes,
      .signals = context.signals,
      .host_slot = context.host_slot,
      .log = context.log,
      .places = context.places,
  };
}

CursorProbeParts cursor_probe_parts(const BridgeContext& context) {
  return CursorProbeParts{
      .signals = context.signals,
      .blocking_pool = context.blocking_pool,
      .phone_notes = context.phone_notes,
  };
}

}  // namespace larkspool::client_vh
