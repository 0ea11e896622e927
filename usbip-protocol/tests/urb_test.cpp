// CMD_SUBMIT reading and the RET_SUBMIT and RET_UNLINK byte layouts.
#include "usbip-protocol/urb.h"

#include <gtest/gtest.h>

namespace larkspool::usbip_protocol {
namespace {

// Checks the parsing of a submit header and the bytes of three replies against literal values. The
// helper starts from 48 zero bytes and sets single bytes of the big-endian fields, so the
// direction is the only thing that varies between calls. The one test parses an accepted and a
// refused direction, then builds a successful reply, a failed one and an unlink reply, none of
// which depends on the others.
std::array<std::uint8_t, 48> submit_header(std::uint32_t direction) {
  std::array<std::uint8_t, 48> h{};
  h[3] = 1;
  h[7] = 9;  // seqnum 9
  h[15] = static_cast<std::uint8_t>(direction);
  h[19] = 1;                                               // ep 1
  h[24] = 0xFF, h[25] = 0xFF, h[26] = 0xFF, h[27] = 0xF0;  // transfer_buffer_length -16
  h[40] = 0x80, h[41] = 0x06;
  return h;
}

TEST(UrbMessages, SubmitParsingAndReplies) {
  auto in = parse_cmd_submit(submit_header(1));
  ASSERT_TRUE(in);
  EXPECT_EQ(in->seqnum, 9u);
  EXPECT_EQ(in->ep, 1u);
  EXPECT_EQ(in->buffer_length(), 0u);  // negative counts as 0
  EXPECT_EQ(in->setup[1], 0x06);

  auto bad = parse_cmd_submit(submit_header(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().detail, "formato USB/IP inválido: valor 2 no válido para `direction`");

  Bytes ok = build_ret_submit(0x01020304, 0, 2, Bytes{0xAA, 0xBB});
  ASSERT_EQ(ok.size(), 50u);
  EXPECT_EQ((Bytes(ok.begin(), ok.begin() + 8)), (Bytes{0, 0, 0, 3, 1, 2, 3, 4}));
  // These 16 bytes are status 0, actual length 2, start frame 0 and a packet count of -1.
  EXPECT_EQ((Bytes(ok.begin() + 20, ok.begin() + 36)),
            (Bytes{0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ((Bytes(ok.begin() + 48, ok.end())), (Bytes{0xAA, 0xBB}));

  Bytes failed = build_ret_submit(5, -32, 9, Bytes{1, 2, 3});
  ASSERT_EQ(failed.size(), 48u);  // the error form carries no data
  // -32 is 0xFFFFFFE0 in two's complement. The actual length is 0 although 9 was passed in.
  EXPECT_EQ((Bytes(failed.begin() + 20, failed.begin() + 28)), (Bytes{0xFF, 0xFF, 0xFF, 0xE0, 0, 0, 0, 0}));

  // The sequence number goes in as raw bytes and must come out in the same order.
  const std::uint8_t seq[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  Bytes unlinked = build_ret_unlink(seq, -104);
  ASSERT_EQ(unlinked.size(), 48u);
  EXPECT_EQ((Bytes(unlinked.begin(), unlinked.begin() + 8)), (Bytes{0, 0, 0, 4, 0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ((Bytes(unlinked.begin() + 20, unlinked.begin() + 24)), (Bytes{0xFF, 0xFF, 0xFF, 0x98}));  // -104
}

}  // namespace
}  // namespace larkspool::usbip_protocol
