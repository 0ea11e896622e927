// H.264 High on x264: sliced threads so a picture leaves in the call that took it, ABR with the
// VBV maximum equal to the average (constant bit rate), rate control on 90 kHz time stamps.
#include <sched.h>
#include <stdint.h>  // x264.h needs it first

#include <x264.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "stream-encode/encoder.h"
#include "stream-encode/ltr_state.h"
#include "stream-encode/x264_settings.h"

namespace larkspool::stream_encode {

namespace {

constexpr const char* preset_names[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"};
// x264 refuses pictures wider or taller than this (its level tables stop there).
constexpr std::uint32_t x264_max_side = 16384;
// Long-term slots offered: x264 has no long-term marking, so a slot is a picture x264 still holds
// in its decoded picture buffer. With one mark every ltr_mark_spacing pictures, the buffer keeps
// ltr_mark_spacing × slots pictures so that no slot's picture leaves it before the slot is reused.
constexpr std::uint32_t x264_most_ltr = 4;
constexpr std::uint32_t x264_most_dpb = 16;
// The buffer stays within what level 5.1 decoders hold (MaxDpbMbs), which 1080p reaches with 16.
constexpr std::uint64_t level_51_dpb_macroblocks = 184320;

const char* preset_name(std::uint32_t preset) { return preset_names[std::clamp<std::uint32_t>(preset, 1, 7) - 1]; }

// Macroblocks one sliced thread may code per second: a quarter of 1080p60, so a 1080p60 picture is
// coded in about a quarter of the time one thread takes.
constexpr std::uint64_t macroblocks_per_thread_second = 8160 * 60 / 4;
constexpr std::uint32_t most_slice_threads = 16;
constexpr std::uint32_t most_slices = 16;

// The processors this thread may run on (what taskset or the cgroup leaves it).
std::uint32_t usable_processors() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return std::uint32_t(std::max(1, CPU_COUNT(&mask)));
}

}  // namespace

// Sliced threads keep a picture's latency to one frame: they code its slices side by side. As many
// as the picture's size and rate want (the budget above, at least two), but no more than the
// processors the encoder may use, sixteen, or a quarter of the macroblock rows (x264 gives a sliced
// thread at least four). Each thread codes the same number of slices: the slices asked for,
// raised to a multiple of the threads, at most sixteen (fewer threads where that does not fit).
// More threads than processors would balance bands of rows that cost unevenly, but they cost rate:
// x264's one-frame VBV lets each sliced thread spend only its own share of what the others leave
// unspent, so every thread more leaves more of the rate unused (at 1080p60 and 7.3 Mb/s on moving
// content: 1 thread 95–99 %, 2 threads 89–96 %, 4 threads 78–85 %, 8 threads 55–60 %): each thread's
// rows raise their quantiser as soon as the frame looks like passing its plan and lower it only late
// in the thread's band, so x264 plans frames near the VBV and codes them well below it. The rate
// correction (X264RateCorrection) gives x264 that much more. At 2160p60 twelve threads on six
// processors spent a quarter less of the rate than six did.
X264SliceLayout x264_slice_layout(std::uint32_t asked_slices, std::uint32_t width, std::uint32_t height,
                                  std::uint32_t fps_num, std::uint32_t fps_den, std::uint32_t processors) {
  std::uint32_t asked = std::clamp<std::uint32_t>(asked_slices, 1, most_slices);
  if (processors == 0) processors = usable_processors();
  std::uint64_t macroblocks = std::uint64_t((width + 15) / 16) * ((height + 15) / 16);
  std::uint64_t per_second = macroblocks * std::max<std::uint32_t>(fps_num, 1) / std::max<std::uint32_t>(fps_den, 1);
  std::uint64_t wanted = std::max<std::uint64_t>(
      2, (per_second + macroblocks_per_thread_second - 1) / macroblocks_per_thread_second);
  std::uint32_t rows = (height + 15) / 16;
  std::uint64_t limit = std::min<std::uint64_t>(
      {wanted, std::uint64_t(processors), std::uint64_t(most_slice_threads), rows / 4});
  for (std::uint32_t threads = std::uint32_t(limit); threads > 1; --threads) {
    std::uint32_t slices = (std::max(asked, threads) + threads - 1) / threads * threads;
    if (slices <= most_slices) return {threads, slices};
  }
  return {1, asked};
}

namespace {

// Each sliced thread codes the rows x264 gives it ((rows × i + threads / 2) / threads onwards),
// cut into slices of at most this many macroblocks: `slices / threads` slices per thread.
int slice_macroblocks(std::uint32_t slices, std::uint32_t threads, std::uint32_t width, std::uint32_t height) {
  std::uint32_t rows = (height + 15) / 16, columns = (width + 15) / 16;
  std::uint32_t most = 0;
  for (std::uint32_t i = 0; i < threads; ++i)
    most = std::max(most, (rows * (i + 1) + threads / 2) / threads - (rows * i + threads / 2) / threads);
  std::uint32_t per_thread = slices / threads;
  return int((most * columns + per_thread - 1) / per_thread);
}

// The parameters' rate and VBV in x264's units.
struct RateBounds {
  std::uint64_t asked_kbps;   // the parameters' rate as x264 counts it
  std::uint64_t buffer_kbit;  // the parameters' VBV
};

RateBounds rate_bounds(const x264_param_t& p, const EncoderParams& params) {
  RateBounds b;
  b.asked_kbps = std::max<std::uint32_t>(library_rate(params, p.i_fps_num, p.i_fps_den) / 1000, 1);
  b.buffer_kbit = std::max<std::uint32_t>(buffer_bits(params) / 1000, 1);
  return b;
}

// X264RateCorrection's feedback: what it remembers of each picture, how often it moves, below which
// share of the rate pictures are taken as still, the share it aims at, and how far it goes.
constexpr double correction_keep = 1.0 - 1.0 / 30;
constexpr unsigned correction_step_pictures = 10;
constexpr double correction_still_share = 0.2;
constexpr double correction_aimed_share = 0.95;
constexpr double correction_most = 4.0;

// The rate-control fields. x264 keeps the frame rate it was opened with (the fps) and gives each
// frame rate / fps bits, so a new frame rate becomes a scaled rate; the VBV, one frame's share,
// does not change with it. The rate x264 is given is the parameters' times `correction` (at least
// 1). x264's buffer holds at least one picture at the rate it is given, so a correction beyond what
// fills the parameters' VBV once a picture widens the buffer with it: the correction itself keeps
// the pictures within the parameters' VBV (X264RateCorrection). Under a frame bound neither the
// rate nor the correction goes past one picture of the frame budget, so the buffer stays within it.
void set_rate_fields(x264_param_t& p, const EncoderParams& params, double correction) {
  auto b = rate_bounds(p, params);
  const std::uint64_t num = std::uint64_t(std::max<int>(p.i_fps_num, 1));
  const std::uint64_t den = std::uint64_t(std::max<int>(p.i_fps_den, 1));
  const std::uint64_t corrected = std::uint64_t(
      std::llround(double(b.asked_kbps) * std::clamp(correction, 1.0, correction_most)));
  const std::uint64_t most_kbps = std::max<std::uint64_t>(
      bounded_rate_bps(params.max_frame_bytes, std::uint32_t(num), std::uint32_t(den)) / 1000, 1);
  std::uint64_t kbps = std::min(std::max<std::uint64_t>(b.asked_kbps, corrected), most_kbps);
  std::uint64_t one_picture_kbit = (kbps * den + num - 1) / num;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = int(std::min<std::uint64_t>(kbps, INT32_MAX));
  p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
  p.rc.i_vbv_buffer_size = int(std::min<std::uint64_t>(std::max(b.buffer_kbit, one_picture_kbit), INT32_MAX));
  p.rc.f_vbv_buffer_init = 1.0f;
}

bool intra_refresh_on(const EncoderParams& params, const EncoderCaps& caps) {
  return params.intra_refresh_period != 0 && caps.intra_refresh;
}

// Pictures the level-5.1 buffer holds at this size.
std::uint32_t dpb_room(std::uint32_t width, std::uint32_t height) {
  std::uint64_t macroblocks = std::max<std::uint64_t>(std::uint64_t((width + 15) / 16) * ((height + 15) / 16), 1);
  return std::uint32_t(std::min<std::uint64_t>(level_51_dpb_macroblocks / macroblocks, x264_most_dpb));
}

// The slots an encoder of this size can keep (x264 cannot forget references while it refreshes).
EncoderCaps caps_for_size(const EncoderParams& params, EncoderCaps caps) {
  caps.max_ltr_frames = std::min(caps.max_ltr_frames, dpb_room(params.width, params.height) / ltr_mark_spacing);
  if (intra_refresh_on(params, caps)) caps.max_ltr_frames = 0;
  caps.ltr = caps.max_ltr_frames > 0;
  caps.ref_pic_invalidation = caps.ltr;
  return caps;
}

// x264 moves its refresh column across the picture so that a wave ends within the key-frame
// interval (the period), but at least one macroblock column a picture: the pictures one wave takes.
std::uint32_t x264_wave_pictures(std::uint32_t width, std::uint32_t period) {
  float columns = float((width + 15) / 16);
  float step = std::max((columns - 1) / float(std::max<std::uint32_t>(period, 1)), 1.0f);
  std::uint32_t pictures = 0;
  for (float position = 0; position + 0.5f < columns - 1; position += step) ++pictures;
  return std::max<std::uint32_t>(pictures, 1);
}

}  // namespace

bool x264_opening_params(const EncoderParams& params, const EncoderCaps& caps, double correction, x264_param_t& p,
                         void (*log)(void*, int, const char*, va_list), void* log_private) {
  if (x264_param_default_preset(&p, preset_name(params.preset), "zerolatency") < 0) return false;
  p.i_csp = X264_CSP_NV12;
  p.i_width = int(params.width);
  p.i_height = int(params.height);
  p.i_log_level = X264_LOG_ERROR;
  if (log != nullptr) {
    p.pf_log = log;
    p.p_log_private = log_private;
  }
  // One picture in flight: slices are coded in parallel, never whole frames.
  auto layout = x264_slice_layout(params.slices, params.width, params.height, params.fps_num, params.fps_den,
                                  params.processors);
  std::uint32_t slices = layout.slices, threads = layout.threads;
  p.b_sliced_threads = 1;
  p.i_threads = int(threads);
  p.i_slice_count = int(slices);
  if (threads > 1 && threads < slices)
    p.i_slice_max_mbs = slice_macroblocks(slices, threads, params.width, params.height);
  // The frame's cost estimate for the rate control spreads over as many threads as slices.
  p.i_lookahead_threads = int(slices);
  p.i_bframe = 0;
  p.rc.i_lookahead = 0;
  p.i_sync_lookahead = 0;
  p.rc.b_mb_tree = 0;
  EncoderCaps sized = caps_for_size(params, caps);
  // With intra refresh the key-frame interval is the refresh period: x264 starts a wave there
  // instead of coding an IDR.
  bool refresh = intra_refresh_on(params, sized);
  p.i_keyint_max = refresh ? int(params.intra_refresh_period) : X264_KEYINT_MAX_INFINITE;
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = refresh ? 1 : 0;
  p.b_repeat_headers = params.repeat_sps_pps != 0;
  p.b_annexb = 1;
  p.b_aud = 0;
  // Variable-rate input would hold each picture until the next one's time stamp is known.
  p.b_vfr_input = 0;
  p.i_fps_num = int(std::max<std::uint32_t>(params.fps_num, 1));
  p.i_fps_den = int(std::max<std::uint32_t>(params.fps_den, 1));
  // High profile: CABAC and the 8x8 transform, which the fastest presets leave off.
  p.b_cabac = 1;
  p.analyse.b_transform_8x8 = 1;
  p.rc.i_aq_mode = aq_on(params) ? X264_AQ_VARIANCE : X264_AQ_NONE;
  p.rc.f_aq_strength = 1.0f;
  p.rc.i_qp_min = std::min<std::uint8_t>(params.min_qp, 51);
  std::uint32_t ltr = ltr_count(params, sized);
  std::uint32_t refs = reference_count(params.ref_frames, ltr);
  p.i_frame_reference = std::min<int>(p.i_frame_reference, int(std::min<std::uint32_t>(refs, 16)));
  // Motion search looks at the preset's references only; the older pictures kept for the slots
  // cost memory, not time.
  p.i_dpb_size = int(std::min<std::uint32_t>(std::max(refs, ltr * ltr_mark_spacing), x264_most_dpb));
  auto vui = vui_triple(params.matrix, params.pq != 0);
  p.vui.i_overscan = 0;
  p.vui.i_vidformat = 5;
  p.vui.b_fullrange = params.full_range != 0;
  p.vui.i_colorprim = int(vui[0]);
  p.vui.i_transfer = int(vui[1]);
  p.vui.i_colmatrix = int(vui[2]);
  p.analyse.b_psnr = 0;
  p.analyse.b_ssim = 0;
  set_rate_fields(p, params, correction);
  return x264_param_apply_profile(&p, "high") >= 0;
}

// See x264_slice_layout for why sliced threads under-spend.
std::optional<x264_param_t> X264RateCorrection::after_picture(const EncoderParams& params,
                                                              const x264_param_t& in_effect, double bits) {
  double asked = double(params.bitrate_bps) * std::max<std::uint32_t>(params.fps_den, 1) /
                 std::max<std::uint32_t>(params.fps_num, 1);
  spent_ = spent_ * correction_keep + bits;
  wanted_ = wanted_ * correction_keep + asked;
  ++pictures_;
  double next = factor_;
  double vbv = double(buffer_bits(params));
  if (bits > vbv && factor_ > 1.0) {
    // A picture past the parameters' VBV: back at once by as much as it went over.
    next = std::max(1.0, factor_ * vbv / bits * correction_aimed_share);
  } else if (pictures_ % correction_step_pictures == 0) {
    double share = spent_ / std::max(wanted_, 1.0);
    double target = share < correction_still_share ? 1.0 : factor_ * correction_aimed_share / share;
    next = std::clamp(factor_ + (target - factor_) * 0.75, 1.0, correction_most);
  }
  if (std::abs(next - factor_) < 0.01) return std::nullopt;
  factor_ = next;
  x264_param_t corrected = in_effect;
  set_rate_fields(corrected, params, next);
  return corrected;
}

namespace {

class X264Encoder final : public Encoder {
 public:
  X264Encoder(const EncoderParams& params, const EncoderCaps& caps) {
    params_ = params;
    caps_ = caps_for_size(params, caps);
    params_.multi_pass = 0;  // every picture is coded once
  }
  ~X264Encoder() override {
    if (handle_ != nullptr) x264_encoder_close(handle_);
  }

