// The x264 parameters the H.264 encoder opens with and the rate correction it applies as it codes,
// for a caller that drives libx264 itself with exactly the same settings (the benchmark that weighs
// the pipeline against bare x264).
#pragma once

#include <stdint.h>  // x264.h needs it first

#include <cstdarg>
#include <optional>

#include <x264.h>

#include "stream-encode/encoder.h"

namespace larkspool::stream_encode {

// `correction` is the rate correction in effect (1 at opening); false when x264 refuses the preset
// or the profile. Errors go to `log` with `log_private`.
bool x264_opening_params(const EncoderParams& params, const EncoderCaps& caps, double correction, x264_param_t& p,
                         void (*log)(void*, int, const char*, va_list) = nullptr, void* log_private = nullptr);

// How many sliced threads code a picture and how many slices it is cut into (at least those asked
// for); `processors` 0: those the calling thread may run on.
struct X264SliceLayout {
  std::uint32_t threads = 1, slices = 1;
  bool operator==(const X264SliceLayout&) const = default;
};
X264SliceLayout x264_slice_layout(std::uint32_t asked_slices, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t fps_num, std::uint32_t fps_den, std::uint32_t processors);

// The rate correction the encoder applies as it codes: sliced threads under-spend the rate (the
// more threads, the more), so a feedback over about thirty pictures raises the rate x264 is given
// while it spends less than 95 % of the rate asked, up to four times that rate, and lowers it as
// soon as x264 spends more. x264's buffer grows with the rate it is given, so the parameters' VBV is
// kept here: a picture past it takes the correction back at once by as much as it went over.
// Pictures far below the rate (a still desktop) are not under-spending: the factor then returns to
// 1, so content that turns busy starts at the asked rate.
class X264RateCorrection {
 public:
  // After a picture of `bits` coded under `params` with `in_effect` (what x264 was last given):
  // the parameters with the corrected rate when it moved, to reconfigure x264 with.
  std::optional<x264_param_t> after_picture(const EncoderParams& params, const x264_param_t& in_effect, double bits);
  double factor() const { return factor_; }

 private:
  double spent_ = 0, wanted_ = 0;
  double factor_ = 1.0;
  unsigned pictures_ = 0;
};

}  // namespace larkspool::stream_encode
