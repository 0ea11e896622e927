// What the server offered, as the session, the attachment and the device selector share it: the
// device of its latest offer, the USB speed it reported for each, and the selector's list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/locked.h"

namespace larkspool::client_vh {

using DeviceId = std::pair<std::uint16_t, std::uint16_t>;  // vendor id, product id

struct DeviceListEntry {
  std::string name;  // the offer's product, "Dispositivo" when empty
  std::string meta;  // the offer's manufacturer
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  bool in_use = false;
};

struct DeviceSpeedRow {
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint8_t speed_code = 0;
};

// Each cell behind its own short lock.
struct OfferedDeviceCells {
  core::Locked<std::optional<DeviceId>> active;
  core::Locked<std::vector<DeviceSpeedRow>> speeds;
  core::Locked<std::vector<DeviceListEntry>> list;
};

}  // namespace larkspool::client_vh