  EncodeResult<void> open() {
    if (!x264_opening_params(params_, caps_, correction_.factor(), param_, &X264Encoder::log, this))
      return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    handle_ = x264_encoder_open(&param_);
    if (handle_ == nullptr) return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    // x264 cuts no more slices than the picture has macroblock rows; params() keeps what it codes.
    params_.slices = std::min<std::uint32_t>(std::uint32_t(param_.i_slice_count),
                                             std::max<std::uint32_t>((params_.height + 15) / 16, 1));
    if (param_.b_intra_refresh != 0) {
      params_.intra_refresh_count = x264_wave_pictures(params_.width, params_.intra_refresh_period);
    } else {
      params_.intra_refresh_period = 0;
    }
    slot_pts_.assign(ltr_count(params_, caps_), -1);
    library_setup_ = fmt::format("x264 preset {} (zerolatency) · {} {} · {} {}", preset_name(params_.preset),
                                 param_.i_threads, param_.i_threads == 1 ? "hilo" : "hilos", params_.slices,
                                 params_.slices == 1 ? "franja" : "franjas");
    dpb_ = std::uint32_t(std::max(param_.i_dpb_size, param_.i_frame_reference));
    declared_references_ = dpb_;
    return {};
  }

  EncodeResult<EncodedFrame> code(const stream_contract::PictureView& picture, const PictureControl& control,
                                  std::optional<std::uint32_t> forced_qp) override {
    if (picture.ten_bit || picture.width != params_.width || picture.height != params_.height) {
      last_error_ = "la imagen no es NV12 del tamaño del codificador";
      return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    }
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(picture.luma));
    in.img.i_stride[0] = int(picture.luma_pitch);
    in.img.plane[1] = reinterpret_cast<std::uint8_t*>(const_cast<std::byte*>(picture.chroma));
    in.img.i_stride[1] = int(picture.chroma_pitch);
    std::int64_t pts = std::int64_t(frames_encoded_);
    bool idr = control.force_idr;
    if (!idr && control.use_ltr) {
      // Everything after the slot's picture is forgotten: x264 then codes from that picture and
      // older ones, or an IDR when none is left.
      auto from = recovery_reference(control.use_bitmap, pts);
      idr = !from || x264_encoder_invalidate_reference(handle_, *from + 1) < 0;
    }
    in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
    in.i_qpplus1 = forced_qp ? int(*forced_qp) + 1 : X264_QP_AUTO;
    in.i_pts = pts;
    x264_picture_t out;
    x264_nal_t* nals = nullptr;
    int count = 0;
    int size = x264_encoder_encode(handle_, &nals, &count, &in, &out);
    if (size < 0) return std::unexpected(EncodeError::backend(std::uint32_t(size)));
    if (size == 0 || count == 0) {
      last_error_ = "el codificador se quedó la imagen sin devolverla";
      return std::unexpected(EncodeError::of(EncodeError::Kind::Busy));
    }
    ++frames_encoded_;
    EncodedFrame frame;
    const std::uint8_t* base = nals[0].p_payload;
    frame.data.assign(base, base + size);
    for (int i = 0; i < count; ++i)
      if (nals[i].i_type == NAL_SLICE || nals[i].i_type == NAL_SLICE_IDR)
        frame.slice_offsets.push_back(std::uint64_t(nals[i].p_payload - base));
    if (frame.slice_offsets.empty()) frame.slice_offsets.push_back(0);
    correct_rate(double(size) * 8);
    frame.slice_offsets.front() = 0;
    frame.timestamp = control.timestamp;
    frame.avg_qp = out.i_qpplus1 > 0 ? std::uint32_t(out.i_qpplus1 - 1) : 0;
    switch (out.i_type) {
      case X264_TYPE_IDR: frame.kind = picture_idr; break;
      case X264_TYPE_I: frame.kind = picture_i; break;
      case X264_TYPE_P: frame.kind = picture_p; break;
      default: frame.kind = picture_other; break;
    }
    keep_references(frame, control, pts);
    return frame;
  }

