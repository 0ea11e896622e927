// The haptics executor.
#include "client-vh/attachment/haptics/haptics_executor.h"

#include <deque>
#include <mutex>
#include <random>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client-vh/context/error_chain.h"
#include "core/async/notify.h"
#include "core/log/log.h"

namespace larkspool::client_vh {

namespace {

using namespace std::chrono_literals;
// The failure texts below spell these limits out as "1 s" and "2 s", so change both together.
constexpr auto level_wait = 1s;
constexpr auto pattern_wait = 2s;

// Both input channels drained into one place, so that waiting for either never loses an item
// that the other wait had already taken.
struct Inbox {
  // Guards both queues and commands_closed. It is held only for short sections without a co_await,
  // and the notice is sent after it is released.
  std::mutex mutex;
  std::deque<HapticCommand> commands;
  std::deque<HapticRequest> requests;
  bool commands_closed = false;
  core::NotifyOne ready;

  std::optional<HapticCommand> pop_command() {
    std::lock_guard lock(mutex);
    if (commands.empty()) return std::nullopt;
    auto front = std::move(commands.front());
    commands.pop_front();
    return front;
  }
  std::optional<HapticRequest> pop_request() {
    std::lock_guard lock(mutex);
    if (requests.empty()) return std::nullopt;
    auto front = requests.front();
    requests.pop_front();
    return front;
  }
  // Without taking it: whether the next command is a level command (none when there is none).
  std::optional<bool> next_command_has_levels() {
    // Looking and popping are two separate locked sections. That works because the executor alone
    // pops and the pullers only append, so the front seen here is still the front when it is
    // popped.
    std::lock_guard lock(mutex);
    if (commands.empty()) return std::nullopt;
    return commands.front().levels.has_value();
  }
  std::optional<std::uint8_t> next_request_mode() {
    std::lock_guard lock(mutex);
    if (requests.empty()) return std::nullopt;
    return requests.front().mode;
  }
};

// The timer's expiry is the clock's maximum, so the wait ends only by cancellation, never by a
// normal return. A puller that simply returned would complete the `||` group and cancel the
// executor's loop with work still queued.
asio::awaitable<void> park() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> pull_commands(HapticCommandReceiver& rx, Inbox& inbox) {
  for (;;) {
    auto item = co_await rx.recv();
    {
      std::lock_guard lock(inbox.mutex);
      if (item) {
        inbox.commands.push_back(std::move(*item));
      } else {
        // Set after the last command has been queued, so a reader that sees the flag also sees
        // whatever commands remain.
        inbox.commands_closed = true;
      }
    }
    inbox.ready.notify_one();
    // The notice has to go out first, since nothing after this line runs and the loop may be
    // asleep waiting to learn of the closure.
    if (!item) co_await park();
  }
}

asio::awaitable<void> pull_requests(HapticRequestReceiver& rx, Inbox& inbox) {
  for (;;) {
    auto item = co_await rx.recv();
    // Since park does not return normally, the dereference of the item below is reached only with
    // a value.
    if (!item) co_await park();  // a closed request channel only removes that input
    {
      std::lock_guard lock(inbox.mutex);
      inbox.requests.push_back(*item);
    }
    inbox.ready.notify_one();
  }
}

// Runs one command or request at a time, which lets page commands and server requests share one
// completion receiver and one sequence byte. The byte is incremented before each send, so the
// first command carries 1, and 255 is followed by 0.
struct Executor {
  HapticLinks links;
  CompletionReceiver& completions;
  std::uint8_t seq = 0;

  asio::awaitable<void> run_pattern(HapticCommand command) {
    auto slot = motor_slot(command.motor);
    if (!slot) {
      // Unknown motors and patterns are answered before anything is sent, so they use up no
      // sequence number.
      command.reply.send(std::unexpected(HapticFailure::said("motor desconocido: " + command.motor)));
      co_return;
    }
    auto steps = pattern_steps(command.pattern, *slot);
    if (!steps) {
      command.reply.send(std::unexpected(HapticFailure::said("patrón desconocido: " + command.pattern)));
      co_return;
    }
    std::optional<std::string> failure;
    for (const auto& step : *steps) {
      // "rafaga" on "rm" sends level 100 with mask 0x01, holds it 120 ms, then sends level 0 with
      // the same mask.
      const GipRumbleCommand bytes = gip_rumble_command(++seq, slot->mask, step.levels);
      auto submitted = co_await submit_haptic_urb(*links.writer, *links.pending, bytes, links.device_id);
      if (!submitted) {
        failure = error_chain(submitted.error());
        break;
      }
      auto status = co_await await_completion(*links.clock, pattern_wait, completions, *submitted);
      if (!status) {
        failure = "sin completion del servidor en 2 s";
        break;
      }
      if (*status < 0) {
        failure = fmt::format("el mando rechazó el 0x09 (status {})", *status);
        break;
      }
      // Sent only once the pad has confirmed the step, so the page shows levels that were
      // delivered, not merely requested. The hold time below also starts after that confirmation.
      links.events.send(UiEvent{"haptic", haptic_event_json(step.levels)});
      if (step.duration_ms != 0) co_await links.clock->sleep_for(std::chrono::milliseconds(step.duration_ms));
    }
    links.log.line(fmt::format("háptica por el puente: motor {} (bit de máscara {:#04x}), patrón {}: {}", command.motor,
                               slot->mask, command.pattern, failure ? "falló: " + *failure : std::string("enviado")));
    if (failure) {
      command.reply.send(std::unexpected(HapticFailure::said(std::move(*failure))));
    } else {
      command.reply.send(fmt::format("GIP 0x09, bit {:#04x}", slot->mask));
    }
  }

