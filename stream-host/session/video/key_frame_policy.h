// What the next picture is: a key frame (the run's first, a client's request or a loss nothing kept
// can answer, each at most once per 200 ms), a recovery picture from a long-term reference the
// client still holds, or an ordinary one; and which pictures are kept as long-term references.
// A loss report naming frames never sent, a reversed range, or only frames a key frame has since
// replaced is ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "stream-contract/stream_shared.h"
#include "stream-encode/encoder.h"
#include "stream-encode/ltr_state.h"

namespace larkspool::stream_host {

inline constexpr std::chrono::milliseconds key_frame_spacing{200};

// What was asked before one picture, each taken from the stream's requests for it.
struct FrameAsks {
  bool first_frame = false;            // the run's first picture: a key frame, the request left as it is
  bool key_frame_wanted = false;       // the client's (or the host's) key-frame request
  stream_contract::Invalidation loss;  // the frames the client lost (pending 0: none)
};

struct FramePlan {
  stream_encode::LtrDecision decision;
  // A key frame for the run's first picture or a request (a loss may still force one).
  bool key_asked = false;
  // The request came within the spacing of the last key frame: raise it again for a later picture.
  bool ask_again = false;
  // The loss this picture answers; given back if the encoder could not take the picture.
  stream_contract::Invalidation loss;
  // A loss only a key frame answers, within the spacing of the last one: raise it again for a later
  // picture (a flood of reports cannot turn the stream into key frames).
  stream_contract::Invalidation loss_held;
  // The report named frames not sent yet, a reversed range, or only frames before the last key frame.
  bool loss_ignored = false;
  std::uint32_t frame_index = 0;
  // The run's first loss on an encoder that cannot forget pictures: say once that losses cost key
  // frames.
  bool say_losses_cost_key_frames = false;
};

class KeyFramePolicy {
 public:
  // ltr_slots: the long-term references the run keeps (0: every loss becomes a key frame);
  // encoder_forgets: the encoder can code from an older reference (x264), not only from the last.
  KeyFramePolicy(std::uint32_t ltr_slots, bool encoder_forgets) : ltr_(ltr_slots), encoder_forgets_(encoder_forgets) {}

  // Before the encode of the picture that will carry `frame_index`.
  FramePlan plan(const FrameAsks& asks, std::chrono::steady_clock::time_point now, std::uint32_t frame_index);
  // The encoder's instructions for a plan.
  stream_encode::PictureControl control(const FramePlan& plan, std::uint64_t timestamp) const;
  // After a successful encode: whether the encoder made a key frame and kept the picture long-term.
  void encoded(const FramePlan& plan, bool key, bool kept);
  // After the picture has been handed on.
  void handed_on() { ltr_.handed_on(); }
  // When a key frame has gone out: the spacing counts from here.
  void key_frame_sent(std::chrono::steady_clock::time_point at) { last_key_frame_at_ = at; }
  // A new encoder holds none of the old pictures.
  void forget_all() { ltr_.forget_all(); }

  // The picture's letter in the first-seconds line (I key, R recovery, r in an intra-refresh wave of
  // the encoder opened with `opened`, P ordinary); before handed_on().
  char letter(bool key, const FramePlan& plan, const stream_encode::EncoderParams& opened) const;
  std::uint64_t frames_since_key() const { return ltr_.frames_since_key(); }

 private:
  stream_encode::LtrState ltr_;
  bool encoder_forgets_;
  std::optional<std::chrono::steady_clock::time_point> last_key_frame_at_;
  std::uint32_t last_key_index_ = 0;  // the frame index of the last key frame coded (0: none)
  bool losses_noted_ = false;
};

// Whether the picture `frames_since_key` after the key frame belongs to an intra-refresh wave: the
// libraries start one every period after the key frame, spread over the count.
bool in_refresh_wave(const stream_encode::EncoderParams& opened, std::uint64_t frames_since_key);

}  // namespace larkspool::stream_host