  EncodeResult<void> reconfigure(const EncoderParams& next) override {
    // x264 takes rate and VBV in place; adaptive quantisation and the QP floor only at opening.
    if (aq_on(next) != aq_on(params_) || next.min_qp != params_.min_qp) {
      last_error_ = "x264 no cambia la cuantización sin abrirse de nuevo";
      return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    }
    x264_param_t wanted = param_;
    set_rate_fields(wanted, next, correction_.factor());
    if (int rc = x264_encoder_reconfig(handle_, &wanted); rc < 0) {
      x264_encoder_reconfig(handle_, &param_);  // what it had
      return std::unexpected(EncodeError::backend(std::uint32_t(rc)));
    }
    param_ = wanted;
    params_ = next;
    return {};
  }

 private:
  // The picture of the lowest slot in the bitmap, while x264 still holds it.
  std::optional<std::int64_t> recovery_reference(std::uint32_t bitmap, std::int64_t pts) const {
    for (std::size_t slot = 0; slot < slot_pts_.size(); ++slot) {
      if ((bitmap & (1u << slot)) == 0) continue;
      std::int64_t kept = slot_pts_[slot];
      if (kept < 0 || kept < last_idr_pts_ || pts - kept > std::int64_t(dpb_)) return std::nullopt;
      return kept;
    }
    return std::nullopt;
  }

