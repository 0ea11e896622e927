// A USB/IP client for tests, written from the protocol independently of the bridge's encoders: the
// device list and import requests, then CMD_SUBMIT / CMD_UNLINK on an imported connection. Blocking,
// every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"

namespace larkspool::testkit {

struct UsbipDeviceRecord {
  std::string path;
  std::string busid;
  std::uint32_t busnum = 0;
  std::uint32_t devnum = 0;
  std::uint32_t speed = 0;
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

struct UsbipInterface {
  std::uint8_t class_code = 0, subclass = 0, protocol = 0;
};

struct DevlistReply {
  std::uint16_t version = 0;
  std::uint32_t status = 0;
  std::vector<UsbipDeviceRecord> devices;
  std::vector<std::vector<UsbipInterface>> interfaces;  // per device
  Bytes raw;                                            // everything the server sent
};

struct ImportReply {
  std::uint16_t version = 0;
  std::uint16_t code = 0;
  std::uint32_t status = 0;
  std::optional<UsbipDeviceRecord> device;  // when the status is 0
  Bytes raw;                                // the bytes read: 8 for a refusal, 320 for an import
};

struct UsbipSubmit {
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0x00010002;
  std::uint32_t direction = 0;  // 0 out, 1 in
  std::uint32_t endpoint = 0;
  std::uint32_t transfer_flags = 0;
  std::int32_t transfer_buffer_length = 0;
  std::int32_t interval = 0;
  std::uint8_t setup[8] = {};
  Bytes out_data;
};

// RET_SUBMIT (command 3) or RET_UNLINK (command 4).
struct UsbipReturn {
  std::uint32_t command = 0;
  std::uint32_t seqnum = 0;
  std::uint32_t devid = 0;
  std::uint32_t direction = 0;
  std::uint32_t endpoint = 0;
  std::int32_t status = 0;
  std::int32_t actual_length = 0;  // RET_SUBMIT
  Bytes in_data;                   // RET_SUBMIT of an IN transfer
};

class UsbipTestClient {
 public:
  UsbipTestClient(UsbipTestClient&& other) noexcept;
  UsbipTestClient& operator=(UsbipTestClient&& other) noexcept;
  ~UsbipTestClient();

  static core::Result<UsbipTestClient> connect(std::uint16_t port,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // OP_REQ_DEVLIST, then the whole reply up to the server's close.
  core::Result<DevlistReply> request_devlist();
  // OP_REQ_IMPORT; the connection stays open after an accepted import for the URB traffic.
  core::Result<ImportReply> request_import(const std::string& busid);
  // Raw bytes, for malformed requests.
  core::Result<void> send_raw(const Bytes& bytes);
  // True once the server has closed the connection (read gives end of stream) within the timeout.
  bool wait_closed(std::chrono::milliseconds timeout);

  core::Result<void> submit(const UsbipSubmit& submit);
  core::Result<void> unlink(std::uint32_t seqnum, std::uint32_t unlink_seqnum, std::uint32_t devid = 0x00010002);
  // The next RET_SUBMIT or RET_UNLINK; IN data follows a RET_SUBMIT whose CMD_SUBMIT was IN.
  core::Result<UsbipReturn> read_return();

  void close();

 private:
  explicit UsbipTestClient(int fd) : fd_(fd) {}
  core::Result<void> read_exact(std::uint8_t* data, std::size_t size);
  int fd_ = -1;
  std::map<std::uint32_t, std::uint32_t> directions_;  // seqnum -> direction of submits in flight
};

// Parses one 312-byte device record.
UsbipDeviceRecord parse_device_record(const std::uint8_t* record);

}  // namespace larkspool::testkit
