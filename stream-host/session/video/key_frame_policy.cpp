// Key-frame and reference decisions of the frame loop.
#include "stream-host/session/video/key_frame_policy.h"

#include <utility>

namespace larkspool::stream_host {

namespace {

// A range the client can have lost: in order, sent already (`next_index` is the frame about to be
// coded) and reaching past the last key frame, which replaced everything before it.
bool loss_to_answer(const stream_contract::Invalidation& loss, std::uint32_t next_index, std::uint32_t last_key_index) {
  return loss.first_frame <= loss.last_frame && loss.last_frame < next_index && loss.last_frame >= last_key_index;
}

}  // namespace

FramePlan KeyFramePolicy::plan(const FrameAsks& asks, std::chrono::steady_clock::time_point now,
                               std::uint32_t frame_index) {
  FramePlan plan;
  plan.frame_index = frame_index;
  bool spaced = !last_key_frame_at_ || now - *last_key_frame_at_ >= key_frame_spacing;
  bool forced = asks.first_frame;
  if (!forced && asks.key_frame_wanted) {
    if (spaced) {
      forced = true;
    } else {
      plan.ask_again = true;
    }
  }
  plan.key_asked = forced;
  std::optional<std::uint32_t> first_lost;
  if (asks.loss.pending != 0 && !forced) {
    if (!loss_to_answer(asks.loss, frame_index, last_key_index_)) {
      plan.loss_ignored = true;
    } else if (!spaced && !ltr_.covers(asks.loss.first_frame)) {
      plan.loss_held = asks.loss;
    } else {
      plan.loss = asks.loss;
      first_lost = asks.loss.first_frame;
    }
  }
  if ((first_lost || plan.loss_held.pending != 0) && !encoder_forgets_)
    plan.say_losses_cost_key_frames = !std::exchange(losses_noted_, true);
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
  if (key) last_key_index_ = plan.frame_index;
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
