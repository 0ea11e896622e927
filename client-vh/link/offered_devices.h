// The devices the server offers: which one it offered last, the USB speed it reported for each,
// and the list the interface's device selector shows (the "devices" event). The cells live in the
// context; a poisoned lock gives the stated fallback, never a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client-vh/context/bridge_context.h"
#include "client-vh/link/server_records.h"

namespace larkspool::client_vh {

constexpr std::size_t max_offered_devices = 32;
// What a speed report that tells nothing useful gives.
constexpr int no_speed = -1;

// The device of the latest offer decoded; empty until the first.
void set_active_device_id(OfferedDeviceCells& cells, std::uint16_t vid, std::uint16_t pid);
std::optional<DeviceId> active_device_id(OfferedDeviceCells& cells);

// A 0x53 report for the active device: overwrites its row or adds one while fewer than 32 exist.
void record_speed_report(OfferedDeviceCells& cells, std::uint8_t speed_code);
// The USB/IP speed code reported for the device (1, 2, 3, 5 or 6), or no_speed.
int offered_device_kind(OfferedDeviceCells& cells, std::uint16_t vid, std::uint16_t pid);

// What the selector's list uses of the bridge: the offered devices' cells, the chosen device's
// cell, the "devices" text kept for pages that open later and the events it goes out on.
struct DeviceListParts : PartsOf<part::Events, part::Devices, part::OfferedDevices, part::Cells> {
  using PartsOf::PartsOf;
};

// Empties the selector's list; publishes nothing.
void clear_device_list(OfferedDeviceCells& cells);
// Adds or updates the offer's entry (in place, keeping its position) and publishes the whole list.
void publish_devices(const DeviceListParts& parts, const DeviceOffer& offer);
// The "devices" text for a list, `current` marking the chosen device.
std::string devices_json(const std::vector<DeviceListEntry>& entries, DeviceId current);

}  // namespace larkspool::client_vh
