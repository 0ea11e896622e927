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
#include "client-vh/attachment/link_latency.h"
#include "client-vh/link/byte_stream.h"
#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::client_vh {

// The RET_UNLINK status of a request that was cancelled before the phone answered it.
constexpr std::int32_t unlinked_status = -104;  // -ECONNRESET
constexpr std::uint8_t control_completion_type = 0x0E;
constexpr std::uint8_t transfer_completion_type = 0x13;
// A pad that fails this many input requests in a row is taken for asleep or gone.
constexpr std::uint32_t max_input_failures = 89;

struct DecodedCompletion {
  std::uint8_t type = 0;
  std::uint64_t our_pointer = 0;
  std::int32_t status = 0;
  ByteView data;                      // what the message holds of it
  std::uint32_t reported_length = 0;  // 0x13 only
};
// None for a message of another type or shorter than its minimum (49 for 0x0E, 37 for 0x13).
std::optional<DecodedCompletion> decode_urb_completion(ByteView message);

// How the relay ended without a failure of the link: the driver closed between two commands, or
// its connection broke the USB/IP protocol (the reason), which ends that import and nothing else:
// whatever reaches the local port must not end the phone session.
struct RelayEnd {
  std::optional<core::Error> driver_fault;
};

// Runs until the driver closes or breaks the protocol, or the link fails (an error).
asio::awaitable<core::Result<RelayEnd>> urb_relay_task(asio::ip::tcp::socket& local,
                                                       std::shared_ptr<LocalWriter> local_writer,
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
  std::function<std::uint64_t()> now_us;  // empty: client_vh::link_clock_us
  // Interrupt IN data of 4 bytes or more: may blank it in the reply before it goes to the driver,
  // then sees the real data once the reply is out.
  std::function<void(std::span<std::uint8_t>)> blank_input_report;
  std::function<void(ByteView)> on_input_report;
  std::uint32_t consecutive_failures = 0;
  core::Log log;
};

enum class CompletionVerdict { Continue, PadAsleep };

// One 0x0E or 0x13 message. Its only error is a failed write to the driver.
asio::awaitable<core::Result<CompletionVerdict>> handle_urb_completion(CompletionRoute& route, ByteView message);

}  // namespace larkspool::client_vh
