// The frame loop's figures and their lines.
#include "stream-host/session/video/stats_window.h"

#include <fmt/format.h>

#include "stream-host/media/stream_counters.h"

namespace larkspool::stream_host {

namespace {

// Gathers the figures of each video frame sent and turns them into log lines and shared counters.
// After a send, the frame loop passes the frame to sent(), gives the resulting gap to
// count_sent_frame(), then calls roll(), which yields two lines once the window is old enough.
// start() must come first, since it sets the times that window and run are measured from.
// VideoStatsWindow takes no lock: the loop's stages share it under their own mutex, while the
// stream counters are atomics.
double one_decimal_ms(std::uint32_t us) { return double(us) / 1000.0; }

// Clamps instead of wrapping: a negative length gives 0, and one past 32 bits (about 71 minutes)
// gives the largest value.
std::uint32_t gap_micros(std::chrono::steady_clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : us > 0xFFFFFFFF ? 0xFFFFFFFFu : std::uint32_t(us);
}

void raise_to(std::atomic<std::uint32_t>& slot, std::uint32_t value) {
  auto seen = slot.load();
  // A failed exchange reloads seen, so the loop ends once value is stored or another thread has
  // stored one at least as large.
  while (value > seen && !slot.compare_exchange_weak(seen, value)) {
  }
}
// Only moves the slot down, so its starting value must be high; from 0 nothing could lower it.
void lower_to(std::atomic<std::uint32_t>& slot, std::uint32_t value) {
  auto seen = slot.load();
  while (value < seen && !slot.compare_exchange_weak(seen, value)) {
  }
}

}  // namespace

// Joins neighbouring entries with the same letter: (0,I) (1,P) (2,P) (3,r) becomes "0:I 1-2:P
// 3:r". A range shows only its end indexes, so an index skipped inside it is not visible.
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
  // The floor of 1 ms keeps the rates below from dividing by zero.
  double seconds = std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
  double ideal = 1000.0 / double(std::max<std::uint32_t>(t.applied_fps, 1));
  std::string held = w.held_back != 0 ? fmt::format(" ({} peticiones frenadas)", w.held_back) : std::string();
  // A whole-screen copy stands in for a first image the capture did not bring; most runs take none.
  std::string copies = t.screen_snapshots != 0 ? fmt::format(" · copias sueltas de la pantalla {}", t.screen_snapshots)
                                               : std::string();
  // Rates use the real elapsed time: 7,500,000 bytes in 3 s print as 20.0 Mb/s. The encode time is
  // the latest one, cut to whole milliseconds, so 8,900 us prints as 8.
  std::string first = fmt::format(
      "vídeo: {:.1f} fps reales (pedidos {}) · hueco máx {:.1f} ms (ideal {:.1f}, {} por encima de vez y media) · "
      "{:.1f} Mb/s efectivos (pedidos {}) · {} IDR{} · encode {} ms · imágenes nuevas {} · repetidas {} · solo "
      "cursor {}{}",
      double(w.frames) / seconds, t.applied_fps, std::chrono::duration<double, std::milli>(w.largest_gap).count(),
      ideal, w.late_gaps, double(w.bytes) * 8 / seconds / 1'000'000, double(t.encoder_kbps) / 1000, w.key_frames, held,
      t.last_encode_us / 1000, t.new_images, t.repeated, t.cursor_only, copies);
  // Each maximum is kept separately and may come from a different frame, so the stages need not
  // add up to the whole iteration.
  std::string second = fmt::format(
      "vídeo (peor vuelta): captura {:.1f} · componer+codificar {:.1f} · trocear {:.1f} · enviar {:.1f} · vuelta "
      "entera {:.1f} ms (el intervalo es {:.1f})",
      one_decimal_ms(w.capture_us), one_decimal_ms(w.encode_us), one_decimal_ms(w.packetize_us),
      one_decimal_ms(w.send_us), one_decimal_ms(w.iteration_us), ideal);
  return {first, second};
}

