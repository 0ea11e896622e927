// Encoders of the OP_REP_DEVLIST and OP_REP_IMPORT replies.
#include "usbip-protocol/protocol.h"

#include <string_view>

#include "core/big_endian.h"

namespace larkspool::usbip_protocol {

namespace {

// The text and at least one zero byte after it.
WireResult<void> put_text_field(Bytes& out, std::string_view field, const std::string& text, std::size_t size) {
  // A text as long as its field is refused, because no byte would be left for the terminator: 255
  // bytes fit a field of 256, 256 do not.
  if (text.size() >= size) return std::unexpected(StringTooLong{std::string(field), size, text.size()});
  out.insert(out.end(), text.begin(), text.end());
  // The zero fill brings the field to exactly its size, so what follows keeps a fixed offset:
  // busid at 256, busnum at 288.
  out.insert(out.end(), size - text.size(), 0);
  return {};
}

}  // namespace

Bytes encode_op_header(std::uint16_t code, std::uint32_t status) {
  Bytes out;
  out.reserve(op_header_size);
  core::append_be16(out, usbip_version);
  core::append_be16(out, code);
  core::append_be32(out, status);
  return out;
}

// The fields follow one another without gaps: 288 bytes of text, three 32-bit numbers, three
// 16-bit numbers and six single bytes make 312. A text that does not fit returns its error and the
// partial record is dropped.
WireResult<Bytes> encode_device_record(const ExportedDevice& d) {
  Bytes out;
  out.reserve(device_record_size);
  if (auto r = put_text_field(out, "path", d.path, 256); !r) return std::unexpected(r.error());
  if (auto r = put_text_field(out, "busid", d.busid, 32); !r) return std::unexpected(r.error());
  core::append_be32(out, d.busnum);
  core::append_be32(out, d.devnum);
  core::append_be32(out, d.speed);
  core::append_be16(out, d.vendor_id);
  core::append_be16(out, d.product_id);
  core::append_be16(out, d.bcd_device);
  out.push_back(d.device_class);
  out.push_back(d.device_subclass);
  out.push_back(d.device_protocol);
  out.push_back(d.configuration_value);
  out.push_back(d.num_configurations);
  out.push_back(d.num_interfaces);
  return out;
}

WireResult<Bytes> encode_op_rep_devlist(std::span<const ExportedDevice> devices) {
  Bytes out = encode_op_header(op_rep_devlist, op_status_ok);
  // The count is written before any record, which holds because one record that fails makes the
  // whole reply fail; no device is skipped.
  core::append_be32(out, static_cast<std::uint32_t>(devices.size()));
  for (const auto& device : devices) {
    auto record = encode_device_record(device);
    if (!record) return std::unexpected(record.error());
    out.insert(out.end(), record->begin(), record->end());
    // One entry per interface follows each record; the driver takes them as zeros.
    out.insert(out.end(), 4 * static_cast<std::size_t>(device.num_interfaces), 0);
  }
  return out;
}

WireResult<Bytes> encode_op_rep_import(const ExportedDevice& device) {
  // Encoding the record first lets a text that is too long return its error before a success
  // header is built.
  auto record = encode_device_record(device);
  if (!record) return std::unexpected(record.error());
  Bytes out = encode_op_header(op_rep_import, op_status_ok);
  out.insert(out.end(), record->begin(), record->end());
  return out;
}

}  // namespace larkspool::usbip_protocol