  asio::awaitable<void> run_levels(HapticCommand command, Inbox& inbox) {
    std::optional<HapticCommand> waiting;
    // Collapses a burst to its newest level. With levels A, B, C and then pattern P queued, A and
    // B are answered "sustituido", C is sent, and P is kept in `waiting`. Level commands queued
    // behind P stay in the inbox, so the order around a pattern is preserved.
    while (auto has_levels = inbox.next_command_has_levels()) {
      auto next = inbox.pop_command();
      if (!*has_levels) {
        waiting = std::move(next);
        break;
      }
      // The reply must go out before the assignment, which overwrites the command that holds it.
      command.reply.send("sustituido");
      command = std::move(*next);
    }
    const LevelQuad levels = *command.levels;
    const GipRumbleCommand bytes = gip_rumble_command(++seq, all_motors_mask, levels);
    auto submitted = co_await submit_haptic_urb(*links.writer, *links.pending, bytes, links.device_id);
    if (!submitted) {
      command.reply.send(std::unexpected(HapticFailure::said(error_chain(submitted.error()))));
    } else {
      auto status = co_await await_completion(*links.clock, level_wait, completions, *submitted);
      if (!status) {
        command.reply.send(
            std::unexpected(HapticFailure::said(waiting ? "sin completion" : "sin completion del servidor en 1 s")));
      } else if (*status < 0 && !waiting) {
        command.reply.send(
            std::unexpected(HapticFailure::said(fmt::format("el mando rechazó el 0x09 (status {})", *status))));
      } else {
        links.events.send(UiEvent{"haptic", haptic_event_json(levels)});
        command.reply.send("niveles");
      }
    }
    // This pattern has already left the inbox, so it must run here whatever became of the level
    // command, or its sender would get no reply.
    if (waiting) co_await run_pattern(std::move(*waiting));
  }

  asio::awaitable<void> run_command(HapticCommand command, Inbox& inbox) {
    // The presence of levels decides the kind; a level command's motor and pattern are not looked
    // at.
    if (command.levels) {
      co_await run_levels(std::move(command), inbox);
    } else {
      co_await run_pattern(std::move(command));
    }
  }

  asio::awaitable<void> run_request(HapticRequest request, Inbox& inbox) {
    if (request.mode != 1) {
      co_await run_server_haptic(request, links, seq, completions);
      co_return;
    }
    // Only mode 1 requests collapse, because each sets a level that the next one overrides. With
    // requests 7 and 8 in mode 1 and then 9 in mode 0, 7 is reported as replaced, then 8 and 9 run
    // in that order.
    while (auto mode = inbox.next_request_mode()) {
      auto next = *inbox.pop_request();
      if (*mode != 1) {
        co_await run_server_haptic(request, links, seq, completions);
        co_await run_server_haptic(next, links, seq, completions);
        co_return;
      }
      // Step number 0 with the last flag set closes the request for the server without any command
      // having gone to the pad.
      co_await send_haptic_report(*links.writer, links.device_id, request.request_id, haptic_status::replaced,
                                  LevelQuad{}, 0, true, links.log);
      request = next;
    }
    co_await run_server_haptic(request, links, seq, completions);
  }

  asio::awaitable<void> loop(Inbox& inbox) {
    std::minstd_rand coin(std::random_device{}());
    for (;;) {
      bool has_command, has_request, closed;
      {
        std::lock_guard lock(inbox.mutex);
        has_command = !inbox.commands.empty();
        has_request = !inbox.requests.empty();
        closed = inbox.commands_closed;
      }
      // The conditional picks one of the two flags and clears it, so when both inputs have work a
      // coin toss decides and a steady stream on one cannot starve the other.
      if (has_command && has_request) (coin() & 1 ? has_command : has_request) = false;
      if (has_command) {
        co_await run_command(*inbox.pop_command(), inbox);
      } else if (has_request) {
        co_await run_request(*inbox.pop_request(), inbox);
      } else if (closed) {
        // Reached only when both queues are empty, so requests already queued are still served
        // after the command channel closes.
        co_return;
      } else {
        // Each wake-up goes back to read the queues afresh, so one notice may stand for several
        // items.
        co_await inbox.ready.wait();
      }
    }
  }
};

}  // namespace

asio::awaitable<void> haptics_executor_task(HapticCommandReceiver commands, HapticRequestReceiver requests,
                                            CompletionReceiver completions, HapticLinks links) {
  using namespace asio::experimental::awaitable_operators;
  // The inbox, the executor and the receivers live in this coroutine's frame, and the three
  // coroutines below hold references to them. The `||` finishes only when all three have ended, so
  // none outlives what it refers to.
  Inbox inbox;
  Executor executor{std::move(links), completions};
  // The pullers never end on their own; the loop's end ends them.
  co_await (executor.loop(inbox) || pull_commands(commands, inbox) || pull_requests(requests, inbox));
}

}  // namespace larkspool::client_vh
