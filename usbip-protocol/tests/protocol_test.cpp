// OP_REP_DEVLIST and OP_REP_IMPORT byte layouts.
#include "usbip-protocol/protocol.h"

#include <gtest/gtest.h>

namespace larkspool::usbip_protocol {
namespace {

// Compares encoded replies with literal bytes at offsets written out as numbers, so a change in
// the layout shows even if the encoder's own constants change with it. The shared device comes
// from build_exported_device, which is why its fixed path and bus id appear among the expected
// values. The same record is looked at behind two prefixes: 12 bytes in a device list, 8 in an
// import reply. The last test replaces the two texts to find the longest that fit.
ExportedDevice pad(std::uint8_t interfaces = 2) {
  DescriptorSummary s;
  s.vendor_id = 0x045E;
  s.product_id = 0x02EA;
  s.bcd_device = 0x0408;
  s.device_class = 0xFF;
  s.device_subclass = 0x47;
  s.device_protocol = 0xD0;
  s.num_configurations = 1;
  s.configuration_value = 1;
  s.num_interfaces = interfaces;
  return build_exported_device(s, SpeedFull);
}

// The range is not checked, so the tests assert the size of the whole reply before they slice it.
Bytes slice(const Bytes& b, std::size_t at, std::size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

TEST(EncodeOpRepDevlist, EmptyListIsTwelveBytes) {
  auto got = encode_op_rep_devlist({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (Bytes{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(EncodeOpRepDevlist, OneDeviceWithTwoInterfaces) {
  std::vector<ExportedDevice> devices = {pad(2)};
  auto got = encode_op_rep_devlist(devices);
  ASSERT_TRUE(got.has_value());
  // Header, device count, one record and a 4-byte entry for each of the two interfaces: 332 bytes.
  ASSERT_EQ(got->size(), 8u + 4 + 312 + 8);
  EXPECT_EQ(slice(*got, 0, 12), (Bytes{0x01, 0x11, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 1}));
  const std::size_t r = 12;  // record start
  // Reading the field as a C string relies on the zero that follows the text inside it.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data() + r)), "/sys/devices/platform/vhci_hcd.0/usb1/1-1");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got->data() + r + 256)), "1-1");
  EXPECT_EQ(slice(*got, r + 288, 12), (Bytes{0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2}));  // busnum, devnum, speed
  // Offset 300 is 288 bytes of text plus three 32-bit numbers. The ids are big-endian here,
  // although the USB descriptors they come from hold them little-endian.
  EXPECT_EQ(slice(*got, r + 300, 12), (Bytes{0x04, 0x5E, 0x02, 0xEA, 0x04, 0x08, 0xFF, 0x47, 0xD0, 1, 1, 2}));
  EXPECT_EQ(slice(*got, got->size() - 8, 8), Bytes(8, 0));
}

TEST(EncodeOpRepImport, HeaderThenTheRecord) {
  auto got = encode_op_rep_import(pad());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 320u);
  EXPECT_EQ(slice(*got, 0, 8), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 0}));
  // The record starts at 8 and its speed at 296, after the texts, busnum and devnum: 8 + 296 =
  // 304.
  EXPECT_EQ(slice(*got, 304, 4), (Bytes{0, 0, 0, 2}));  // speed
  EXPECT_EQ(slice(*got, 308, 4), (Bytes{0x04, 0x5E, 0x02, 0xEA}));
  // A refused import is the header alone, with the status in its last four bytes.
  EXPECT_EQ(encode_op_header(op_rep_import, op_status_no_device), (Bytes{0x01, 0x11, 0x00, 0x03, 0, 0, 0, 4}));
}

TEST(EncodeDeviceRecord, TextFieldsKeepATerminator) {
  struct Case {
    const char* name;
    std::size_t path_len;
    std::size_t busid_len;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"path of 255 bytes", 255, 3, nullptr},
      {"path of 256 bytes", 256, 3, "`path` ocupa 256 bytes y el campo admite 256 contando el terminador"},
      {"busid of 31 bytes", 10, 31, nullptr},
      {"busid of 32 bytes", 10, 32, "`busid` ocupa 32 bytes y el campo admite 32 contando el terminador"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExportedDevice d = pad();
    d.path = std::string(c.path_len, 'p');
    d.busid = std::string(c.busid_len, 'b');
    std::vector<ExportedDevice> list = {d};
    auto devlist = encode_op_rep_devlist(list);
    auto import = encode_op_rep_import(d);
    // Both replies encode the record through the same function, so a text that is too long must
    // fail both.
    if (c.error) {
      ASSERT_FALSE(devlist.has_value());
      ASSERT_FALSE(import.has_value());
      EXPECT_EQ(display_wire_error(devlist.error()), c.error);
      continue;
    }
    ASSERT_TRUE(devlist.has_value() && import.has_value());
    // Skipping the reply header makes the indexes those of the record. A busid of 31 bytes puts
    // its terminator at 256 + 31 = 287, the last byte of the field.
    const std::uint8_t* record = import->data() + 8;
    EXPECT_EQ(record[c.path_len], 0);
    EXPECT_EQ(record[c.path_len - 1], 'p');
    EXPECT_EQ(record[256 + c.busid_len], 0);
  }
  ExportedDevice d = pad();
  d.path = std::string(256, 'p');
  auto refused = encode_device_record(d);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt_wire_error(refused.error()), "StringTooLong { field: \"path\", max: 256, len: 256 }");
}

}  // namespace
}  // namespace larkspool::usbip_protocol
