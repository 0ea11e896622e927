// USB/IP operation codes and the replies the local server sends to the device list and import
// requests (all numbers big-endian).
#pragma once

#include <cstdint>
#include <span>

#include "usbip-protocol/device.h"
#include "usbip-protocol/wire.h"

namespace larkspool::usbip_protocol {

constexpr std::uint16_t usbip_version = 0x0111;
constexpr std::uint16_t op_req_devlist = 0x8005;
constexpr std::uint16_t op_rep_devlist = 0x0005;
constexpr std::uint16_t op_req_import = 0x8003;
constexpr std::uint16_t op_rep_import = 0x0003;

constexpr std::size_t op_header_size = 8;
constexpr std::size_t device_record_size = 312;
constexpr std::size_t import_busid_size = 32;  // the busid field that follows OP_REQ_IMPORT's header
constexpr std::uint32_t op_status_ok = 0;
constexpr std::uint32_t op_status_no_device = 4;  // import of a busid that is not exported

// version, code, status.
Bytes encode_op_header(std::uint16_t code, std::uint32_t status);

// The 312-byte device record.
WireResult<Bytes> encode_device_record(const ExportedDevice& device);

// Header, device count, then each record followed by a zeroed 4-byte entry per interface.
WireResult<Bytes> encode_op_rep_devlist(std::span<const ExportedDevice> devices);

// Header and the device record: 320 bytes.
WireResult<Bytes> encode_op_rep_import(const ExportedDevice& device);

}  // namespace larkspool::usbip_protocol
