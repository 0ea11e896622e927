// Encoder parameter arithmetic and the tuning's log texts.
#include "stream-encode/encoder_params.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace larkspool::stream_encode {

// Turns bit rate, frame rate and the client's size bound into the figures a library is opened or
// reconfigured with, and writes the host's tuning into EncoderParams. Products are formed in 64
// bits and results saturate at 0xFFFFFFFF, while a zero frame rate term used as a divisor counts
// as 1. buffer_bits joins the VBV share and the frame budget by taking the smaller. The functions
// keep no state; only apply_custom_tuning changes its argument.
std::uint32_t vbv_bits(std::uint32_t bitrate_bps, std::uint32_t fps_num, std::uint32_t fps_den,
                       std::uint32_t vbv_percent) {
  std::uint64_t per_frame = std::uint64_t(bitrate_bps) * fps_den / std::max<std::uint32_t>(fps_num, 1);
  std::uint64_t percent = std::clamp<std::uint32_t>(vbv_percent, 100, 400);
  std::uint64_t x = per_frame * percent;
  // The percentage is still undivided here, so this catches results under one bit. At 10 Mb/s, 60
  // fps and 110 %, per_frame is 166666 and the result 183332.
  if (x < 100) return 1;
  return std::uint32_t(std::min<std::uint64_t>(x / 100, 0xFFFFFFFF));
}

std::uint32_t frame_budget_bits(std::uint32_t max_frame_bytes) {
  // Zero means no bound, so the largest value lets buffer_bits' minimum fall to the VBV.
  if (max_frame_bytes == 0) return 0xFFFFFFFF;
  return std::uint32_t(
      std::min<std::uint64_t>(std::uint64_t(max_frame_bytes) * 8 * frame_budget_percent / 100, 0xFFFFFFFF));
}

// Dividing by 1000 first drops the part of a kilobit a library's buffer would lose: 100100 bytes
// give 640640 bits, counted as 640 kbit, so 38.4 Mb/s at 60 fps. A budget under 1000 bits gives 0.
std::uint32_t bounded_rate_bps(std::uint32_t max_frame_bytes, std::uint32_t fps_num, std::uint32_t fps_den) {
  if (max_frame_bytes == 0) return 0xFFFFFFFF;
  // In whole kilobits a picture, as the libraries take their buffer.
  std::uint64_t bps = std::uint64_t(frame_budget_bits(max_frame_bytes) / 1000) * 1000 *
                      std::max<std::uint32_t>(fps_num, 1) / std::max<std::uint32_t>(fps_den, 1);
  return std::uint32_t(std::min<std::uint64_t>(bps, 0xFFFFFFFF));
}

std::uint32_t buffer_bits(const EncoderParams& p) {
  return std::min(vbv_bits(p), frame_budget_bits(p.max_frame_bytes));
}

// The library goes on dividing by the frame rate it was opened with. Opened at 60 fps and now fed
// 30, 10 Mb/s becomes 20 Mb/s, so each picture still gets 333333 bits.
std::uint32_t library_rate(const EncoderParams& p, std::uint32_t opened_num, std::uint32_t opened_den) {
  std::uint64_t num = std::uint64_t(p.bitrate_bps) * std::max<std::uint32_t>(opened_num, 1) *
                      std::max<std::uint32_t>(p.fps_den, 1);
  std::uint64_t den = std::uint64_t(std::max<std::uint32_t>(opened_den, 1)) * std::max<std::uint32_t>(p.fps_num, 1);
  return std::uint32_t(std::min<std::uint64_t>(num / den, 0xFFFFFFFF));
}

std::uint32_t ltr_count(const EncoderParams& p, const EncoderCaps& caps) {
  return caps.ltr ? std::min(caps.max_ltr_frames, p.ltr_frames) : 0;
}