void VideoStatsWindow::start(std::chrono::steady_clock::time_point at) {
  window_ = StatsWindow{at};
  run_started_at_ = at;
  // Without this, the pause since an earlier run's last frame would count as a gap.
  previous_send_end_.reset();
  first_seconds_.clear();
  collecting_ = true;
}

std::optional<SendGap> VideoStatsWindow::sent(const SentFrame& frame, std::chrono::nanoseconds interval) {
  keep_max(window_.send_us, frame.send_us);
  keep_max(window_.packetize_us, frame.packetize_us);
  keep_max(window_.iteration_us, frame.iteration_us);
  if (frame.key) ++window_.key_frames;
  ++window_.frames;
  // Encoded size, so the logged Mb/s leaves out what packetizing adds.
  window_.bytes += frame.bytes;
  std::optional<SendGap> gap;
  if (previous_send_end_) {
    auto length = frame.sent_at - *previous_send_end_;
    window_.largest_gap = std::max<std::chrono::nanoseconds>(window_.largest_gap, length);
    // At an interval of 16 ms, a gap of 24 ms is still on time and 25 ms is late.
    bool late = std::chrono::duration<double>(length).count() > 1.5 * std::chrono::duration<double>(interval).count();
    if (late) ++window_.late_gaps;
    gap = SendGap{gap_micros(length), late};
  }
  previous_send_end_ = frame.sent_at;
  return gap;
}

std::optional<std::pair<std::string, std::string>> VideoStatsWindow::roll(std::chrono::steady_clock::time_point now,
                                                                          const StatsTotals& totals) {
  if (now - window_.start < stats_every) return std::nullopt;
  auto lines = stats_lines(window_, now - window_.start, totals);
  // Must follow the formatting, which reads the old window. The previous send's end lives outside
  // it, so a gap across the boundary counts in the new window.
  window_ = StatsWindow{now};
  return lines;
}

std::optional<std::string> VideoStatsWindow::first_seconds(std::uint32_t frame_index, char letter,
                                                           std::chrono::steady_clock::time_point now) {
  if (!collecting_) return std::nullopt;
  // Noted before the time check, so the picture that ends the period is in the line too.
  first_seconds_.emplace_back(frame_index, letter);
  if (now - run_started_at_ < stats_every) return std::nullopt;
  auto line = first_seconds_line(first_seconds_);
  first_seconds_.clear();
  collecting_ = false;
  return line;
}

void count_sent_frame(stream_contract::StreamCounters& counters, const SentFrame& frame,
                      const std::optional<SendGap>& gap, std::chrono::steady_clock::time_point run_started_at) {
  counters.frames_sent.fetch_add(1);
  counters.sent_bytes.fetch_add(frame.tally.bytes_sent);
  raise_to(counters.send_max_us, frame.send_us);
  counters.frames_sent_total.fetch_add(1);
  add_send_tally(counters, frame.tally);
  if (frame.key) counters.key_frames_sent.fetch_add(1);
  if (counters.first_frame_sent_ms.load() == 0) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(frame.sent_at - run_started_at).count();
    // Zero marks the time as not yet set, so a first frame sent within 1 ms is stored as 1.
    counters.first_frame_sent_ms.store(std::max<std::int64_t>(ms, 1));
  }
  // A run's first frame has no gap, so gap_count, not the frame count, is the divisor for an
  // average gap.
  if (gap) {
    if (gap->late) counters.late_gaps.fetch_add(1);
    counters.frames_timed.fetch_add(1);
    counters.gap_sum_us.fetch_add(gap->us);
    counters.gap_count.fetch_add(1);
    raise_to(counters.gap_max_us, gap->us);
    lower_to(counters.gap_min_us, gap->us);
  }
  // Counted at the send, so a picture encoded but never sent does not appear in these encode
  // figures.
  counters.frames_encoded.fetch_add(1);
  counters.encode_sum_us.fetch_add(frame.encode_us);
  counters.encode_count.fetch_add(1);
  raise_to(counters.encode_max_us, frame.encode_us);
  counters.payload_bytes.fetch_add(frame.bytes);
}

}  // namespace larkspool::stream_host
