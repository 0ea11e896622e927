// What an encoder is opened with, what the libraries offer, and the arithmetic both share: the
// VBV size, the reference count, the host's tuning.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stream-contract/encoder_tuning.h"
#include "stream-contract/video_codec.h"

namespace larkspool::stream_encode {

// What the encoder offers for one codec.
struct EncoderCaps {
  std::uint32_t max_ltr_frames = 0;
  std::uint32_t max_width = 0;
  std::uint32_t max_height = 0;
  std::uint32_t min_side = 1;  // the shortest side of a picture the library opens with
  std::uint8_t max_temporal_layers = 0;
  bool queried = true;
  bool ltr = false;
  bool dynamic_bitrate = false;
  bool intra_refresh = false;
  bool subframe_readback = false;
  bool ref_pic_invalidation = false;
  bool ten_bit = false;
  bool multi_pass = false;  // codes a picture in two passes (neither library here does)

  bool operator==(const EncoderCaps&) const = default;
};

struct EncoderParams {
  std::uint16_t hdr_sei = 0;  // low byte: write HDR SEI (HEVC only)
  // Red, green, blue and white x, y (1/50000); max and min display luminance (nits, 1/10000 nit);
  // MaxCLL, MaxFALL; max full-frame luminance.
  std::array<std::uint16_t, 13> hdr_metadata{};
  std::uint32_t width = 0, height = 0;
  std::uint32_t fps_num = 60, fps_den = 1;
  std::uint32_t bitrate_bps = 0;
  std::uint32_t slices = 4;      // at least these; x264 cuts more to code them on more processors
  std::uint32_t processors = 0;  // the processors the encoder may use; 0: those the opening thread may run on
  std::uint32_t ltr_frames = 4;
  std::uint32_t ref_frames = 0;  // what the client keeps; 0: not said
  std::uint32_t intra_refresh_period = 0;
  std::uint32_t intra_refresh_count = 8;
  std::uint32_t preset = 1;
  std::uint32_t aq_below_kbps = 500000;
  std::uint32_t vbv_percent = 110;
  std::uint8_t full_range = 0;
  std::uint8_t pq = 0;
  std::uint8_t matrix = 1;  // 0 BT.601, 1 BT.709, 2 BT.2020
  std::uint8_t ten_bit = 0;
  std::uint8_t repeat_sps_pps = 1;
  stream_contract::VideoCodec codec = stream_contract::VideoCodec::H264;
  std::uint8_t multi_pass = 1;  // 0 off, 1 quarter, 2 full
  std::uint8_t min_qp = 0;
  // The largest access unit the stream can carry, in bytes; 0: no bound. Every picture stays within
  // it, key frames included (see frame_budget_bits and bounded_rate_bps).
  std::uint32_t max_frame_bytes = 0;

  bool operator==(const EncoderParams&) const = default;
};

// VBV in bits: the given share (100..400 %) of one frame's bits at the rate; 1 when below 100 bits.
std::uint32_t vbv_bits(std::uint32_t bitrate_bps, std::uint32_t fps_num, std::uint32_t fps_den,
                       std::uint32_t vbv_percent);
inline std::uint32_t vbv_bits(const EncoderParams& p) {
  return vbv_bits(p.bitrate_bps, p.fps_num, p.fps_den, p.vbv_percent);
}

// The share of max_frame_bytes the rate control plans pictures within. Measured at 1080p on noise
// (every other picture a key frame), a drifting texture and a moving pattern, 30 and 60 fps,
// presets 1, 3 and 5: x264 keeps within 96 % of its plan; x265 at preset 1 goes up to 3 % past it,
// at presets 3 and 5 up to 19 % on key frames and 42 % on an odd noise picture. What still goes
// past the bound is coded again (see Encoder::encode).
constexpr std::uint32_t frame_budget_percent = 80;

// The bits a picture is planned within under a bound of max_frame_bytes (0: no bound, the most
// a u32 holds).
std::uint32_t frame_budget_bits(std::uint32_t max_frame_bytes);

// The highest rate whose one picture at fps_num / fps_den fits the frame budget: a library's VBV
// holds at least one picture, so above it the bound could not be kept. The most a u32 holds when
// there is no bound.
std::uint32_t bounded_rate_bps(std::uint32_t max_frame_bytes, std::uint32_t fps_num, std::uint32_t fps_den);

// The VBV the library is given, in bits: vbv_bits, within the frame budget.
std::uint32_t buffer_bits(const EncoderParams& p);

// Long-term references an encoder opened with p on these capabilities keeps.
std::uint32_t ltr_count(const EncoderParams& p, const EncoderCaps& caps);

// The reference count the sequence declares: max(r, ltr + 1), or max(4, ltr + 2) when the client
// did not say (r = 4 then).
std::uint32_t reference_count(std::uint32_t ref_frames, std::uint32_t ltr);

// The rate a library opened at fps_num / fps_den must be given so that pictures coming at the
// parameters' frame rate get the parameters' rate.
std::uint32_t library_rate(const EncoderParams& p, std::uint32_t opened_num, std::uint32_t opened_den);

// Adaptive quantisation is on while the bit rate in kb/s is below aq_below_kbps.
inline bool aq_on(const EncoderParams& p) { return p.bitrate_bps / 1000 < p.aq_below_kbps; }

// VUI (primaries, transfer, matrix) of a colour choice.
std::array<std::uint32_t, 3> vui_triple(std::uint8_t matrix, bool pq);

// Writes the tuning into the parameters; the line "codificador a medida: …" when a part applied.
// Without `multi_pass_available` the passes stay as they are and the line says the ones asked
// for have no effect.
std::optional<std::string> apply_custom_tuning(EncoderParams& params, const stream_contract::EncoderTuning& tuning,
                                               bool multi_pass_available = true);

// The first set-up line, "codificador: {library} · …": the library as it was opened (its preset and
// threads, Encoder::library_setup), the parameters, and the client's csc_mode.
std::string encoder_setup_line(const EncoderParams& params, std::string_view library, std::uint32_t csc_mode);

}  // namespace larkspool::stream_encode
