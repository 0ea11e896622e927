// Lost capture and first image.
#include "stream-capture/capture_run.h"

#include <fmt/format.h>

namespace larkspool::stream_capture {

namespace {

// Gives the video loop one answer for each call of next: an image, a pointer change, nothing, a
// lost capture, or an error that ends the run. While lost_ is empty, next takes a step with
// capture_frame. A loss fills lost_, and lost_iteration then answers until reopen_capture succeeds
// or a rebuild is requested. first_image helps only until an image has been stored.
constexpr std::string_view gave_up = "la pantalla capturada se perdió y no se pudo reabrir en {} intentos ({})";

}  // namespace

CaptureRun::CaptureRun(CaptureState& capture, core::ThreadClock& clock, stream_contract::StreamShared& shared,
                       stream_contract::HostEventSender events)
    : capture_(capture), clock_(clock), shared_(shared), events_(std::move(events)) {
  started_at_ = clock_.now();
  // A loss 200 ms into the run is therefore first retried at 500 ms, while one at 700 ms is
  // retried at once.
  last_reopen_attempt_ = started_at_;
}

void CaptureRun::log(std::string text) {
  stream_contract::send_host_event(events_,
                                   stream_contract::HostEvent{stream_contract::HostEvent::Log{std::move(text)}});
}

core::Expected<IterationCapture, stream_contract::VideoError> CaptureRun::next() {
  if (lost_) return lost_iteration();
  auto step = capture_frame(capture_, clock_);
  if (!step) {
    if (!step.error().is_loss()) return std::unexpected(video_error_from(step.error()));
    lost_ = step.error();
    return lost_iteration();
  }
  if (step->new_frame) {
    if (step->image_copied) {
      shared_.counters.new_images.fetch_add(1);
      return IterationCapture{IterationCapture::Kind::NewImage, step->slot, step->pointer};
    }
    shared_.counters.cursor_only_frames.fetch_add(1);
    return IterationCapture{IterationCapture::Kind::PointerOnly, step->slot, step->pointer};
  }
  // Snapshots count in images_copied too, so one success ends the calls to first_image.
  if (capture_.images_copied == 0) return first_image();
  return IterationCapture{IterationCapture::Kind::NoImage, capture_.current_slot()};
}

core::Expected<IterationCapture, stream_contract::VideoError> CaptureRun::lost_iteration() {
  auto now = clock_.now();
  if (now - last_reopen_attempt_ >= reopen_interval) {
    // Set before the attempt, so the interval runs from start to start and a failure uses it up as
    // well.
    last_reopen_attempt_ = now;
    auto reopened = reopen_capture(capture_);
    if (reopened) {
      ++reopens_;
      shared_.requests.key_frame_wanted.store(1);
      // Only failures in a row count towards the limit.
      reopen_failures_ = 0;
      log(fmt::format("vídeo: la captura perdió la pantalla ({}); reabierta sobre {} (reapertura {})", lost_->words(),
                      capture_.output.name, reopens_));
      // Cleared after the log line, which still reads it. This call answers Lost even so; the next
      // one captures again.
      lost_.reset();
    } else if (reopened.error().kind() == CaptureError::Kind::OutputChanged) {
      return std::unexpected(stream_contract::video_rebuild(
          fmt::format("la pantalla capturada ({}) cambió de tamaño o de formato", capture_.output.name)));
    } else {
      // Only the first failure of a row is logged, or the log would get a line for each attempt.
      if (reopen_failures_ == 0)
        log(fmt::format(
            "vídeo: la captura perdió la pantalla ({}) y no se pudo reabrir todavía ({}); se sigue intentando",
            lost_->words(), reopened.error().words()));
      // The twelfth failure comes at least 5.5 seconds after the first, as eleven intervals of 500
      // ms lie between them.
      if (++reopen_failures_ >= reopen_failure_limit)
        return std::unexpected(
            stream_contract::video_rebuild(fmt::format(gave_up, reopen_failure_limit, reopened.error().words())));
    }
  }
  // Keeps the loop from spinning between attempts.
  clock_.block_for(lost_sleep);
  return IterationCapture{IterationCapture::Kind::Lost};
}

core::Expected<IterationCapture, stream_contract::VideoError> CaptureRun::first_image() {
  // A desktop where nothing moves sends no damage: its first image is a snapshot of the screen.
  IterationCapture nothing{IterationCapture::Kind::NoImage};
  if (clock_.now() - started_at_ < snapshot_after) return nothing;
  // A failed snapshot is no error: the next idle iteration tries again.
  if (!take_screen_snapshot(capture_, shared_.counters)) return nothing;
  return IterationCapture{IterationCapture::Kind::NewImage, capture_.current_slot(), PointerUpdate::None};
}

}  // namespace larkspool::stream_capture
