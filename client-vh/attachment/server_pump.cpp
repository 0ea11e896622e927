// The server message pump.
#include "client-vh/attachment/server_pump.h"

#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "client-vh/attachment/haptics/server_haptic.h"
#include "client-vh/attachment/pad/gip_report_state.h"
#include "client-vh/attachment/urb_relay.h"
#include "client-vh/context/cells.h"
#include "client-vh/context/error_chain.h"
#include "client-vh/link/offered_devices.h"
#include "client-vh/link/phone_notes.h"
#include "client-vh/link/server_records.h"
#include "core/little_endian.h"
#include "core/log/log.h"
#include "stream-host/controls/host_controls.h"

namespace larkspool::client_vh {

namespace {

using namespace std::chrono_literals;
// Handles each frame from the link completely before reading the next, so the handlers share the
// Pump's state from one loop. run() first builds the devices, the pad sinks and the completion
// route, then races the frame loop against a silence watch. Control messages branch on their first
// byte, and URB completions come back into the Pump through the route's two callbacks, one
// blanking the driver's copy of a report and one tracking the original. Cursor probes leave the
// loop for the blocking pool and answer through the phone-notes channel.
constexpr auto stats_window = 5s;
// Looked at only when a ping arrives, so a quiet microphone closes at the first ping past this
// limit, not on a timer.
constexpr auto mic_silence = 2s;
constexpr auto cursor_probe_delay = 60ms;
constexpr std::uint8_t ping_type = 0x0C;
constexpr std::uint8_t mic_frame_type = 0x52;

// The phone's input of one 5-second window.
struct InputStats {
  std::uint32_t received = 0, applied = 0, late = 0, unreadable = 0, pointer_moves = 0;
  std::uint64_t pointer_distance = 0;
  core::AwaitingClock::time_point window_start{};
  // Not reset with the counters: the line it guards is logged once a run.
  bool first_applied_logged = false;
};

struct Pump {
  PumpHandles h;
  PumpOptions o;
  std::shared_ptr<PadMouseShared> pad_mouse = std::make_shared<PadMouseShared>();
  std::unique_ptr<PhoneDevices> devices;
  GipReportState gip;
  std::optional<PadReportSinks> pad_sinks;  // made at the run's start, on the parts the pump holds
  std::optional<CompletionRoute> route;
  InputStats stats;

  // The same choice handle_urb_completion makes from o.now_us, so report arrivals and clock echoes
  // are stamped by one clock.
  std::uint64_t now_us() const { return o.now_us ? o.now_us() : client_vh::link_clock_us(); }

  // While the pad drives the pointer, the game sees it at rest; the tracking sees the truth.
  void blank_input_report(std::span<std::uint8_t> data) const {
    // Clears bytes 4 to 17 and keeps the first four; a report under 18 bytes passes unchanged. The
    // route calls this on the built reply, never on the received message, which is why the
    // tracking still sees the real values.
    if (pad_mouse->mode_on.load() && data.size() >= 18 && data[0] == gip_command::input)
      std::fill(data.begin() + 4, data.begin() + 18, std::uint8_t{0});
  }

  void on_input_report(ByteView data) { track_pad_report(gip, data, *pad_sinks); }

  asio::awaitable<void> send_queued_notes() {
    // Runs only between frames, so a note queued while a read is waiting leaves after that read
    // ends. The lock is taken anew for each note, which lets another writer in between two of
    // them.
    while (auto note = phone_queue_pop(*h.parts.devices.notes_to_phone)) {
      auto writing = co_await h.writer->lock.lock();
      (void)co_await send_prebuilt_message(*h.writer->writer, *note);  // a lost note is not retried
    }
  }

  void phone_event_message(ByteView message) {
    ++stats.received;
    if (auto event = decode_phone_event(message)) {
      dispatch_phone_event(*event);
    } else {
      ++stats.unreadable;
    }
    statistics_window();
  }

