// Offered devices, their speeds and the selector's list.
#include "client-vh/link/offered_devices.h"

#include <fmt/format.h>

#include "client-vh/context/cells.h"
#include "client-vh/context/ui_events.h"
#include "core/locked.h"
#include "core/text/json_writer.h"

namespace larkspool::client_vh {

// Remembers which USB device the server offered last, files each speed report under that device,
// and keeps the selector's list with its JSON text. A speed report carries no device of its own,
// so the active device must be set before it arrives or the report is dropped. Each cell has its
// own lock, and its contents are read or changed inside a callback run by `with`.
void set_active_device_id(OfferedDeviceCells& cells, std::uint16_t vid, std::uint16_t pid) {
  cells.active.set(DeviceId{vid, pid});
}

std::optional<DeviceId> active_device_id(OfferedDeviceCells& cells) {
  return cells.active.get().value_or(std::nullopt);
}

void record_speed_report(OfferedDeviceCells& cells, std::uint8_t speed_code) {
  auto active = active_device_id(cells);
  if (!active) return;
  // Looking for the row first lets a known device's speed still change when the table is full;
  // with 32 rows, a report for a 33rd device is dropped.
  cells.speeds.with([&](std::vector<DeviceSpeedRow>& rows) {
    for (auto& row : rows) {
      if (row.vid == active->first && row.pid == active->second) {
        row.speed_code = speed_code;
        return;
      }
    }
    if (rows.size() < max_offered_devices) rows.push_back({active->first, active->second, speed_code});
  });
}

int offered_device_kind(OfferedDeviceCells& cells, std::uint16_t vid, std::uint16_t pid) {
  auto code = cells.speeds.with([&](std::vector<DeviceSpeedRow>& rows) -> int {
    for (const auto& row : rows)
      if (row.vid == vid && row.pid == pid) return row.speed_code;
    return no_speed;
  });
  // Rows hold the code as it was received, so the filtering happens here: a stored 0 or 4 gives
  // the same no_speed as a device without a row.
  switch (code.value_or(no_speed)) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 3;
    case 5: return 5;
    case 6: return 6;
    default: return no_speed;  // 4 is wireless: nothing USB/IP can carry
  }
}

void clear_device_list(OfferedDeviceCells& cells) {
  cells.list.with([](std::vector<DeviceListEntry>& list) { list.clear(); });
}

std::string devices_json(const std::vector<DeviceListEntry>& entries, DeviceId current) {
  std::string out = "[";
  for (const auto& entry : entries) {
    // A size of 1 means that only the opening bracket is there, so the first entry gets no comma.
    if (out.size() > 1) out += ',';
    bool is_current = entry.vid == current.first && entry.pid == current.second;
    out += fmt::format("{{\"name\":{},\"meta\":{},\"vid\":\"{:04x}\",\"pid\":\"{:04x}\",\"inUse\":{},\"current\":{}}}",
                       core::json_escape_into(entry.name),
                       core::json_escape_into(fmt::format("{} \u00b7 {:04x}:{:04x}", entry.meta, entry.vid, entry.pid)),
                       entry.vid, entry.pid, entry.in_use, is_current);
  }
  out += ']';
  return out;
}

void publish_devices(const DeviceListParts& parts, const DeviceOffer& offer) {
  DeviceId current = parts.cells->selected_device_value();
  // The text is built under the list's lock, so it matches the list this offer has just changed;
  // publishing waits until the lock is released.
  auto text = parts.offered_devices->list.with([&](std::vector<DeviceListEntry>& list) {
    DeviceListEntry entry{offer.product.empty() ? "Dispositivo" : offer.product, offer.manufacturer, offer.vid,
                          offer.pid, offer.in_use};
    bool found = false;
    for (auto& existing : list) {
      if (existing.vid == offer.vid && existing.pid == offer.pid) {
        existing = std::move(entry);
        found = true;
        break;
      }
    }
    if (!found) list.push_back(std::move(entry));
    return devices_json(list, current);
  });
  if (!text) return;
  publish_kept(parts.events, *parts.devices, "devices", std::move(*text));
}

}  // namespace larkspool::client_vh
