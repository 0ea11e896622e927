// The devices the server offers: which one it offered last, the USB speed it reported for each,
// and the list the interface's device selector shows (the "devices" event). Process-wide cells,
// each behind its own short lock; a poisoned lock gives the stated fallback, never a failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client-vh/context/bridge_context.h"
#include "client-vh/link/server_records.h"

namespace larkspool::client_vh {

using DeviceId = std::pair<std::uint16_t, std::uint16_t>;  // vendor id, product id

constexpr std::size_t max_offered_devices = 32;
// What a speed report that tells nothing useful gives.
constexpr int no_speed = -1;

struct DeviceListEntry {
  std::string name;  // the offer's product, "Dispositivo" when empty
  std::string meta;  // the offer's manufacturer
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  bool in_use = false;
};

// The device of the latest offer decoded; empty until the first.
void set_active_device_id(std::uint16_t vid, std::uint16_t pid);
std::optional<DeviceId> active_device_id();

// A 0x53 report for the active device: overwrites its row or adds one while fewer than 32 exist.
void record_speed_report(std::uint8_t speed_code);
// The USB/IP speed code reported for the device (1, 2, 3, 5 or 6), or no_speed.
int offered_device_kind(std::uint16_t vid, std::uint16_t pid);

// Empties the selector's list; publishes nothing.
void clear_device_list();
// Adds or updates the offer's entry (in place, keeping its position) and publishes the whole list.
void publish_devices(BridgeContext& context, const DeviceOffer& offer);
// The "devices" text for a list, `current` marking the chosen device.
std::string devices_json(const std::vector<DeviceListEntry>& entries, DeviceId current);

// Tests only: back to the state at process start.
void reset_offered_devices_for_test();

}  // namespace larkspool::client_vh
