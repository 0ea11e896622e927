// HEVC Main on x265's 8-bit library and Main10 on its 10-bit one (x265_api_get(10)): one frame
// thread and no lookahead, so a picture leaves in the call that took it; ABR with the VBV maximum
// equal to the average; HDR10 SEI on the forced IDRs, which carry the parameter sets.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <x265.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "stream-encode/encoder.h"
#include "stream-encode/x265_settings.h"

namespace larkspool::stream_encode {

namespace {

constexpr const char* preset_names[] = {"ultrafast", "superfast", "veryfast", "faster", "fast", "medium", "slow"};
// x265 refuses pictures wider or taller than this.
constexpr std::uint32_t x265_max_side = 8192;

const char* preset_name(std::uint32_t preset) { return preset_names[std::clamp<std::uint32_t>(preset, 1, 7) - 1]; }

// x265 keeps the frame rate it was opened with; a new one becomes a scaled rate (see x264). Under a
// frame bound the rate stays within one picture of the frame budget, so the buffer can be within it.
void set_rate_fields(x265_param& p, const EncoderParams& params) {
  std::uint32_t most_kbps = std::max<std::uint32_t>(
      bounded_rate_bps(params.max_frame_bytes, p.fpsNum, p.fpsDenom) / 1000, 1);
  int kbps = int(std::clamp<std::uint32_t>(library_rate(params, p.fpsNum, p.fpsDenom) / 1000, 1, most_kbps));
  p.rc.rateControlMode = X265_RC_ABR;
  p.rc.bitrate = kbps;
  p.rc.vbvMaxBitrate = kbps;
  p.rc.vbvBufferSize = int(std::max<std::uint32_t>(buffer_bits(params) / 1000, 1));
  p.rc.vbvBufferInit = 1.0;
}

// x265 moves its refresh column across the picture so that a wave ends within the key-frame
// interval (the period), but at least one CTU column a picture: the pictures one wave takes.
std::uint32_t wave_pictures(std::uint32_t columns, std::uint32_t period) {
  float step = std::max((float(columns) - 1) / float(std::max<std::uint32_t>(period, 1)), 1.0f);
  std::uint32_t pictures = 0;
  for (float position = 0; position + 0.5f < float(columns) - 1; position += step) ++pictures;
  return std::max<std::uint32_t>(pictures, 1);
}

}  // namespace

bool x265_opening_params(const EncoderParams& params, const EncoderCaps& caps, const x265_api* api, x265_param& p) {
  if (api->param_default_preset(&p, preset_name(params.preset), "zerolatency") < 0) return false;
  p.sourceWidth = int(params.width);
  p.sourceHeight = int(params.height);
  p.internalCsp = X265_CSP_I420;
  p.logLevel = X265_LOG_NONE;
  p.frameNumThreads = 1;
  p.bframes = 0;
  p.lookaheadDepth = 0;
  p.rc.cuTree = 0;
  // With intra refresh the key-frame interval is the refresh period: x265 starts a wave there
  // instead of coding an IDR. Otherwise frame 0 is the only key frame it chooses itself.
  bool refresh = params.intra_refresh_period != 0 && caps.intra_refresh;
  p.keyframeMax = refresh ? int(params.intra_refresh_period) : -1;
  p.keyframeMin = 0;
  p.bOpenGOP = 0;
  p.scenecutThreshold = 0;
  p.bIntraRefresh = refresh ? 1 : 0;
  p.bRepeatHeaders = params.repeat_sps_pps != 0;
  p.bAnnexB = 1;
  p.bEnableAccessUnitDelimiters = 0;
  p.bEmitInfoSEI = 0;
  // x265 caps the count at the picture's CTU rows; params() keeps what it codes.
  p.maxSlices = std::clamp<std::uint32_t>(params.slices, 1, 8);
  p.fpsNum = std::max<std::uint32_t>(params.fps_num, 1);
  p.fpsDenom = std::max<std::uint32_t>(params.fps_den, 1);
  p.rc.aqMode = aq_on(params) ? X265_AQ_VARIANCE : X265_AQ_NONE;
  p.rc.aqStrength = 1.0;
  p.rc.qpMin = std::min<std::uint8_t>(params.min_qp, 51);
  // x265 cannot forget a reference the client lost, so older pictures are of no use for
  // recovery: the client's count when it states one, else what the preset searches.
  if (params.ref_frames != 0) p.maxNumReferences = int(std::min<std::uint32_t>(params.ref_frames, 16));
  auto vui = vui_triple(params.matrix, params.pq != 0);
  p.vui.bEnableVideoSignalTypePresentFlag = 1;
  p.vui.videoFormat = 5;
  p.vui.bEnableVideoFullRangeFlag = params.full_range != 0;
  p.vui.bEnableColorDescriptionPresentFlag = 1;
  p.vui.colorPrimaries = int(vui[0]);
  p.vui.transferCharacteristics = int(vui[1]);
  p.vui.matrixCoeffs = int(vui[2]);
  set_rate_fields(p, params);
  return api->param_apply_profile(&p, params.ten_bit ? "main10" : "main") >= 0;
}

std::uint32_t x265_pool_threads(std::uint32_t stream_processors, std::uint32_t usable) {
  usable = std::max<std::uint32_t>(usable, 1);
  return stream_processors == 0 ? usable : std::min(stream_processors, usable);
}

X265Processors::X265Processors(std::uint32_t stream_processors, Priority priority) {
  CPU_ZERO(&mask_);
  if (sched_getaffinity(0, sizeof mask_, &mask_) != 0) return;
  known_ = tasks();
  pool_ = std::to_string(x265_pool_threads(stream_processors, std::uint32_t(CPU_COUNT(&mask_))));
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, id_t(gettid()));
  if (priority == Priority::Opening && errno == 0) nice_ = nice;
}