  void dispatch_phone_event(const PhoneEvent& event) {
    if (auto* quality = std::get_if<phone_event::QualityRequest>(&event.event))
      return phone_quality_request(*h.parts.devices.host_slot, *quality, h.parts.log);
    if (auto* encoder = std::get_if<phone_event::EncoderRequest>(&event.event))
      return devices->encoder_request(*encoder);
    // Must come before phone_input, which gets whatever no earlier branch has claimed.
    if (devices->clipboard(event)) return;
    if (auto* pad = std::get_if<phone_event::PadState>(&event.event)) {
      auto outcome = devices->virtual_pad_state(*pad);
      // Text is present only when the pad was plugged, unplugged or failed, so the phone is told
      // of changes and not of every state.
      if (outcome.log_text) {
        h.parts.log.line(*outcome.log_text);
        queue_phone_note(*h.parts.devices.notes_to_phone, fmt::format("pad.virtual={}", outcome.presented ? 1 : 0),
                         h.parts.log);
      }
      return;
    }
    auto outcome = devices->phone_input(event);
    if (outcome.applied) {
      if (!stats.first_applied_logged) {
        stats.first_applied_logged = true;
        h.parts.log.line("entrada del móvil: puntero y teclado por el enlace");
      }
      ++stats.applied;
      if (auto* move = std::get_if<phone_event::RelativeMove>(&event.event)) {
        ++stats.pointer_moves;
        stats.pointer_distance += static_cast<std::uint64_t>(std::abs(move->dx)) + std::abs(move->dy);
      }
      if (outcome.late) ++stats.late;
    }
    // Only the press counts, not the release, and it probes even when the input was not applied.
    if (auto* button = std::get_if<phone_event::PointerButton>(&event.event);
        button && button->button == 1 && button->pressed)
      cursor_state_probe(h.parts.cursor_probe, o.ibeam_cursor_showing);
  }

  void statistics_window() {
    auto now = o.clock->now();
    // Checked only when a phone event arrives, so a window may last longer than its nominal
    // length. The next one starts from now, so an idle stretch is not made up for with several
    // windows.
    if (now - stats.window_start < stats_window) return;
    stats.window_start = now;
    if (stats.late != 0 || stats.unreadable != 0)
      h.parts.log.line(
          fmt::format("entrada del móvil (0x50): {} recibidos · {} aplicados · {} con retraso de más de {} ms "
                      "(se aplican igual) · {} ilegibles",
                      stats.received, stats.applied, stats.late, phone_input_late_ms, stats.unreadable));
    if (stats.pointer_moves != 0 && pad_mouse->mode_on.load())
      h.parts.log.line(
          fmt::format("entrada del móvil: {} movimientos de puntero ({} px) en 5 s MIENTRAS el mando hace de "
                      "ratón: se suman al stick",
                      stats.pointer_moves, stats.pointer_distance));
    // Reset even when nothing was logged, so a quiet window does not leak into the next.
    stats.received = stats.applied = stats.late = stats.unreadable = stats.pointer_moves = 0;
    stats.pointer_distance = 0;
  }

  void silence_check() {
    if (auto closed = devices->close_silent_microphone(o.clock->now(), mic_silence))
      h.parts.log.line(
          fmt::format("micrófono del móvil: cerrado por silencio ({} tramas perdidas, {} descartadas por retraso)",
                      closed->lost, closed->dropped));
  }

