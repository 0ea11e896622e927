// The frame loop's encoder parameters, set-up texts and clock.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/process/thread.h"
#include "stream-host/session/video_loop.h"

namespace larkspool::stream_host {

// Supplies the frame loop with its clock, its encoder parameters and one Spanish set-up text. The
// parameters are built in layers whose order matters: the request and the capture facts first,
// then the host's tuning, then the rules for a single reference frame, then colour, so a later
// layer wins over an earlier one. The set-up text reads the refresh period and count back from the
// parameters the encoder opened with. Every caller gets the same clock object, built on first use.
core::ThreadClock& steady_loop_clock() {
  static platform::PacingClock clock(pacing_spin_margin);
  return clock;
}

std::string one_reference_line(const stream_encode::EncoderParams& opened, const stream_encode::EncoderCaps& caps) {
  std::string ending;
  if (opened.intra_refresh_period != 0) {
    ending = fmt::format(
        "; se enciende el refresco progresivo (una ola cada {} fotogramas, repartida en {}) para que la imagen se "
        "cure sola",
        opened.intra_refresh_period, opened.intra_refresh_count);
  } else if (caps.intra_refresh) {
    ending = "; el refresco progresivo está apagado, así que la única cura es el fotograma clave";
  } else {
    ending = "; este codificador no ofrece refresco progresivo, así que la única cura es el fotograma clave";
  }
  return fmt::format("vídeo: el cliente solo guarda {} imagen(es) de referencia, así que no hay referencias largas{}",
                     1, ending);
}

stream_encode::EncoderParams stream_encoder_params(const stream_contract::StreamParameters& request,
                                                   const stream_contract::FrontEndFacts& facts,
                                                   std::uint32_t encoder_kbps, const stream_contract::HdrMetadata& hdr,
                                                   const std::function<void(std::string)>& log) {
  stream_encode::EncoderParams p;
  p.codec = request.codec == stream_contract::VideoCodec::Hevc ? stream_contract::VideoCodec::Hevc
                                                               : stream_contract::VideoCodec::H264;
  p.width = facts.width;
  p.height = facts.height;
  // A requested rate of 0 becomes 1, so the encoder never gets a rate of 0/1.
  p.fps_num = std::max<std::uint32_t>(request.fps, 1);
  p.fps_den = 1;
  p.bitrate_bps = encoder_kbps * 1000;
  p.slices = std::clamp<std::uint32_t>(request.slices_per_frame, 1, 8);
  p.ref_frames = request.max_ref_frames;
  bool passes = stream_encode::query_encoder_caps(p.codec).multi_pass;
  if (auto line = stream_encode::apply_custom_tuning(p, request.encoder, passes)) log(std::move(*line));
  // Runs after the tuning so that its choices for long-term references and refresh can't survive
  // here.
  if (request.max_ref_frames == 1) {
    p.ltr_frames = 0;
    std::uint32_t fps = std::max<std::uint32_t>(request.fps, 1);
    p.intra_refresh_period = fps;
    // At 60 fps a wave starts every 60 frames and takes 15; at 10 fps, 10 / 4 is below 3, so it
    // takes 2.
    p.intra_refresh_count = fps / 4 >= 3 ? fps / 4 : 2;
    // Only the period is cleared: one_reference_line takes a period of 0 as refresh being off,
    // whatever the count says.
    if (request.diagnosis.intra_refresh_off) {
      p.intra_refresh_period = 0;
      log("vídeo: refresco progresivo APAGADO a mano (LARKSPOOL_NO_INTRA_REFRESH=1)");
    }
  }
  p.full_range = facts.full_range ? 1 : 0;
  // With HDR the matrix reported by the capture side is not read, and the metadata is copied in
  // this case alone.
  if (facts.hdr) {
    p.matrix = 2;
    p.pq = 1;
    p.ten_bit = 1;
    p.hdr_sei = 1;
    p.hdr_metadata = hdr.values;
  } else {
    p.matrix = facts.matrix;
  }
  return p;
}

}  // namespace larkspool::stream_host
