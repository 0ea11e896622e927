// Vibration that the server (the phone app) asks for with message 0x41: checked against the
// attached device, turned into GIP rumble steps, each delivered and reported back with 0x42.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <asio/awaitable.hpp>

#include "client-vh/attachment/haptics/gip_rumble.h"
#include "core/log/log_sink.h"

namespace larkspool::client_vh {

constexpr std::uint8_t haptic_request_type = 0x41;
constexpr std::size_t haptic_request_size = 48;
constexpr std::size_t haptic_report_size = 48;
// One request never holds the pad (and every later command) longer than this.
constexpr std::uint64_t max_server_haptic_ms = 30'000;

struct HapticRequest {
  std::uint32_t token = 0;  // the device the request is meant for
  std::uint32_t request_id = 0;
  std::uint8_t mask = 0;  // low four bits: motors
  LevelQuad levels{};
  std::uint16_t on_ms = 0;
  std::uint16_t off_ms = 0;
  std::uint8_t repeat = 0;
  std::uint8_t mode = 0;  // 1: one level change that stays

  bool operator==(const HapticRequest&) const = default;
};

// Step statuses reported to the server.
namespace haptic_status {
constexpr std::int32_t delivered = 0;
constexpr std::int32_t replaced = 1;
constexpr std::int32_t not_sent = -1;  // link error, or not the attached device
constexpr std::int32_t rejected = -2;  // the pad's completion was negative
constexpr std::int32_t no_completion = -3;
}  // namespace haptic_status

// None for a message shorter than 48 bytes.
std::optional<HapticRequest> decode_haptic_request(ByteView message);

// Mode 1: the levels for 0 ms. Otherwise repeat + 1 on/off pairs, the last off being the stop
// step; cut (ending with the stop step) where the request would run past max_server_haptic_ms.
struct ServerHapticSteps {
  std::vector<HapticStep> steps;
  bool cut = false;
};
ServerHapticSteps server_haptic_steps(const HapticRequest& request);

Bytes build_haptic_report(std::uint32_t device_id, std::uint32_t request_id, std::int32_t status,
                          const LevelQuad& levels, std::uint8_t step, bool last);
// A failed write is logged, not returned.
asio::awaitable<void> send_haptic_report(SharedLinkWriter& writer, std::uint32_t device_id, std::uint32_t request_id,
                                         std::int32_t status, const LevelQuad& levels, std::uint8_t step, bool last,
                                         const core::Log& log);

// Runs the request to its end on the executor's sequence byte and completion receiver.
asio::awaitable<void> run_server_haptic(const HapticRequest& request, const HapticLinks& links, std::uint8_t& seq,
                                        CompletionReceiver& completions);

}  // namespace larkspool::client_vh
