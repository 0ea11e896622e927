// GIP rumble (command 0x09) on the attached pad: the command bytes, the motor table, and the two
// steps every sender of rumble takes: submit the command as an injected interrupt OUT transfer,
// then wait for its completion on the attachment's broadcast.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client-vh/attachment/attachment_shared.h"
#include "client-vh/context/bridge_context.h"
#include "client-vh/context/haptic_command.h"
#include "core/async/awaiting_clock.h"
#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::client_vh {

constexpr std::size_t gip_rumble_size = 13;
using GipRumbleCommand = std::array<std::uint8_t, gip_rumble_size>;
constexpr std::uint8_t all_motors_mask = 0x0F;

struct MotorSlot {
  std::size_t index = 0;  // in the level quad
  std::uint8_t mask = 0;  // bit in byte 5 of the command
};

// "lt", "rt", "lm", "rm"; none for any other text.
std::optional<MotorSlot> motor_slot(std::string_view name);

// 09 00 seq 09 00 mask lt rt lm rm FF 00 EB.
GipRumbleCommand gip_rumble_command(std::uint8_t seq, std::uint8_t mask, const LevelQuad& levels);

// A level quad and how long it stays before the next step.
struct HapticStep {
  LevelQuad levels{};
  std::uint64_t duration_ms = 0;
};

// The pattern's steps followed by the stop step (level 0 for 0 ms), the level in `slot`; none for
// a name the table does not have ("fuerte", "rafaga", "suave", "pulso").
std::optional<std::vector<HapticStep>> pattern_steps(std::string_view pattern, const MotorSlot& slot);

// {"lt":0,"rt":0,"lm":100,"rm":0}
std::string haptic_event_json(const LevelQuad& levels);

// What every sender of rumble uses of the attachment.
struct HapticLinks {
  std::shared_ptr<SharedLinkWriter> writer;
  std::shared_ptr<PendingTable> pending;
  std::uint32_t device_id = 0;
  UiEventSender events;
  std::shared_ptr<core::AwaitingClock> clock = core::steady_awaiting_clock();
  core::Log log;
};

// Sends the command on endpoint 1 and registers it under an injected seqnum; the link request's
// number (the low half of its correlation id), or the link or table error.
asio::awaitable<core::Result<std::uint32_t>> submit_haptic_urb(SharedLinkWriter& writer, PendingTable& pending,
                                                               std::span<const std::uint8_t, gip_rumble_size> command,
                                                               std::uint32_t device_id);

// The status of the first completion for `our_seq` before the deadline (fixed when the wait
// starts); none when the deadline passes or the broadcast closes.
asio::awaitable<std::optional<std::int32_t>> await_completion(core::AwaitingClock& clock,
                                                              core::AwaitingClock::duration limit,
                                                              CompletionReceiver& completions, std::uint32_t our_seq);

}  // namespace larkspool::client_vh