// A stated count is raised where needed to leave one reference beside the long-term ones: 3 with
// ltr 4 gives 5.
std::uint32_t reference_count(std::uint32_t ref_frames, std::uint32_t ltr) {
  if (ref_frames == 0) return std::max<std::uint32_t>(4, ltr + 2);
  return std::max(ref_frames, ltr + 1);
}

std::array<std::uint32_t, 3> vui_triple(std::uint8_t matrix, bool pq) {
  switch (matrix) {
    case 0: return {6, 6, 6};
    // Only this matrix looks at pq: transfer 16 is PQ, 14 the BT.2020 10-bit curve.
    case 2: return {9, pq ? 16u : 14u, 9};
    default: return {1, 1, 1};
  }
}

// Zero or out-of-range fields leave their parameter untouched and add no text.
std::optional<std::string> apply_custom_tuning(EncoderParams& params, const stream_contract::EncoderTuning& tuning,
                                               bool multi_pass_available) {
  std::vector<std::string> parts;
  if (tuning.preset >= 1 && tuning.preset <= 7) {
    params.preset = tuning.preset;
    parts.push_back(fmt::format("preset P{}", tuning.preset));
  }
  if (tuning.two_pass >= 1 && tuning.two_pass <= 3) {
    static constexpr const char* names[] = {"una pasada", "dos pasadas (cuarto)", "dos pasadas (completas)"};
    if (multi_pass_available) {
      // The tuning counts from 1 because 0 means unset; multi_pass counts from 0.
      params.multi_pass = std::uint8_t(tuning.two_pass - 1);
      parts.emplace_back(names[tuning.two_pass - 1]);
    } else if (tuning.two_pass != 1) {
      // One pass is what such an encoder does anyway; two would be a claim the stream does not keep.
      parts.push_back(fmt::format("{} sin efecto: este codificador hace una pasada", names[tuning.two_pass - 1]));
    }
  }
  if (tuning.aq == 1) {
    // aq_on compares the rate with this threshold, so 0 is never above it and 0xFFFFFFFF always
    // is.
    params.aq_below_kbps = 0;
    parts.emplace_back("sin cuantización adaptativa");
  } else if (tuning.aq == 2) {
    params.aq_below_kbps = 0xFFFFFFFF;
    parts.emplace_back("cuantización adaptativa siempre");
  }
  if (tuning.vbv_percent >= 100 && tuning.vbv_percent <= 400) {
    params.vbv_percent = tuning.vbv_percent;
    parts.push_back(fmt::format("holgura {} %", tuning.vbv_percent));
  }
  if (tuning.min_qp != 0) {
    params.min_qp = std::min<std::uint8_t>(tuning.min_qp, 51);
    parts.push_back(fmt::format("suelo de cuantización {}", params.min_qp));
  }
  if (parts.empty()) return std::nullopt;
  return fmt::format("codificador a medida: {}", fmt::join(parts, " · "));
}

std::string encoder_setup_line(const EncoderParams& p, std::string_view library, std::uint32_t csc_mode) {
  static constexpr const char* passes[] = {"una pasada", "dos pasadas (cuarto)", "dos pasadas (completas)"};
  static constexpr const char* colours[] = {"BT.601", "BT.709", "BT.2020 PQ"};
  auto vui = vui_triple(p.matrix, p.pq != 0);
  // Passes and colour are capped at 2 to stay inside the name tables.
  return fmt::format(
      "codificador: {} · {} · zonas planas {} · holgura {} % · QP mínimo {} · color {} rango {} "
      "· VUI primarias/transferencia/matriz ({}, {}, {}) rango completo {} (csc del aparato {})",
      library, passes[std::min<std::uint8_t>(p.multi_pass, 2)], aq_on(p) ? "SÍ" : "no", p.vbv_percent, p.min_qp,
      colours[std::min<std::uint8_t>(p.matrix, 2)], p.full_range ? "completo" : "limitado", vui[0], vui[1], vui[2],
      p.full_range, csc_mode);
}

}  // namespace larkspool::stream_encode
