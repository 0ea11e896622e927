// USB request blocks between the driver's USB/IP connection and the phone: the relay forwards each
// submitted URB as a link request; the completion handling (run by the server pump) answers the
// driver when the phone completes it. Injected URBs (announce, rumble) go the same way but their
// completions are broadcast instead of answered.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "client-vh/attachment/attachment_shared.h"
#include "client-vh/link/byte_stream.h"
#include "client-vh/attachment/link_latency.h"
#include "core/result.h"

namespace larkspool::client_vh {

constexpr std::size_t usbip_header_size = 48;
namespace usbip_command {
constexpr std::uint32_t cmd_submit = 1;
constexpr std::uint32_t cmd_unlink = 2;
constexpr std::uint32_t ret_submit = 3;
constexpr std::uint32_t ret_unlink = 4;
}  // namespace usbip_command

// The RET_UNLINK status of a request that was cancelled before the phone answered it.
constexpr std::int32_t unlinked_status = -104;  // -ECONNRESET
constexpr std::uint8_t control_completion_type = 0x0E;
constexpr std::uint8_t transfer_completion_type = 0x13;
// A pad that fails this many input requests in a row is taken for asleep or gone.
constexpr std::uint32_t max_input_failures = 89;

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

struct DecodedCompletion {
  std::uint8_t type = 0;
  std::uint64_t our_pointer = 0;
  std::int32_t status = 0;
  ByteView data;                    // what the message holds of it
  std::uint32_t reported_length = 0;  // 0x13 only
};
// None for a message of another type or shorter than its minimum (49 for 0x0E, 37 for 0x13).
std::optional<DecodedCompletion> decode_urb_completion(ByteView message);

// Runs until the driver closes between two commands (success) or an error.
asio::awaitable<core::Result<void>> urb_relay_task(asio::ip::tcp::socket& local, std::shared_ptr<LocalWriter> local_writer,
                                                   std::shared_ptr<SharedLinkWriter> link_writer,
                                                   std::shared_ptr<PendingTable> pending,
                                                   std::shared_ptr<SetConfigWatch> set_config_watch,
                                                   std::uint32_t device_id);

// The completion side's handles and its count of input failures in a row.
struct CompletionRoute {
  std::shared_ptr<PendingTable> pending;
  std::shared_ptr<LocalWriter> local;
  std::shared_ptr<SetConfigWatch> set_config_watch;
  CompletionSender completions;
  std::shared_ptr<SharedClockState> clock_state;
  std::function<std::uint64_t()> now_us;             // empty: core::link_clock_us
  // Interrupt IN data of 4 bytes or more: may blank it in the reply before it goes to the driver,
  // then sees the real data once the reply is out.
  std::function<void(std::span<std::uint8_t>)> blank_input_report;
  std::function<void(ByteView)> on_input_report;
  std::uint32_t consecutive_failures = 0;
};

enum class CompletionVerdict { Continue, PadAsleep };

// One 0x0E or 0x13 message. Its only error is a failed write to the driver.
asio::awaitable<core::Result<CompletionVerdict>> handle_urb_completion(CompletionRoute& route, ByteView message);

}  // namespace larkspool::client_vh
