// The runtime's two ticks. The service tick keeps the control link alive and watches the session:
// silence pauses and in the end cancels it, a failed pipeline or an exited application ends it,
// and the video's first steps are reported. The second tick reports the figures of the second.
#include "stream-host/session/runtime/session_runtime.h"

#include <algorithm>

#include <fmt/format.h>

#include "stream-host/session/session_host.h"

namespace larkspool::stream_host {

// Two periodic handlers work on the live session in session_ and do nothing when there is none.
// The first measures the client's silence, lets the ENet link do its timed work, then checks the
// video pipeline and the followed application. It tears nothing down itself: it stores a reason in
// pending_end_, and a later check in the same pass can replace an earlier one. The second copies
// the pipeline's counters into a host event, the shared record and, for a connected peer with
// telemetry on, a control message. Both test session_ again before using it after a suspension.
asio::awaitable<void> SessionRuntime::handle_service_tick() {
  if (!session_) co_return;
  co_await send_hdr_mode_message();
  if (!session_) co_return;
  auto& session = *session_;
  auto now = Clock::now();
  // A last_heard at or after now counts as no silence, so the duration compared with the limits
  // below is never negative.
  auto silence = now > session.control.last_heard ? now - session.control.last_heard : Clock::duration::zero();
  auto silent_seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();

  if (session.video) {
    bool paused = silence >= timings_.pause_after;
    // The flag is written on every tick, but the log line and the key frame request below belong
    // to a change of state only.
    session.video->shared->lifecycle.paused.exchange(paused ? 1 : 0);
    if (paused != session.paused) {
      session.paused = paused;
      if (paused) {
        stream_contract::log_event(
            events_,
            fmt::format("sesión en pausa: {} s sin señal del cliente; se deja de capturar y enviar", silent_seconds));
      } else {
        // The client missed the frames of the pause, so it needs a key frame to decode from before
        // later frames are of use to it.
        session.video->shared->requests.key_frame_wanted.exchange(1);
        stream_contract::log_event(events_, "sesión reanudada: vuelve la señal del cliente");
      }
    }
  }
  // There is no return here: the link is still serviced, and a timeout, a failed pipeline or an
  // exited application found below overrides this reason.
  if (silence >= timings_.cancel_after) pending_end_ = stream_contract::EndReason::Cancelled;

  auto out = enet_service(session.control, now, timings_.enet);
  if (session.control.peer_address) co_await send_datagrams(out.datagrams, *session.control.peer_address);
  if (!session_) co_return;

  bool timed_out = false;
  for (auto& event : out.events) {
    if (std::holds_alternative<PeerEvent::TimedOut>(event.value)) timed_out = true;
  }
  if (timed_out) {
    pending_end_ = stream_contract::EndReason::ClientTimedOut;
    co_return;
  }
  if (session.video) {
    auto& shared = *session.video->shared;
    if (shared.lifecycle.failed.load() != 0) {
      pending_end_ = stream_contract::EndReason::PipelineFailed;
      co_return;
    }
    if (!session.video_ready_reported && shared.lifecycle.setup_done.load() != 0) {
      session.video_ready_reported = true;
      stream_contract::send_host_event(events_, stream_contract::HostEvent{stream_contract::HostEvent::VideoReady{}});
    }
    if (!session.first_frame_reported && shared.counters.first_frame_sent_ms.load() != 0) {
      session.first_frame_reported = true;
      // first_frame_sent_ms serves only as a nonzero flag. The reported delay runs from
      // stream_started to this tick's now, so it includes the wait until the tick noticed the
      // frame.
      auto after = session.stream_started ? now - *session.stream_started : Clock::duration::zero();
      stream_contract::send_host_event(events_, stream_contract::HostEvent{stream_contract::HostEvent::FirstFrame{
                                                    std::chrono::duration_cast<std::chrono::nanoseconds>(after)}});
    }
  }
  // Once exit_status is set this condition fails, which keeps AppEnded from being sent again for
  // the same application.
  if (session.app && session.app->child && session.app->follows_app && !session.app->exit_status) {
    if (!platform::process_running(*session.app->child)) {
      // How it ended and what it said last: the one word the user gets of why the stream ended.
      auto outcome = app_outcome(*session.app).value_or(AppOutcome{0xFFFFFFFF, {}});
      session.app->exit_status = outcome.exit_status;
      stream_contract::send_host_event(
          events_, stream_contract::HostEvent{stream_contract::HostEvent::AppEnded{
                       session.app->app_id, session.app->title, outcome.exit_status, std::move(outcome.last_lines)}});
      pending_end_ = stream_contract::EndReason::AppExited;
    }
  }
}

asio::awaitable<void> SessionRuntime::handle_second_tick() {
  if (!session_) co_return;
  co_await send_hdr_mode_message();
  if (!session_ || !session_->video) co_return;
  auto& session = *session_;
  auto shared = session.video->shared;
  auto& counters = shared->counters;
  std::uint64_t audio_frames = 0, audio_silence = 0;
  // Without a running audio thread both audio figures stay at zero.
  if (session.audio && session.audio->thread) {
    audio_frames = session.audio->shared->frames_sent.load();
    audio_silence = session.audio->shared->silent_frames.load();
  }
  auto read_at = session.stream_started ? Clock::now() - *session.stream_started : Clock::duration::zero();
  stream_contract::send_host_event(
      events_,
      stream_contract::HostEvent{stream_contract::HostEvent::Stats{
          counters.frames_sent_total.load(), counters.bytes_sent_total.load(), counters.key_frames_sent.load(),
          counters.repeated_frames.load(), session.messages.invalidation_requests, audio_frames, audio_silence,
          counters.frames_behind.load(),
          static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(read_at).count())}});
  // The record holds these values in eight bits: 200 stays 200, while 300 becomes 255 instead of
  // wrapping round to 44.
  auto cap = [](std::uint32_t value) { return static_cast<std::uint8_t>(std::min<std::uint32_t>(value, 255)); };
  host_->figures->record.with([&](SessionRecord& record) {
    record.bitrate_kbps = counters.bitrate_kbps.load();
    record.encoder_kbps = counters.encoder_kbps.load();
    record.fps = counters.fps.load();
  });
  host_->figures->record.with([&](SessionRecord& record) {
    if (auto sound = stream_contract::pc_sound_text(session.pc_sound); record.host_audio != sound)
      record.host_audio = std::string(sound);
  });
  host_->figures->record.with([&](SessionRecord& record) {
    record.encoder.preset = counters.tuning_preset.load();
    record.encoder.vbv_percent = counters.tuning_vbv_percent.load();
    record.encoder.two_pass = cap(counters.tuning_two_pass.load());
    record.encoder.aq = cap(counters.tuning_aq.load());
    record.encoder.min_qp = cap(counters.tuning_min_qp.load());
  });

  // Taken ahead of the telemetry condition, so it happens every second in which there is video,
  // whether or not a report goes out.
  auto second = stream_contract::take_second_figures(shared->counters);
  auto& link = session.control;
  if (session.messages.telemetry && link.peer && link.peer->state == EnetPeerState::Connected && link.peer_address) {
    // Reading and clearing in one atomic step means that a count added by another thread at this
    // moment lands in the next report and is not lost.
    auto dropped = counters.datagrams_dropped.exchange(0);
    auto repeated = counters.repeated_frames.exchange(0);
    auto report = telemetry_message(second, dropped, repeated, shared->requests.repair_percent.load(),
                                    counters.encoder_kbps.load());
    co_await send_control_message(report);
  }
}

}  // namespace larkspool::stream_host
