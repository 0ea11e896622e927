// Descriptor parsing: a controller's tree parses; each malformed case gives its error and text.
#include "usbip-protocol/device.h"

#include <gtest/gtest.h>

namespace larkspool::usbip_protocol {
namespace {

// Builds small descriptor dumps in memory and checks the summaries, error texts and trimmed sizes
// that come out of them. The two descriptor helpers supply the pieces, and tree joins them behind
// a configuration header whose total length it computes. The first test carries its summary on
// into build_exported_device, while the malformed inputs go through one table that compares the
// displayed error. Trimming uses its own filler buffers, since it looks at no more than four bytes
// and the size.
Bytes device_descriptor() {
  return {18, 1, 0x00, 0x02, 0xFF, 0x47, 0xD0, 64, 0x5E, 0x04, 0xEA, 0x02, 0x08, 0x04, 1, 2, 3, 1};
}

// Subclass and protocol are the same for every interface, so tests tell them apart by class. The
// declared endpoint count of 2 is not read by the parser, so a tree may leave the endpoints out.
Bytes interface_descriptor(std::uint8_t number, std::uint8_t alternate, std::uint8_t cls) {
  return {9, 4, number, alternate, 2, cls, 0x47, 0xD0, 0};
}

// Device descriptor, configuration header declaring `interfaces`, then the given descriptors.
Bytes tree(std::uint8_t interfaces, std::vector<Bytes> parts, int total_adjust = 0) {
  Bytes body;
  for (auto& p : parts) body.insert(body.end(), p.begin(), p.end());
  // The total covers the 9-byte configuration header and the parts, not the device descriptor.
  // total_adjust makes it disagree with the real size: one interface and an adjustment of 5 give 9
  // + 9 + 5 = 23, which the parser turns into an end at 41 for a dump of 36 bytes.
  auto total = static_cast<std::uint16_t>(9 + body.size() + total_adjust);
  Bytes out = device_descriptor();
  Bytes config = {9,    2,   static_cast<std::uint8_t>(total), static_cast<std::uint8_t>(total >> 8), interfaces, 1, 0,
                  0xA0, 0xFA};
  out.insert(out.end(), config.begin(), config.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(ParseDeviceDescriptors, ReadsDeviceAndConfigurationValues) {
  Bytes endpoint = {7, 5, 0x81, 3, 64, 0, 1};
  // Of these four descriptors the endpoint and the second setting of interface 0 must be stepped
  // over, which leaves the two interfaces that the header declares.
  Bytes d = tree(2, {interface_descriptor(0, 0, 0xFF), endpoint, interface_descriptor(0, 1, 0xFF),
                     interface_descriptor(1, 0, 0x03)});
  d.push_back(0xEE);  // past the total length: ignored
  auto s = parse_device_descriptors(d);
  ASSERT_TRUE(s.has_value()) << display_wire_error(s.error());
  EXPECT_EQ(s->vendor_id, 0x045E);
  EXPECT_EQ(s->product_id, 0x02EA);
  EXPECT_EQ(s->bcd_device, 0x0408);
  EXPECT_EQ(s->bcd_usb, 0x0200);
  EXPECT_EQ(s->device_class, 0xFF);
  EXPECT_EQ(s->device_subclass, 0x47);
  EXPECT_EQ(s->device_protocol, 0xD0);
  EXPECT_EQ(s->max_packet_size0, 64);
  EXPECT_EQ(s->num_configurations, 1);
  EXPECT_EQ(s->configuration_value, 1);
  EXPECT_EQ(s->num_interfaces, 2);
  std::vector<InterfaceClass> want = {{0xFF, 0x47, 0xD0}, {0x03, 0x47, 0xD0}};
  EXPECT_EQ(s->interfaces, want);

  // The speed comes from the caller and not from the descriptors. SpeedHigh differs from the
  // field's default, so an argument that got lost would show.
  ExportedDevice e = build_exported_device(*s, SpeedHigh);
  EXPECT_EQ(e.busid, "1-1");
  EXPECT_EQ(e.path, "/sys/devices/platform/vhci_hcd.0/usb1/1-1");
  EXPECT_EQ(e.busnum, 1u);
  EXPECT_EQ(e.devnum, 2u);
  EXPECT_EQ(e.speed, 3u);
  EXPECT_EQ(e.vendor_id, 0x045E);
  EXPECT_EQ(e.num_interfaces, 2);
  EXPECT_EQ(e.configuration_value, 1);
}

struct ErrorCase {
  const char* name;
  Bytes input;
  const char* text;
};

std::vector<ErrorCase> error_cases() {
  Bytes dev = device_descriptor();
  Bytes not_device = dev;
  not_device[1] = 2;
  Bytes short_device = dev;
  short_device[0] = 17;
  Bytes bad_config = tree(1, {interface_descriptor(0, 0, 3)});
  bad_config[19] = 3;
  // The bad descriptor starts at byte 36, after a good interface, so the walk has already advanced
  // once when it meets the length of 0.
  Bytes zero_length = tree(1, {interface_descriptor(0, 0, 3), Bytes{0, 5, 0, 0}});
  // The last part claims 7 bytes and has 4: the walk stands at 36, the end is 40, and 36 + 7 goes
  // past it.
  Bytes past_end = tree(1, {interface_descriptor(0, 0, 3), Bytes{7, 5, 0x81, 3}});
  return {
      {"17 bytes", Bytes(dev.begin(), dev.begin() + 17), "se esperaban 18 bytes y llegaron 17"},
      {"not a device descriptor", Bytes(not_device), "valor 2 no válido para `device`"},
      {"device bLength under 18", Bytes(short_device), "valor 1 no válido para `device`"},
      {"no configuration header", Bytes(dev.begin(), dev.end()), "se esperaban 27 bytes y llegaron 18"},
      {"not a configuration", bad_config, "valor 3 no válido para `configuration`"},
      {"total length past the input", tree(1, {interface_descriptor(0, 0, 3)}, 5),
       "se esperaban 41 bytes y llegaron 36"},
      {"alternate setting does not count", tree(2, {interface_descriptor(0, 0, 3), interface_descriptor(0, 1, 3)}),
       "valor 2 no válido para `bNumInterfaces`"},
      {"bLength 0", zero_length, "valor 0 no válido para `bLength`"},
      {"descriptor past the total length", past_end, "valor 7 no válido para `bLength`"},
  };
}

TEST(ParseDeviceDescriptors, MalformedTreesGiveTheirErrors) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.name);
    auto s = parse_device_descriptors(c.input);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(display_wire_error(s.error()), c.text);
  }
  // Zeros would fail the type check too, but the size is tested first, so the error is still
  // Truncated. This one compares the text of fmt_wire_error, where the table uses
  // display_wire_error.
  auto truncated = parse_device_descriptors(Bytes(17, 0));
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(fmt_wire_error(truncated.error()), "Truncated { expected: 18, got: 17 }");
}

TEST(TrimDescriptorTree, CutsToTheConfigurationTotalLength) {
  struct Case {
    const char* name;
    Bytes input;
    std::size_t want;
  };
  Bytes forty(40, 0xAB);
  forty[1] = 1;
  forty[19] = 2;
  Bytes total9 = forty;
  total9[20] = 9;
  total9[21] = 0;
  Bytes total60 = forty;
  total60[20] = 60;
  total60[21] = 0;
  // Copied from the buffer with a total of 9, so a result of 40 and not 27 shows that the type
  // byte at 19 alone prevents the cut.
  Bytes not_config = total9;
  not_config[19] = 4;
  // Both type bytes match here, but the total's high byte would be at index 21, one past the end,
  // so the input must come back whole.
  Bytes exactly21(21, 0);
  exactly21[1] = 1;
  exactly21[19] = 2;
  const Case cases[] = {
      {"empty", {}, 0},
      {"21 bytes whatever they hold", exactly21, 21},
      {"total 9", total9, 27},
      {"total 60 past the end", total60, 40},
      {"no configuration after the device", not_config, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes got = trim_descriptor_tree(c.input);
    ASSERT_EQ(got.size(), c.want);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), c.input.begin()));
  }
}

}  // namespace
}  // namespace larkspool::usbip_protocol
