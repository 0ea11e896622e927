// The x264 parameters the H.264 encoder opens with, for a caller that drives libx264 itself with
// exactly the same settings (the benchmark that weighs the pipeline against bare x264).
#pragma once

#include <stdint.h>  // x264.h needs it first

#include <cstdarg>

#include <x264.h>

#include "stream-encode/encoder.h"

namespace larkspool::stream_encode {

// `correction` is the rate correction in effect (1 at opening); false when x264 refuses the preset
// or the profile. Errors go to `log` with `log_private`.
bool x264_opening_params(const EncoderParams& params, const EncoderCaps& caps, double correction, x264_param_t& p,
                         void (*log)(void*, int, const char*, va_list) = nullptr, void* log_private = nullptr);

}  // namespace larkspool::stream_encode