void X265Processors::opened() {
  if (pool_.empty()) return;
  for (int task : tasks())
    if (!known_.contains(task)) workers_.insert(task);
  apply();
}

void X265Processors::after_picture() {
  if (pictures_ >= settling_pictures) return;
  ++pictures_;
  apply();
}

void X265Processors::apply() const {
  for (int task : workers_) {
    sched_setaffinity(task, sizeof mask_, &mask_);
    // Undoing x265's lowering needs the right to raise a priority (CAP_SYS_NICE or RLIMIT_NICE);
    // without it the workers stay where x265 put them.
    if (nice_) setpriority(PRIO_PROCESS, id_t(task), *nice_);
  }
}

std::set<int> X265Processors::tasks() {
  std::set<int> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec))
    found.insert(std::atoi(entry.path().filename().c_str()));
  return found;
}

namespace {

struct ParamDeleter {
  const x265_api* api;
  void operator()(x265_param* p) const { api->param_free(p); }
};
using ParamPtr = std::unique_ptr<x265_param, ParamDeleter>;

class X265Encoder final : public Encoder {
 public:
  X265Encoder(const x265_api* api, const EncoderParams& params, const EncoderCaps& caps)
      : api_(api), processors_(params.processors), param_(api->param_alloc(), ParamDeleter{api}) {
    params_ = params;
    caps_ = caps;
    params_.multi_pass = 0;  // every picture is coded once
  }
  ~X265Encoder() override {
    if (handle_ != nullptr) api_->encoder_close(handle_);
  }

  EncodeResult<void> open() {
    x265_param& p = *param_;
    if (!x265_opening_params(params_, caps_, api_, p))
      return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    bool refresh = p.bIntraRefresh != 0;
    if (!processors_.pool().empty()) p.numaPools = processors_.pool().c_str();
    if ((params_.hdr_sei & 0xFF) != 0) {
      const auto& m = params_.hdr_metadata;
      mastering_ = fmt::format("G({},{})B({},{})R({},{})WP({},{})L({},{})", m[2], m[3], m[4], m[5], m[0], m[1], m[6],
                               m[7], std::uint32_t(m[8]) * 10000, m[9]);
      p.masteringDisplayColorVolume = mastering_.c_str();
      p.maxCLL = m[10];
      p.maxFALL = m[11];
      p.bEmitHDR10SEI = 1;
    }
    handle_ = api_->encoder_open(&p);
    declared_references_ = std::uint32_t(std::max(p.maxNumReferences, 1));
    if (handle_ == nullptr) return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    processors_.opened();
    api_->encoder_parameters(handle_, &p);
    params_.slices = std::max(p.maxSlices, 1u);
    // x265 is left to its own pool when the processors could not be read.
    std::string pool = processors_.pool().empty() ? std::string("los hilos que elige x265")
                                                  : fmt::format("{} hilos en su reserva", processors_.pool());
    library_setup_ = fmt::format("x265 preset {} (zerolatency) · {}, un fotograma a la vez · {} {}",
                                 preset_name(params_.preset), pool, params_.slices,
                                 params_.slices == 1 ? "franja" : "franjas");
    if (refresh) {
      params_.intra_refresh_count = wave_pictures((params_.width + p.maxCUSize - 1) / std::max(p.maxCUSize, 1u),
                                                  params_.intra_refresh_period);
    } else {
      params_.intra_refresh_period = 0;
    }
    return {};
  }

