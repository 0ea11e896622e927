// USB descriptor parsing for the exported device (USB descriptor fields are little-endian).
#include "usbip-protocol/device.h"

#include <algorithm>

#include "core/little_endian.h"

namespace larkspool::usbip_protocol {

namespace {

// Turns a raw dump of a device descriptor and its configuration into a DescriptorSummary, and a
// summary into the device that the server announces. parse_device_descriptors checks each size
// before it reads the fields behind it, walks the configuration by descriptor length and returns a
// summary only when the interface count agrees. build_exported_device copies those values beside a
// fixed path and bus position. trim_descriptor_tree stands apart: it checks far less and reports
// no errors.
constexpr std::size_t device_descriptor_size = 18;
constexpr std::size_t config_header_end = device_descriptor_size + 9;
constexpr std::uint8_t type_device = 1;
constexpr std::uint8_t type_configuration = 2;
constexpr std::uint8_t type_interface = 4;

}  // namespace

WireResult<DescriptorSummary> parse_device_descriptors(ByteView d) {
  if (d.size() < device_descriptor_size) return std::unexpected(Truncated{device_descriptor_size, d.size()});
  if (d[0] < device_descriptor_size || d[1] != type_device) return std::unexpected(InvalidValue{"device", d[1]});
  if (d.size() < config_header_end) return std::unexpected(Truncated{config_header_end, d.size()});
  if (d[18] < 9 || d[19] != type_configuration) return std::unexpected(InvalidValue{"configuration", d[19]});

  // The total at bytes 20 and 21 counts from the configuration header, so the 18 bytes of the
  // device descriptor are added: a total of 23 ends at 41.
  std::size_t end = device_descriptor_size + core::get_le16(&d[20]);
  if (end > d.size()) return std::unexpected(Truncated{end, d.size()});

  DescriptorSummary s;
  for (std::size_t at = config_header_end; at < end;) {
    std::uint8_t length = d[at];
    // A length of 0 would hold the loop in place forever, and 1 leaves no room for the type byte.
    // The bound against end keeps the reads up to at + 7 inside the input.
    if (length < 2 || at + length > end) return std::unexpected(InvalidValue{"bLength", length});
    if (length >= 9 && d[at + 1] == type_interface && d[at + 3] == 0)
      s.interfaces.push_back(InterfaceClass{d[at + 5], d[at + 6], d[at + 7]});
    at += length;
  }
  s.num_interfaces = d[22];
  // Only alternate setting 0 was collected, so an interface with two settings counts once here.
  if (s.interfaces.size() != s.num_interfaces) return std::unexpected(InvalidValue{"bNumInterfaces", d[22]});

  s.bcd_usb = core::get_le16(&d[2]);
  s.device_class = d[4];
  s.device_subclass = d[5];
  s.device_protocol = d[6];
  s.max_packet_size0 = d[7];
  s.vendor_id = core::get_le16(&d[8]);
  s.product_id = core::get_le16(&d[10]);
  s.bcd_device = core::get_le16(&d[12]);
  s.num_configurations = d[17];
  s.configuration_value = d[23];
  return s;
}

Bytes trim_descriptor_tree(ByteView d) {
  std::size_t keep = d.size();
  // More than 21 bytes are needed for the total's high byte at index 21 to exist. The minimum
  // covers a total that claims too much: 60 in a 40-byte dump keeps 40.
  if (d.size() > 21 && d[1] == type_device && d[19] == type_configuration)
    keep = std::min(d.size(), device_descriptor_size + core::get_le16(&d[20]));
  return Bytes(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(keep));
}

ExportedDevice build_exported_device(const DescriptorSummary& summary, std::uint32_t speed) {
  ExportedDevice device;
  device.path = "/sys/devices/platform/vhci_hcd.0/usb1/1-1";
  device.busid = "1-1";
  device.busnum = 1;
  device.devnum = 2;
  device.speed = speed;
  device.vendor_id = summary.vendor_id;
  device.product_id = summary.product_id;
  device.bcd_device = summary.bcd_device;
  device.device_class = summary.device_class;
  device.device_subclass = summary.device_subclass;
  device.device_protocol = summary.device_protocol;
  device.num_configurations = summary.num_configurations;
  device.configuration_value = summary.configuration_value;
  device.num_interfaces = summary.num_interfaces;
  return device;
}

}  // namespace larkspool::usbip_protocol