  // An IDR empties every slot; a marked picture takes its slot.
  void keep_references(EncodedFrame& frame, const PictureControl& control, std::int64_t pts) {
    if (frame.kind == picture_idr) {
      std::fill(slot_pts_.begin(), slot_pts_.end(), -1);
      last_idr_pts_ = pts;
    } else if (control.mark_ltr && control.mark_slot < slot_pts_.size()) {
      slot_pts_[control.mark_slot] = pts;
      frame.ltr_frame = true;
      frame.ltr_frame_idx = control.mark_slot;
    }
    for (std::size_t slot = 0; slot < slot_pts_.size(); ++slot)
      if (slot_pts_[slot] >= 0) frame.ltr_frame_bitmap |= 1u << slot;
  }

  // Takes the rate correction into effect when it moved; a refusal keeps the rate in effect.
  void correct_rate(double bits) {
    auto corrected = correction_.after_picture(params_, param_, bits);
    if (corrected && x264_encoder_reconfig(handle_, &*corrected) == 0) param_ = *corrected;
  }

  static void log(void* self, int level, const char* format, va_list args) {
    if (level > X264_LOG_ERROR) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    static_cast<X264Encoder*>(self)->last_error_ = std::move(line);
  }

  x264_param_t param_{};
  x264_t* handle_ = nullptr;
  X264RateCorrection correction_;
  std::vector<std::int64_t> slot_pts_;  // each slot's picture (its pts), -1 when empty
  std::int64_t last_idr_pts_ = 0;
  std::uint32_t dpb_ = 1;  // pictures x264 holds for reference
};

}  // namespace

namespace detail {

EncoderCaps x264_caps() {
  EncoderCaps caps;
  caps.max_width = x264_max_side;
  caps.max_height = x264_max_side;
  caps.dynamic_bitrate = true;
  caps.max_ltr_frames = x264_most_ltr;
  caps.ltr = true;
  caps.ref_pic_invalidation = true;
  caps.intra_refresh = true;
  return caps;
}

EncodeResult<std::unique_ptr<Encoder>> open_x264(const EncoderParams& params, const EncoderCaps& caps) {
  auto encoder = std::make_unique<X264Encoder>(params, caps);
  if (auto opened = encoder->open(); !opened) return std::unexpected(opened.error());
  return encoder;
}

}  // namespace detail

}  // namespace larkspool::stream_encode