  EncodeResult<EncodedFrame> code(const stream_contract::PictureView& picture, const PictureControl& control,
                                  std::optional<std::uint32_t> forced_qp) override {
    if (picture.ten_bit != (params_.ten_bit != 0) || picture.width != params_.width ||
        picture.height != params_.height) {
      last_error_ = "la imagen no tiene el formato ni el tamaño del codificador";
      return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    }
    split_chroma(picture);
    x265_picture in;
    api_->picture_init(param_.get(), &in);
    in.colorSpace = X265_CSP_I420;
    in.bitDepth = picture.ten_bit ? 10 : 8;
    std::size_t sample = picture.ten_bit ? 2 : 1;
    std::size_t chroma_width = picture.width / 2;
    if (picture.ten_bit) {
      // P010 keeps the code in the top bits; the 10-bit library reads it from the bottom.
      for (std::uint32_t y = 0; y < picture.height; ++y) {
        auto* src = reinterpret_cast<const std::uint16_t*>(picture.luma + y * picture.luma_pitch);
        auto* dst = luma10_.data() + std::size_t(y) * picture.width;
        for (std::uint32_t x = 0; x < picture.width; ++x) dst[x] = std::uint16_t(src[x] >> 6);
      }
      in.planes[0] = luma10_.data();
      in.stride[0] = int(picture.width * sample);
    } else {
      in.planes[0] = const_cast<std::byte*>(picture.luma);
      in.stride[0] = int(picture.luma_pitch);
    }
    in.planes[1] = u_.data();
    in.planes[2] = v_.data();
    in.stride[1] = in.stride[2] = int(chroma_width * sample);
    in.sliceType = control.force_idr ? X265_TYPE_IDR : X265_TYPE_AUTO;
    in.forceqp = forced_qp ? int(*forced_qp) + 1 : 0;
    in.pts = std::int64_t(frames_encoded_);
    x265_picture out;
    api_->picture_init(param_.get(), &out);
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    param_->forceFlush = 0;  // x265 clears a flush when the next picture comes in
    int rc = api_->encoder_encode(handle_, &nals, &count, &in, &out);
    if (rc == 0 && param_->maxSlices > 1) rc = take_picture_out(nals, count, out);
    if (rc < 0) return std::unexpected(EncodeError::backend(std::uint32_t(rc)));
    if (rc == 0 || count == 0) {
      last_error_ = "el codificador se quedó la imagen sin devolverla";
      return std::unexpected(EncodeError::of(EncodeError::Kind::Busy));
    }
    ++frames_encoded_;
    processors_.after_picture();
    EncodedFrame frame;
    const std::uint8_t* base = nals[0].payload;
    std::size_t size = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (nals[i].type <= NAL_UNIT_CODED_SLICE_CRA)
        frame.slice_offsets.push_back(std::uint64_t(nals[i].payload - base));
      size = std::size_t(nals[i].payload - base) + nals[i].sizeBytes;
    }
    frame.data.assign(base, base + size);
    if (frame.slice_offsets.empty()) frame.slice_offsets.push_back(0);
    frame.slice_offsets.front() = 0;
    frame.timestamp = control.timestamp;
    frame.avg_qp = std::uint32_t(std::max(0.0, out.frameData.qp));
    switch (out.sliceType) {
      case X265_TYPE_IDR: frame.kind = picture_idr; break;
      case X265_TYPE_I: frame.kind = picture_i; break;
      case X265_TYPE_P: frame.kind = picture_p; break;
      default: frame.kind = picture_other; break;
    }
    return frame;
  }

  EncodeResult<void> reconfigure(const EncoderParams& next) override {
    if (aq_on(next) != aq_on(params_) || next.min_qp != params_.min_qp) {
      last_error_ = "x265 solo toma la cuantización adaptativa y el suelo de cuantización al abrirse";
      return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    }
    auto wanted = std::make_unique<x265_param>(*param_);
    set_rate_fields(*wanted, next);
    const auto& rc = param_->rc;
    if (wanted->rc.bitrate != rc.bitrate || wanted->rc.vbvMaxBitrate != rc.vbvMaxBitrate ||
        wanted->rc.vbvBufferSize != rc.vbvBufferSize) {
      // x265 3.5's reconfiguration accepts a new rate and VBV and its rate control goes on
      // spending the old ones (measured either way, with any VBV); across a level it refuses them
      // without saying so. Only a new encoder really changes the rate.
      last_error_ = "x265 acepta una tasa nueva en caliente pero sigue gastando la de antes";
      return std::unexpected(EncodeError::of(EncodeError::Kind::InvalidConfig));
    }
    params_ = next;  // nothing the library uses changed
    return {};
  }

