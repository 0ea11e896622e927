// The URB messages of an attached device: the CMD_SUBMIT the driver sends and the RET_SUBMIT and
// RET_UNLINK it is answered with (all numbers big-endian).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/result.h"

namespace larkspool::usbip_protocol {

constexpr std::size_t usbip_header_size = 48;
namespace usbip_command {
constexpr std::uint32_t cmd_submit = 1;
constexpr std::uint32_t cmd_unlink = 2;
constexpr std::uint32_t ret_submit = 3;
constexpr std::uint32_t ret_unlink = 4;
}  // namespace usbip_command

struct CmdSubmit {
  std::uint32_t seqnum = 0;
  std::uint32_t direction = 0;  // 0 OUT, 1 IN
  std::uint32_t ep = 0;
  std::int32_t transfer_buffer_length = 0;
  std::array<std::uint8_t, 8> setup{};

  // A negative length counts as 0.
  std::uint32_t buffer_length() const {
    return transfer_buffer_length < 0 ? 0 : static_cast<std::uint32_t>(transfer_buffer_length);
  }
};

// "formato USB/IP inválido: valor 2 no válido para `direction`" for a direction other than 0 or 1.
core::Result<CmdSubmit> parse_cmd_submit(std::span<const std::uint8_t, usbip_header_size> header);
// Status 0 and actual length 0 when the status is negative; the data follows for IN.
Bytes build_ret_submit(std::uint32_t seqnum, std::int32_t status, std::uint32_t actual_length, ByteView in_data);
// The CMD_UNLINK's seqnum, byte for byte, and the status.
Bytes build_ret_unlink(std::span<const std::uint8_t, 4> unlink_seqnum_bytes, std::int32_t status);

}  // namespace larkspool::usbip_protocol
