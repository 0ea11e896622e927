// Key-frame and reference decisions of the frame loop.
#include "stream-host/session/video/key_frame_policy.h"

#include <utility>

namespace larkspool::stream_host {

FramePlan KeyFramePolicy::plan(const FrameAsks& asks, std::chrono::steady_clock::time_point now,
                               std::uint32_t frame_index) {
  FramePlan plan;
  bool forced = asks.first_frame;
  if (!forced && asks.key_frame_wanted) {
    if (!last_key_frame_at_ || now - *last_key_frame_at_ >= key_frame_spacing) {
      forced = true;
    } else {
      plan.ask_again = true;
    }
  }
  plan.key_asked = forced;
  std::optional<std::uint32_t> first_lost;
  if (asks.loss.pending != 0 && !forced) {
    plan.loss = asks.loss;
    first_lost = asks.loss.first_frame;
  }
  if (first_lost && !encoder_forgets_) plan.say_losses_cost_key_frames = !std::exchange(losses_noted_, true);
  plan.decision = ltr_.decide(forced, first_lost, frame_index);
  return plan;
}

stream_encode::PictureControl KeyFramePolicy::control(const FramePlan& plan, std::uint64_t timestamp) const {
  stream_encode::PictureControl control{plan.decision.force_key, timestamp};
  control.mark_ltr = plan.decision.mark;
  control.mark_slot = ltr_.next_slot();
  control.use_ltr = plan.decision.recovery;
  control.use_bitmap = plan.decision.use_bitmap;
  return control;
}

void KeyFramePolicy::encoded(const FramePlan& plan, bool key, bool kept) {
  if (key && !plan.decision.force_key) {
    // The encoder found nothing the client holds to recover from: a key frame clears the slots.
    ltr_.forget_all();
  } else {
    ltr_.encoded(kept);
  }
}

char KeyFramePolicy::letter(bool key, const FramePlan& plan, const stream_encode::EncoderParams& opened) const {
  if (key) return 'I';
  if (plan.decision.recovery) return 'R';
  return in_refresh_wave(opened, ltr_.frames_since_key()) ? 'r' : 'P';
}

bool in_refresh_wave(const stream_encode::EncoderParams& opened, std::uint64_t frames_since_key) {
  std::uint64_t period = opened.intra_refresh_period;
  return period != 0 && frames_since_key >= period && frames_since_key % period < opened.intra_refresh_count;
}

}  // namespace larkspool::stream_host
