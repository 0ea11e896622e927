// An open encoder session: one picture in, its access unit out in the same call; in-place changes
// of rate, VBV, frame rate and tuning; rebuilt where the library cannot change a value in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "stream-contract/picture_view.h"
#include "stream-encode/encode_error.h"
#include "stream-encode/encoder_params.h"

namespace larkspool::stream_encode {

struct PictureControl {
  bool force_idr = false;       // an IDR with its parameter sets (and HDR SEI when asked for)
  std::uint64_t timestamp = 0;  // comes back in EncodedFrame::timestamp
  // Keep this picture as the long-term reference of slot `mark_slot` (EncodedFrame::ltr_frame
  // says whether it was kept).
  bool mark_ltr = false;
  std::uint32_t mark_slot = 0;
  // A recovery picture: coded only from the long-term reference of the slot set in `use_bitmap`
  // and pictures older than it, since the client lost what came after. With nothing of that left
  // the encoder codes an IDR instead.
  bool use_ltr = false;
  std::uint32_t use_bitmap = 0;
};

// Picture kinds of EncodedFrame::kind.
constexpr std::uint8_t picture_idr = 0;
constexpr std::uint8_t picture_i = 1;
constexpr std::uint8_t picture_p = 2;
constexpr std::uint8_t picture_other = 3;

struct EncodedFrame {
  std::vector<std::uint8_t> data;            // Annex B access unit
  std::vector<std::uint64_t> slice_offsets;  // byte offset of each slice's NAL unit, the first 0
  std::uint64_t timestamp = 0;
  bool ltr_frame = false;
  std::uint32_t ltr_frame_idx = 0;
  std::uint32_t ltr_frame_bitmap = 0;
  std::uint32_t avg_qp = 0;
  std::uint8_t kind = picture_p;
  // A picture coded again because its first coding passed the frame bound: that coding's size.
  std::size_t first_coding_bytes = 0;

  bool key_frame() const { return kind == picture_idr; }
};

template <class T>
using EncodeResult = core::Expected<T, EncodeError>;

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Never keeps a picture back: the access unit of this picture or an error. Under a frame bound
  // (EncoderParams::max_frame_bytes) a coding past it is coded again, as a key frame (nothing may
  // refer to a picture the client never gets) at a coarser quantiser, until it fits or the
  // quantiser is at its top. A picture the top quantiser does not fit (x265's key frame of 4K noise
  // is about a megabyte; x264 goes on past 51 by dropping detail) still comes out past the bound:
  // the caller must not send it.
  EncodeResult<EncodedFrame> encode(const stream_contract::PictureView& picture, const PictureControl& control);
  // Bit rate, VBV, frame rate, adaptive quantisation and minimum QP of `next` in place. On failure
  // the encoder and params() keep the values they had. InvalidConfig: the library cannot take
  // one of the values without a new encoder (last_error() says why); Busy: try again after the
  // next picture.
  virtual EncodeResult<void> reconfigure(const EncoderParams& next) = 0;

  const EncoderParams& params() const { return params_; }
  const EncoderCaps& caps() const { return caps_; }
  const std::string& last_error() const { return last_error_; }
  std::uint32_t frames_encoded() const { return frames_encoded_; }
  // The reference pictures the coded sequence declares a decoder must keep (0 before open).
  std::uint32_t declared_references() const { return declared_references_; }
  // The library as it was opened, in its own words (its preset, threads and slices), for the log.
  const std::string& library_setup() const { return library_setup_; }

 protected:
  // One coding of the picture, at the rate control's quantiser or at `forced_qp`.
  virtual EncodeResult<EncodedFrame> code(const stream_contract::PictureView& picture, const PictureControl& control,
                                          std::optional<std::uint32_t> forced_qp) = 0;

  EncoderParams params_;
  std::string library_setup_;
  EncoderCaps caps_;
  std::uint32_t declared_references_ = 0;
  std::string last_error_;
  std::uint32_t frames_encoded_ = 0;
};

// What the library offers for the codec (AV1: nothing, max size 0).
EncoderCaps query_encoder_caps(stream_contract::VideoCodec codec);

// Opens an encoder for the parameters, with the checks of the capabilities first.
EncodeResult<std::unique_ptr<Encoder>> open_encoder(const EncoderParams& params);

// The in-stream changes. A rate equal to the one in effect counts as applied without a call; a
// refused change leaves the previous values in place, so the next request calls again. A rate the
// library cannot take in place (InvalidConfig from reconfigure) is given to a new encoder: `rebuilt`.
struct [[nodiscard]] RateChange {
  bool applied = false;
  bool rebuilt = false;         // a new encoder: every reference is gone, a key frame follows
  std::string rebuilt_because;  // with `rebuilt`: why the running encoder could not take it
};
// The rate comes with the frame bound it is held under (EncoderParams::max_frame_bytes).
RateChange set_encoder_bitrate(std::unique_ptr<Encoder>& encoder, std::uint32_t kbps, std::uint32_t max_frame_bytes);
RateChange set_encoder_frame_rate(std::unique_ptr<Encoder>& encoder, std::uint32_t fps);

struct [[nodiscard]] TuningOutcome {
  bool rebuilt = false;  // a new encoder replaced the old one: every reference is gone
};
// Applies the host's new tuning: a new encoder when the preset or the passes changed (or a value
// the library cannot change in place), then the rest in place. Failures are logged, never fatal.
TuningOutcome apply_encoder_tuning(std::unique_ptr<Encoder>& encoder, const stream_contract::EncoderTuning& tuning,
                                   const std::function<void(std::string)>& log);

// The quantiser a picture is coded again at, as a key frame, after a coding of `bytes` at `qp`
// went past `max_frame_bytes`: a picture's size about halves every 6 steps, and an intra picture
// costs more than a predicted one of the same content (`was_key` false). At most 51.
std::uint32_t recoding_qp(std::uint32_t qp, std::size_t bytes, std::uint32_t max_frame_bytes, bool was_key);

namespace detail {
EncodeResult<std::unique_ptr<Encoder>> open_x264(const EncoderParams& params, const EncoderCaps& caps);
EncodeResult<std::unique_ptr<Encoder>> open_x265(const EncoderParams& params, const EncoderCaps& caps);
EncoderCaps x264_caps();
EncoderCaps x265_caps();
}  // namespace detail

}  // namespace larkspool::stream_encode
