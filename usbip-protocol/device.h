// The device the local USB/IP server exports, and the values taken from its USB descriptors.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "usbip-protocol/wire.h"

namespace larkspool::usbip_protocol {

// USB speed codes as USB/IP carries them.
enum UsbSpeed : std::uint32_t { SpeedLow = 1, SpeedFull = 2, SpeedHigh = 3, SpeedSuper = 5, SpeedSuperPlus = 6 };

// In the order of its 312-byte wire record.
struct ExportedDevice {
  std::string path;   // at most 255 bytes
  std::string busid;  // at most 31 bytes
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  std::uint32_t speed = SpeedFull;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t bcd_device = 0;
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  std::uint8_t configuration_value = 0;
  std::uint8_t num_configurations = 0;
  std::uint8_t num_interfaces = 0;
};

struct InterfaceClass {
  std::uint8_t class_code = 0;
  std::uint8_t subclass = 0;
  std::uint8_t protocol = 0;
  bool operator==(const InterfaceClass&) const = default;
};

struct DescriptorSummary {
  std::vector<InterfaceClass> interfaces;  // alternate setting 0 only, in order
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t bcd_device = 0;
  std::uint16_t bcd_usb = 0;
  std::uint8_t device_class = 0;
  std::uint8_t device_subclass = 0;
  std::uint8_t device_protocol = 0;
  std::uint8_t max_packet_size0 = 0;
  std::uint8_t num_configurations = 0;
  std::uint8_t configuration_value = 0;
  std::uint8_t num_interfaces = 0;
};

// The device descriptor, then the configuration and what its total length covers; bytes past
// that are ignored.
WireResult<DescriptorSummary> parse_device_descriptors(ByteView descriptors);

// Cuts a device + configuration dump to 18 + wTotalLength bytes; anything else passes unchanged.
Bytes trim_descriptor_tree(ByteView descriptors);

// The one device the bridge exports, as bus 1 port 1.
ExportedDevice build_exported_device(const DescriptorSummary& summary, std::uint32_t speed);

}  // namespace larkspool::usbip_protocol