 private:
  // With more than one slice x265 keeps each picture until the next call. Its forced flush of the
  // pictures already decided (all of them: there is no lookahead) hands this one out now, and the
  // next picture goes in as usual.
  int take_picture_out(x265_nal*& nals, std::uint32_t& count, x265_picture& out) {
    // param_ follows the encoder's own copy, so the reconfiguration changes the flush alone.
    param_->forceFlush = 2;
    if (int status = api_->encoder_reconfig(handle_, param_.get()); status < 0) return status;
    return api_->encoder_encode(handle_, &nals, &count, nullptr, &out);
  }

  // One row of interleaved 8-bit chroma into its planes, sixteen pairs a step where SSE2 is there:
  // this runs on the encoder's own time, once a picture.
  static void split_row(const std::uint8_t* src, std::uint8_t* u, std::uint8_t* v, std::size_t w) {
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i low = _mm_set1_epi16(0x00FF);
    for (; x + 16 <= w; x += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 2 * x + 16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x),
                       _mm_packus_epi16(_mm_and_si128(a, low), _mm_and_si128(b, low)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), _mm_packus_epi16(_mm_srli_epi16(a, 8), _mm_srli_epi16(b, 8)));
    }
#endif
    for (; x < w; ++x) {
      u[x] = src[2 * x];
      v[x] = src[2 * x + 1];
    }
  }

  // x265 takes planar chroma; NV12 and P010 interleave it.
  void split_chroma(const stream_contract::PictureView& picture) {
    std::size_t w = picture.width / 2, h = picture.height / 2;
    std::size_t sample = picture.ten_bit ? 2 : 1;
    u_.resize(w * h * sample);
    v_.resize(w * h * sample);
    if (picture.ten_bit) luma10_.resize(std::size_t(picture.width) * picture.height);
    for (std::size_t y = 0; y < h; ++y) {
      const std::byte* row = picture.chroma + y * picture.chroma_pitch;
      if (picture.ten_bit) {
        auto* src = reinterpret_cast<const std::uint16_t*>(row);
        auto* u = reinterpret_cast<std::uint16_t*>(u_.data()) + y * w;
        auto* v = reinterpret_cast<std::uint16_t*>(v_.data()) + y * w;
        for (std::size_t x = 0; x < w; ++x) {
          u[x] = std::uint16_t(src[2 * x] >> 6);
          v[x] = std::uint16_t(src[2 * x + 1] >> 6);
        }
      } else {
        split_row(reinterpret_cast<const std::uint8_t*>(row), reinterpret_cast<std::uint8_t*>(u_.data()) + y * w,
                  reinterpret_cast<std::uint8_t*>(v_.data()) + y * w, w);
      }
    }
  }

  const x265_api* api_;
  X265Processors processors_;
  ParamPtr param_;
  x265_encoder* handle_ = nullptr;
  std::string mastering_;
  std::vector<std::byte> u_, v_;
  std::vector<std::uint16_t> luma10_;
};

}  // namespace

namespace detail {

EncoderCaps x265_caps() {
  EncoderCaps caps;
  if (x265_api_get(8) == nullptr) return caps;
  caps.max_width = x265_max_side;
  caps.max_height = x265_max_side;
  // No side shorter than a coding tree unit, which is 64 at the slower presets.
  caps.min_side = 64;
  caps.ten_bit = x265_api_get(10) != nullptr;  // a new rate needs a new encoder (see reconfigure)
  // No call forgets a reference the client lost: a loss is answered with a key frame.
  caps.intra_refresh = true;
  return caps;
}

EncodeResult<std::unique_ptr<Encoder>> open_x265(const EncoderParams& params, const EncoderCaps& caps) {
  const x265_api* api = x265_api_get(params.ten_bit ? 10 : 8);
  if (api == nullptr) return std::unexpected(EncodeError::of(EncodeError::Kind::Unavailable));
  auto encoder = std::make_unique<X265Encoder>(api, params, caps);
  if (auto opened = encoder->open(); !opened) return std::unexpected(opened.error());
  return encoder;
}

}  // namespace detail

}  // namespace larkspool::stream_encode
