// Wire error texts, bridge error texts and the 64-byte text fields.
#include "usbip-protocol/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace larkspool::usbip_protocol {
namespace {

// Pins the exact wording of the wire and bridge error texts, so a changed word, quote or field
// order in the formatting code fails here. Errors are built by hand and passed to the display,
// debug and to_error functions, with no parser or connection involved. The later tests wrap the
// same wire errors in a bridge error and in a descriptor tree error.
TEST(WireError, TextsAndDebugForms) {
  struct Case {
    WireError error;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {Truncated{27, 20}, "se esperaban 27 bytes y llegaron 20", "Truncated { expected: 27, got: 20 }"},
      {StringTooLong{"busid", 32, 40}, "`busid` ocupa 40 bytes y el campo admite 32 contando el terminador",
       "StringTooLong { field: \"busid\", max: 32, len: 40 }"},
      {InvalidValue{"bLength", 0}, "valor 0 no válido para `bLength`", "InvalidValue { field: \"bLength\", value: 0 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_wire_error(c.error), c.text);
    EXPECT_EQ(fmt_wire_error(c.error), c.debug);
    // The general error must carry the user's text, not the debug form.
    EXPECT_EQ(to_error(c.error).detail, c.text);
  }
}

TEST(BridgeError, WrapsWireAndIoErrors) {
  BridgeError wire{WireError{Truncated{18, 17}}};
  EXPECT_EQ(display_bridge_error(wire), "formato USB/IP inválido: se esperaban 18 bytes y llegaron 17");
  EXPECT_EQ(fmt_bridge_error(wire), "Wire(Truncated { expected: 18, got: 17 })");

  BridgeError io{core::Error{core::Errc::link_lost, "Connection reset by peer", {}}};
  EXPECT_EQ(display_bridge_error(io), "error de E/S en el puente: Connection reset by peer");
  EXPECT_EQ(fmt_bridge_error(io), "Io(\"Connection reset by peer\")");
  // The code comes from the wrapped I/O error; a wire cause would give invalid instead.
  EXPECT_EQ(to_error(io).code, core::Errc::link_lost);
  EXPECT_EQ(to_error(io).detail, "error de E/S en el puente: Connection reset by peer");
}

TEST(DescriptorTreeError, NamesTheTreeAndKeepsTheCause) {
  core::Error e = descriptor_tree_error(InvalidValue{"bNumInterfaces", 2});
  EXPECT_EQ(e.detail, "árbol de descriptores");
  // ASSERT ends the test here on a wrong count, so causes[0] below is not read from an empty list.
  ASSERT_EQ(e.causes.size(), 1u);
  EXPECT_EQ(e.causes[0], "valor 2 no válido para `bNumInterfaces`");
}

}  // namespace
}  // namespace larkspool::usbip_protocol
