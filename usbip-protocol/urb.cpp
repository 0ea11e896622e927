// CMD_SUBMIT reading and the RET_SUBMIT and RET_UNLINK replies.
#include "usbip-protocol/urb.h"

#include <algorithm>
#include <cstring>

#include "core/big_endian.h"
#include "usbip-protocol/wire.h"

namespace larkspool::usbip_protocol {

// Converts between fixed 48-byte big-endian headers and host values. Parsing picks fields by
// offset and does not look at the command word at offset 0, so the caller must already know the
// message is a submit. The builders start from a zeroed buffer and write just the fields that
// apply, so what they skip goes out as 0.
core::Result<CmdSubmit> parse_cmd_submit(std::span<const std::uint8_t, usbip_header_size> h) {
  CmdSubmit cmd;
  cmd.seqnum = core::get_be32(h.data() + 4);
  cmd.direction = core::get_be32(h.data() + 12);
  cmd.ep = core::get_be32(h.data() + 16);
  // The cast keeps the sign: FF FF FF FF becomes -1, which buffer_length() reports as 0.
  cmd.transfer_buffer_length = static_cast<std::int32_t>(core::get_be32(h.data() + 24));
  std::copy_n(h.data() + 40, 8, cmd.setup.begin());
  if (cmd.direction > 1)
    return std::unexpected(to_error(BridgeError{WireError{InvalidValue{"direction", cmd.direction}}}));
  return cmd;
}

Bytes build_ret_submit(std::uint32_t seqnum, std::int32_t status, std::uint32_t actual_length, ByteView in_data) {
  // A failed transfer sends the header alone, even if in_data holds bytes.
  ByteView data = status >= 0 ? in_data : ByteView{};
  Bytes reply(usbip_header_size + data.size(), 0);
  core::put_be32(reply.data(), usbip_command::ret_submit);
  core::put_be32(reply.data() + 4, seqnum);
  if (status < 0) {
    core::put_be32(reply.data() + 20, static_cast<std::uint32_t>(status));
  } else {
    core::put_be32(reply.data() + 24, actual_length);
  }
  core::put_be32(reply.data() + 32, 0xFFFFFFFF);  // number_of_packets: not isochronous
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!data.empty()) std::memcpy(reply.data() + usbip_header_size, data.data(), data.size());
  return reply;
}

Bytes build_ret_unlink(std::span<const std::uint8_t, 4> unlink_seqnum_bytes, std::int32_t status) {
  Bytes reply(usbip_header_size, 0);
  core::put_be32(reply.data(), usbip_command::ret_unlink);
  // These bytes are already in wire order, so they are copied without decoding.
  std::copy(unlink_seqnum_bytes.begin(), unlink_seqnum_bytes.end(), reply.begin() + 4);
  core::put_be32(reply.data() + 20, static_cast<std::uint32_t>(status));
  return reply;
}

}  // namespace larkspool::usbip_protocol