  // Success to go on; a verdict to end without error; an error to end with it.
  asio::awaitable<core::Result<bool>> control_message(ByteView m) {
    switch (m[0]) {
      case ping_type: {
        core::Result<void> answered;
        {
          // The inner scope gives the link's write lock back before the silence check runs.
          auto writing = co_await h.writer->lock.lock();
          answered = co_await send_ping_reply(*h.writer->writer, m);
        }
        if (!answered) co_return std::unexpected(std::move(answered.error()));
        silence_check();
        co_return true;
      }
      case control_completion_type:
      case transfer_completion_type: {
        auto verdict = co_await handle_urb_completion(*route, m);
        if (!verdict) co_return std::unexpected(std::move(verdict.error()));
        // PadAsleep becomes false, which ends the run without an error.
        co_return *verdict == CompletionVerdict::Continue;
      }
      case haptic_request_type:
        if (auto request = decode_haptic_request(m)) {
          h.haptic_requests.send(*request);
        } else {
          h.parts.log.line("0x41 malformado del servidor: se ignora");
        }
        co_return true;
      case clock_echo_type:
        // The second 8-byte value starts at offset 41 and ends at 49, hence the minimum; a shorter
        // echo is ignored.
        if (m.size() >= 49) {
          // Read before entering the shared state, so that any wait for it does not count as link
          // time.
          auto now = now_us();
          h.clock_state->with([&](ClockState& state) {
            clock_offset_sample(state, core::get_le64(&m[33]), core::get_le64(&m[41]), now);
          });
        }
        co_return true;
      case send_time_type:
        if (m.size() >= 49) {
          auto now = now_us();
          h.clock_state->with([&](ClockState& state) {
            record_latency_sample(state, core::get_le64(&m[33]), core::get_le64(&m[41]), now);
          });
        }
        co_return true;
      case phone_action_type:
        if (auto action = decode_phone_action(m))
          send_phone_notes_item(*h.parts.devices.phone_notes, PhoneActionItem{std::move(action->text), action->value});
        co_return true;
      case phone_event_type: phone_event_message(m); co_return true;
      case mic_frame_type: devices->microphone_frame(m); co_return true;
      default: co_return true;  // ticks, and what the attachment has no use for
    }
  }

  asio::awaitable<core::Result<void>> run() {
    using namespace asio::experimental::awaitable_operators;
    // Left at the clock's epoch, the first event would probably close a window at once.
    stats.window_start = o.clock->now();
    devices = o.phone_devices ? o.phone_devices(h.parts.devices, pad_mouse)
                              : make_discarding_phone_devices(h.parts.log);
    // A factory may also return null, and the handlers use devices unchecked.
    if (!devices) devices = make_discarding_phone_devices(h.parts.log);
    const DeviceParts& page = h.parts.devices;
    pad_sinks.emplace(PadReportSinks{
        .events = page.events, .window_shown = *page.window_shown, .pad_mouse = pad_mouse.get(), .log = h.parts.log});
    // Kept for the whole run because it carries the count of consecutive failed inputs between
    // completions. The callbacks capture this, so the Pump must not move from here on.
    route.emplace(CompletionRoute{h.pending, h.local, h.set_config_watch, h.completions, h.clock_state, o.now_us,
                                  [this](std::span<std::uint8_t> data) { blank_input_report(data); },
                                  [this](ByteView data) { on_input_report(data); }, 0, h.parts.log});
    // One watch for the whole run: a deadline a frame would cost every completion a timer set and
    // cancelled, and the cancel's hand-off wakes the other worker before the pump may go on.
    SilenceWatch silence(o.read_limit);
    // The first to finish cancels the other. Index 0 is the frame loop with its own result, index
    // 1 the watch; a read cancelled by the watch logs nothing itself, so the reason is logged
    // once, below.
    auto ended = co_await (frames(silence) || silence.watch());
    if (ended.index() == 0) co_return std::move(std::get<0>(ended));
    h.parts.log.line("servidor: " + error_chain(std::get<1>(ended).error()));
    co_return core::Result<void>{};
  }

