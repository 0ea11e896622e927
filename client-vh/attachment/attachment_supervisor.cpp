// The attachment supervisor.
#include "client-vh/attachment/attachment_supervisor.h"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client-vh/attachment/announce_replay.h"
#include "client-vh/attachment/haptics/haptics_executor.h"
#include "client-vh/attachment/haptics/vibration_control.h"
#include "client-vh/attachment/link_latency.h"
#include "client-vh/attachment/server_pump.h"
#include "client-vh/attachment/urb_relay.h"
#include "client-vh/context/cells.h"
#include "client-vh/context/error_chain.h"
#include "core/async/task.h"
#include "core/log/log.h"
#include "core/log/panic.h"

namespace larkspool::client_vh {

namespace {

// Runs the tasks of one attachment side by side until a decisive one ends, then reports how it
// ended. supervise first builds the shared state and the coroutines, then starts them together in
// one || group; relay, pump and switch wait can finish that group, while tasks wrapped in
// background park instead. The pump is handed the sending ends for completions and haptic
// requests, which the background tasks receive. Two slots in the session's parts hold senders into
// this attachment: they are filled during set-up and emptied as soon as a decisive task ends,
// before the others have wound down.
void clear_attachment_slots(const AttachmentParts& parts) {
  parts.haptic_commands->set(std::nullopt);
  parts.phone_notes->set(std::nullopt);
}

// The timer's expiry is the furthest time the clock can express, so in practice the wait ends by
// cancellation, which use_awaitable turns into an exception.
asio::awaitable<void> park() {
  asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// A task that never ends the attachment: whether it finishes or fails, it then waits to be stopped.
template <class T>
asio::awaitable<void> background(asio::awaitable<T> task, core::Log log) {
  try {
    (void)co_await std::move(task);
  } catch (...) {
    auto error = std::current_exception();
    // Cancellation is how the group stops this task, so it must pass through; caught here, it
    // would be logged as a crash and followed by another wait.
    if (core::is_cancellation(error)) throw;
    core::log_panic(error, log);
  }
  // Returning would win the || in supervise and be read there as a switch.
  co_await park();
}

// A task whose end ends the attachment; the attachment's slots are emptied as soon as it ends.
template <class T>
asio::awaitable<core::Result<T>> decisive(asio::awaitable<core::Result<T>> task, const AttachmentParts& parts,
                                          const char* name) {
  core::Result<T> result;
  try {
    result = co_await std::move(task);
  } catch (...) {
    auto error = std::current_exception();
    // A cancelled task did not decide the end, so it leaves without touching the slots; the task
    // that did end has emptied them.
    if (core::is_cancellation(error)) throw;
    core::log_panic(error, parts.log);
    // The failure becomes a value because the || group waits for one operand to succeed and does
    // not count an exception as success; a rethrow would leave the other tasks running.
    result = core::fail(core::Errc::cancelled,
                        fmt::format("la tarea {} cayó: {}", name, core::panic_message(error).value_or("sin mensaje")));
  }
  clear_attachment_slots(parts);
  co_return result;
}

asio::awaitable<void> switch_requested(std::uint32_t seen_generation, const AttachmentParts& parts) {
  co_await parts.cells->wait_for_switch(seen_generation);
  clear_attachment_slots(parts);
}

asio::awaitable<core::Result<AttachmentEnd>> supervise(AttachmentInput input, AttachmentOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // The tasks keep references into input, which lives in this coroutine's frame. They stay valid
  // because the group waits for its cancelled operands too before supervise goes on.
  const AttachmentParts& parts = input.parts;
  const std::uint32_t device_id = input.token;
  auto& socket = input.import_connection;

  auto local = std::make_shared<LocalWriter>(socket);
  auto link_writer = std::make_shared<SharedLinkWriter>(input.link.writer);
  auto pending = std::make_shared<PendingTable>();
  // The channel comes with a receiver that nobody here reads, so it is moved into an inner scope
  // and destroyed at once; readers get their own through subscribe().
  auto [completions, unused_receiver] = core::broadcast_channel<UrbCompletion>(completions_capacity);
  { auto dropped = std::move(unused_receiver); }
  auto set_config_watch = std::make_shared<SetConfigWatch>();
  auto clock_state = std::make_shared<SharedClockState>();
  HapticLinks links{link_writer, pending, device_id, parts.events, options.clock, parts.log};

  // Every receiver of the completions subscribes before the relay runs.
  std::optional<asio::awaitable<void>> announce;
  if (options.announce_kick) {
    // An awaitable does not run until awaited, but its arguments are evaluated here. The
    // subscription therefore exists from this line on, while the task itself starts with the group
    // below.
    announce.emplace(background(announce_replay_task(completions.subscribe(), set_config_watch, link_writer, pending,
                                                     device_id, options.clock, parts.log),
                                parts.log));
  } else {
    // The group needs an operand in this place either way; park fills it without ever winning.
    announce.emplace(park());
  }

  auto [command_sender, command_receiver] = core::mpsc_channel<HapticCommand>();
  // The slot can take commands before the executor runs, since the receiving end already exists.
  parts.haptic_commands->set(std::move(command_sender));
  auto [request_sender, request_receiver] = core::mpsc_channel<HapticRequest>();
  auto executor = background(
      haptics_executor_task(std::move(command_receiver), std::move(request_receiver), completions.subscribe(), links),
      parts.log);

  auto [notes_sender, notes_receiver] = core::mpsc_channel<PhoneNotesItem>();
  parts.phone_notes->set(std::move(notes_sender));
  auto vibration = background(vibration_control_task(std::move(notes_receiver), completions.subscribe(), links),
                              parts.log);

  auto latency = background(latency_stats_task(link_writer, clock_state, parts.latency, device_id,
                                               LatencyTaskOptions{options.clock, options.now_us}),
                            parts.log);
  auto relay = decisive(urb_relay_task(socket, local, link_writer, pending, set_config_watch, device_id), parts,
                        "relevo de URB");
  // request_sender is moved, leaving the pump with the sending end; completions is the sender that
  // the background tasks subscribed to.
  PumpHandles pump_handles{input.link.reader.get(),   local,       link_writer, pending, set_config_watch, completions,
                           std::move(request_sender), clock_state, parts.pump};
  PumpOptions pump_options{.clock = options.clock,
                           .now_us = options.now_us,
                           .phone_devices = options.phone_devices,
                           .ibeam_cursor_showing = options.ibeam_cursor_showing};
  auto pump = decisive(server_pump_task(std::move(pump_handles), std::move(pump_options)), parts,
                       "bombeo del servidor");

  // The first of relay, pump and switch decides; the rest are cancelled and awaited.
  auto ended = co_await (std::move(relay) || std::move(pump) || switch_requested(input.seen_generation, parts) ||
                         std::move(*announce) || std::move(executor) || std::move(vibration) || std::move(latency));
  clear_attachment_slots(parts);
  asio::error_code ignored;
  // Half-closes the connection so the driver sees the end of the data. An error is of no use here,
  // as the peer may already have gone.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);

  // The index follows the order of the operands in the || group: 0 relay, 1 pump, 2 switch. The
  // four after them park, so default means a switch; reordering the operands would change what
  // these cases mean.
  switch (ended.index()) {
    case 0: {
      auto& result = std::get<0>(ended);
      if (!result) co_return std::unexpected(std::move(result.error()));
      // The relay reports a protocol fault inside a successful result, which ends this import and
      // not the session; a failed result goes up to the caller as an error.
      if (result->driver_fault) {
        parts.log.line("USB/IP: la conexión importada rompió el protocolo (" + error_chain(*result->driver_fault) +
                       "); se cierra esa importación y la sesión sigue");
        co_return AttachmentEnd::Dropped;
      }
      co_return AttachmentEnd::Driver;
    }
    case 1: {
      auto& result = std::get<1>(ended);
      if (!result) co_return std::unexpected(std::move(result.error()));
      co_return AttachmentEnd::Server;
    }
    default: co_return AttachmentEnd::Switch;
  }
}

}  // namespace

asio::awaitable<core::Result<AttachmentEnd>> attachment_supervisor(AttachmentInput input, AttachmentOptions options) {
  // One strand for the attachment: its tasks share the driver's socket and the link.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // input and options move into the frame of supervise, which runs on the strand, so handlers of
  // its tasks do not run at the same time even when several threads serve the executor.
  co_return co_await asio::co_spawn(strand, supervise(std::move(input), std::move(options)), asio::use_awaitable);
}

AttachmentRunner attachment_runner(AttachmentOptions options) {
  // The lambda copies its options for each call, so one runner serves many attachments. It is not
  // a coroutine itself: the copy belongs to attachment_supervisor's frame, and a running
  // attachment does not depend on the lambda staying alive.
  return [options = std::move(options)](AttachmentInput input) {
    return attachment_supervisor(std::move(input), options);
  };
}

}  // namespace larkspool::client_vh
