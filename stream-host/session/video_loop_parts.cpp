// The frame loop's arithmetic, texts and clock.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/process/thread.h"
#include "stream-host/session/video_loop.h"

namespace larkspool::stream_host {

namespace {

double one_decimal_ms(std::uint32_t us) { return double(us) / 1000.0; }

}  // namespace

core::ThreadClock& steady_loop_clock() {
  static platform::PacingClock clock(pacing_spin_margin);
  return clock;
}

std::chrono::nanoseconds frame_interval_for(std::uint32_t fps) {
  return std::chrono::microseconds(1'000'000 / std::max<std::uint32_t>(fps, 1));
}

std::chrono::steady_clock::time_point skip_missed_slots(std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::steady_clock::time_point now,
                                                        std::chrono::nanoseconds interval) {
  if (now < deadline) return deadline;
  auto late = std::chrono::duration_cast<std::chrono::nanoseconds>(now - deadline).count();
  std::int64_t step = std::max<std::int64_t>(interval.count(), 1);
  std::uint64_t n = std::min<std::uint64_t>(std::uint64_t(late / step), 4'294'967'294ull);
  return deadline + interval * std::int64_t(n + 1);
}

std::uint32_t target_kbps(std::uint32_t requested, std::uint32_t negotiated) {
  return std::clamp<std::uint32_t>(requested, 500, std::max<std::uint32_t>(negotiated, 500));
}

std::uint32_t encoder_kbps_for(std::uint32_t target, std::uint32_t repair_percent, std::uint32_t audio_channels) {
  auto minus = [](std::uint32_t a, std::uint32_t b) { return a > b ? a - b : 0; };
  std::uint32_t e = std::uint32_t(std::uint64_t(target) * (100 - std::min<std::uint32_t>(repair_percent, 100)) / 100);
  e = minus(e, std::min<std::uint32_t>(target / 5, 96 * std::max<std::uint32_t>(audio_channels, 1)));
  e = minus(e, std::min<std::uint32_t>(target / 10, 500));
  return std::max<std::uint32_t>(e, 500);
}

std::uint32_t frame_rate_in_effect(std::uint32_t requested, std::uint32_t negotiated) {
  std::uint32_t top = std::max<std::uint32_t>(negotiated, 1);
  return std::clamp<std::uint32_t>(requested, std::min<std::uint32_t>(10, top), top);
}

std::string first_seconds_line(const std::vector<std::pair<std::uint32_t, char>>& entries) {
  std::string runs;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t j = i;
    while (j + 1 < entries.size() && entries[j + 1].second == entries[i].second) ++j;
    if (!runs.empty()) runs += ' ';
    if (entries[i].first == entries[j].first) {
      runs += fmt::format("{}:{}", entries[i].first, entries[i].second);
    } else {
      runs += fmt::format("{}-{}:{}", entries[i].first, entries[j].first, entries[i].second);
    }
    i = j + 1;
  }
  return fmt::format(
      "vídeo, primeros 3 s ({} fotogramas) — I clave · R recuperación · r P en ola de refresco · P normal: {}",
      entries.size(), runs);
}

std::pair<std::string, std::string> stats_lines(const StatsWindow& w, std::chrono::nanoseconds elapsed,
                                                const StatsTotals& t) {
  double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  double ideal = 1000.0 / double(std::max<std::uint32_t>(t.applied_fps, 1));
  std::string held = w.held_back != 0 ? fmt::format(" ({} peticiones frenadas)", w.held_back) : std::string();
  std::string first = fmt::format(
      "vídeo: {:.1f} fps reales (pedidos {}) · hueco máx {:.1f} ms (ideal {:.1f}, {} por encima de vez y media) · "
      "{:.1f} Mb/s efectivos (pedidos {}) · {} IDR{} · encode {} ms · imágenes nuevas {} · repetidas {} · solo "
      "cursor {} · fotos GDI {}",
      double(w.frames) / seconds, t.applied_fps, std::chrono::duration<double, std::milli>(w.largest_gap).count(),
      ideal, w.late_gaps, double(w.bytes) * 8 / seconds / 1'000'000, double(t.encoder_kbps) / 1000, w.key_frames,
      held, t.last_encode_us / 1000, t.new_images, t.repeated, t.cursor_only, t.gdi_snapshots);
  std::string second = fmt::format(
      "vídeo (peor vuelta): captura {:.1f} · componer+codificar {:.1f} · trocear {:.1f} · enviar {:.1f} · vuelta "
      "entera {:.1f} ms (el intervalo es {:.1f})",
      one_decimal_ms(w.capture_us), one_decimal_ms(w.encode_us), one_decimal_ms(w.packetize_us),
      one_decimal_ms(w.send_us), one_decimal_ms(w.iteration_us), ideal);
  return {first, second};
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

bool in_refresh_wave(const stream_encode::EncoderParams& opened, std::uint64_t frames_since_key) {
  std::uint64_t period = opened.intra_refresh_period;
  return period != 0 && frames_since_key >= period && frames_since_key % period < opened.intra_refresh_count;
}

stream_encode::EncoderParams stream_encoder_params(const StreamRequest& request, const FrontEndFacts& facts,
                                                   std::uint32_t encoder_kbps, const HdrMetadata& hdr,
                                                   const std::function<void(std::string)>& log) {
  stream_encode::EncoderParams p;
  p.codec = request.codec == 1 ? stream_encode::VideoCodec::Hevc : stream_encode::VideoCodec::H264;
  p.width = facts.width;
  p.height = facts.height;
  p.fps_num = std::max<std::uint32_t>(request.fps, 1);
  p.fps_den = 1;
  p.bitrate_bps = encoder_kbps * 1000;
  p.slices = std::clamp<std::uint32_t>(request.slices_per_frame, 1, 8);
  p.ref_frames = request.max_ref_frames;
  bool passes = stream_encode::query_encoder_caps(p.codec).multi_pass;
  if (auto line = stream_encode::apply_custom_tuning(p, request.encoder, passes)) log(std::move(*line));
  if (request.max_ref_frames == 1) {
    p.ltr_frames = 0;
    std::uint32_t fps = std::max<std::uint32_t>(request.fps, 1);
    p.intra_refresh_period = fps;
    p.intra_refresh_count = fps / 4 >= 3 ? fps / 4 : 2;
    if (request.diagnosis.intra_refresh_off) {
      p.intra_refresh_period = 0;
      log("vídeo: refresco progresivo APAGADO a mano (LARKSPOOL_NO_INTRA_REFRESH=1)");
    }
  }
  p.full_range = facts.full_range ? 1 : 0;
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