  asio::awaitable<core::Result<void>> frames(SilenceWatch& silence) {
    for (;;) {
      co_await send_queued_notes();
      // This and read() enclose the read alone, so time spent sending notes or handling a message
      // lies outside the marked span.
      silence.reading();
      auto frame = co_await read_wire_frame(*h.reader);
      silence.read();
      if (!frame) {
        // Cancelled because the attachment ended elsewhere: nothing happened to the link.
        if (frame.error().code != core::Errc::cancelled) h.parts.log.line("servidor: " + error_chain(frame.error()));
        co_return core::Result<void>{};
      }
      if (!frame->is_control()) {
        if (frame->tag == record_size::device_offer) {
          if (auto offer = decode_device_offer(frame->body)) publish_devices(h.parts.device_list, *offer);
        }
        continue;
      }
      // control_message reads the first byte unchecked, so an empty body must stop here.
      if (frame->body.empty()) continue;
      auto going_on = co_await control_message(frame->body);
      if (!going_on) co_return std::unexpected(std::move(going_on.error()));
      if (!*going_on) co_return core::Result<void>{};
    }
  }

  ~Pump() {
    // The pad-as-mouse clock stops; the devices go (a presented virtual pad is unplugged).
    pad_mouse->running.store(false);
    // Dropped after the flag is cleared, so whatever watches it has been told to stop before the
    // devices are torn down.
    devices.reset();
  }
};

}  // namespace

bool apply_phone_quality(const std::shared_ptr<stream_host::HostControls>& host, std::uint32_t kbps, std::uint32_t fps,
                         std::uint8_t repair_percent) {
  return host && host->change_quality(kbps, fps, repair_percent);
}

void phone_quality_request(HostSlot& slot, const phone_event::QualityRequest& q, const core::Log& log) {
  // The request is logged whether or not a host took it; a failed delivery only adds the suffix.
  bool delivered = apply_phone_quality(running_host_controls(slot), q.bitrate_kbps, q.fps, q.repair_percent);
  log.line(fmt::format("calidad adaptativa: el móvil pide {} kbps · {} fps{} (motivo {}){}", q.bitrate_kbps, q.fps,
                       q.repair_percent != 0 ? fmt::format(" · {} % de reparación", q.repair_percent) : "", q.reason,
                       delivered ? "" : " — sin sesión de vídeo"));
}

void cursor_state_probe(const CursorProbeParts& parts, std::function<bool()> ibeam_cursor_showing) {
  // A probe that has not begun yet looks after this click too, so a phone that floods clicks keeps
  // at most one probe waiting on the pool instead of a queue that holds up every other job.
  std::uint32_t idle = 0;
  // Only the change from 0 to 1 posts a job. If click B comes before click A's job has begun, B is
  // dropped: that job still sleeps its full delay first, so its look comes late enough for B too.
  if (!parts.signals->cursor_probes_waiting.compare_exchange_strong(idle, 1)) return;
  // The job holds what it needs, never the pool's owner: a pool must not be dropped by its own thread.
  parts.blocking_pool->post([notes = parts.phone_notes, signals = parts.signals,
                             ibeam = std::move(ibeam_cursor_showing)] {
    // Cleared before the sleep, not after the look: a click during the sleep may be too recent for
    // this look, so it must be able to post its own probe.
    signals->cursor_probes_waiting = 0;
    std::this_thread::sleep_for(cursor_probe_delay);
    bool showing = ibeam && ibeam();
    // fetch_add returns the old value, so counting from 0 the first text carries 1; each probe
    // gets its own number even if several run at once.
    std::uint32_t seq = signals->cursor_probe_seq.fetch_add(1) + 1;
    send_phone_notes_item(*notes, UiStateText{fmt::format("keyboard.show={};keyboard.seq={}", showing ? 1 : 0, seq)});
  });
}

asio::awaitable<core::Result<void>> server_pump_task(PumpHandles handles, PumpOptions options) {
  // Lives in this coroutine's frame, which keeps the captured this valid until run() is over; its
  // destructor then runs on success and on error alike.
  Pump pump{std::move(handles), std::move(options)};
  co_return co_await pump.run();
}

}  // namespace larkspool::client_vh
