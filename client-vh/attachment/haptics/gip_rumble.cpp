// GIP rumble commands.
#include "client-vh/attachment/haptics/gip_rumble.h"

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

namespace larkspool::client_vh {

namespace {

// The receiver's item in a box: the `||` operator would flatten a bare variant into its own.
struct Received {
  CompletionReceiver::Item item;
};

// Gives the race in await_completion exactly two outcomes: index 0 is a Received, index 1 is the
// elapsed sleep.
asio::awaitable<Received> receive(CompletionReceiver& completions) { co_return Received{co_await completions.recv()}; }

struct PatternStep {
  std::uint8_t level;
  std::uint64_t duration_ms;
};

struct NamedPattern {
  std::string_view name;
  std::vector<PatternStep> steps;
};

// A step with level 0 is a pause inside the pattern. The final stop is not in the table, because
// pattern_steps appends it. "pulso" is four 100 ms pulses with three 100 ms gaps, 700 ms in all.
const std::vector<NamedPattern>& executor_patterns() {
  static const std::vector<NamedPattern> patterns = {
      {"fuerte", {{100, 600}}},
      {"rafaga", {{100, 120}}},
      {"suave", {{35, 600}}},
      {"pulso", {{100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}, {0, 100}, {100, 100}}},
  };
  return patterns;
}

}  // namespace

// The index rises in the quad's order while the mask bit falls from 0x08 to 0x01. The four bits
// together make all_motors_mask (0x0F). A wrong pairing would enable one motor and set the level
// of another.
std::optional<MotorSlot> motor_slot(std::string_view name) {
  if (name == "lt") return MotorSlot{0, 0x08};
  if (name == "rt") return MotorSlot{1, 0x04};
  if (name == "lm") return MotorSlot{2, 0x02};
  if (name == "rm") return MotorSlot{3, 0x01};
  return std::nullopt;
}

GipRumbleCommand gip_rumble_command(std::uint8_t seq, std::uint8_t mask, const LevelQuad& levels) {
  // 235 repeats, not 255: what the pad is known to take.
  return {0x09, 0x00, seq, 0x09, 0x00, mask, levels[0], levels[1], levels[2], levels[3], 0xFF, 0x00, 0xEB};
}

std::optional<std::vector<HapticStep>> pattern_steps(std::string_view pattern, const MotorSlot& slot) {
  for (const auto& named : executor_patterns()) {
    if (named.name != pattern) continue;
    std::vector<HapticStep> steps;
    for (const auto& step : named.steps) {
      HapticStep s;
      // The other three levels keep their zero default. "suave" on "rm" gives {0,0,0,35} for 600
      // ms, then {0,0,0,0} for 0 ms.
      s.levels[slot.index] = step.level;
      s.duration_ms = step.duration_ms;
      steps.push_back(s);
    }
    // Without this step nothing in the pattern would bring the motor's level back to 0.
    steps.push_back(HapticStep{});
    return steps;
  }
  return std::nullopt;
}

std::string haptic_event_json(const LevelQuad& l) {
  return fmt::format(R"({{"lt":{},"rt":{},"lm":{},"rm":{}}})", l[0], l[1], l[2], l[3]);
}

asio::awaitable<core::Result<std::uint32_t>> submit_haptic_urb(SharedLinkWriter& writer, PendingTable& pending,
                                                               std::span<const std::uint8_t, gip_rumble_size> command,
                                                               std::uint32_t device_id) {
  // The table is locked before the writer, and both stay locked until the entry is in. Whoever
  // takes the table's lock after the send therefore finds the entry, however quickly the answer
  // comes. Code that needs both locks must take them in this order, or two senders could block
  // each other.
  auto table = co_await pending.lock.lock();
  auto writing = co_await writer.lock.lock();
  auto sent = co_await submit_transfer_urb(*writer.writer, device_id, 1, command);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // Completions are matched on this 32-bit number, so a correlation id of 0x100000005 is awaited
  // as 5.
  auto our_seq = static_cast<std::uint32_t>(*sent);
  auto inserted = insert_pending_urb(
      pending.value, PendingUrb{*sent, next_injected_seqnum(pending.value), our_seq, gip_rumble_size, 0, 1});
  if (!inserted)
    co_return core::fail(core::Errc::invalid, "correlación (háptica): " + describe_pending_error(inserted.error()));
  co_return our_seq;
}

asio::awaitable<std::optional<std::int32_t>> await_completion(core::AwaitingClock& clock,
                                                              core::AwaitingClock::duration limit,
                                                              CompletionReceiver& completions, std::uint32_t our_seq) {
  using namespace asio::experimental::awaitable_operators;
  // Fixed once, so unrelated completions cannot stretch the wait: with a 2 s limit and a foreign
  // completion at 1.5 s, the next sleep is 0.5 s.
  const auto deadline = clock.now() + limit;
  for (;;) {
    // Anything already waiting is looked at before the deadline is.
    auto item = completions.try_recv();
    if (!item) {
      auto left = deadline - clock.now();
      if (left <= core::AwaitingClock::duration::zero()) co_return std::nullopt;
      auto raced = co_await (receive(completions) || clock.sleep_for(left));
      if (raced.index() == 1) co_return std::nullopt;
      item = std::move(std::get<0>(raced).item);
    }
    if (std::holds_alternative<core::Closed>(*item)) co_return std::nullopt;
    // A completion with another number is dropped from this receiver for good, so two waits must
    // not share one receiver at the same time. A negative status is returned as it is, and the
    // callers decide what it means.
    if (auto* done = std::get_if<UrbCompletion>(&*item); done && done->our_seq == our_seq) co_return done->status;
    // Lagged notices and other completions: keep waiting for the same deadline.
  }
}

}  // namespace larkspool::client_vh
