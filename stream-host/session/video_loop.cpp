// The video frame loop.
#include "stream-host/session/video_loop.h"

#include <algorithm>

#include <fmt/format.h>

#include "stream-encode/ltr_state.h"
#include "stream-host/media/dump.h"
#include "stream-host/media/stream_counters.h"

namespace larkspool::stream_host {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace enc = stream_encode;

constexpr auto key_frame_spacing = 200ms;
constexpr auto pause_sleep = 100ms;
constexpr auto hdr_wait = 1500ms;
constexpr auto hdr_wait_sleep = 4ms;
constexpr auto stats_every = 3s;

std::uint32_t micros(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : us > 0xFFFFFFFF ? 0xFFFFFFFFu : std::uint32_t(us);
}

void keep_max(std::atomic<std::uint32_t>& slot, std::uint32_t value) {
  auto seen = slot.load();
  while (value > seen && !slot.compare_exchange_weak(seen, value)) {
  }
}
void keep_min(std::atomic<std::uint32_t>& slot, std::uint32_t value) {
  auto seen = slot.load();
  while (value < seen && !slot.compare_exchange_weak(seen, value)) {
  }
}

// Everything one run owns.
class PipelineRun {
 public:
  PipelineRun(const VideoParams& params, core::ThreadClock& clock, const FrameObserver& observer)
      : observer_(observer),
        request_(params.request),
        shared_(*params.shared),
        events_(params.events),
        clock_(clock),
        socket_(*params.socket),
        dumper_([this](std::string line) { log(std::move(line)); }) {}
  ~PipelineRun() { dumper_.end_run(); }

  core::Expected<void, VideoError> run(const VideoFrontEndFactory& factory) {
    if (request_.codec == 2) {
      send_host_event(events_, HostEvent{HostEvent::Notice{"encode.error.unsupportedCodec",
                                                           "AV1 requested; encoding H.264"}});
      request_.codec = 0;
    }
    auto front = factory(request_, shared_, events_, clock_);
    if (!front) return std::unexpected(front.error());
    front_ = std::move(*front);
    if (auto set_up = set_up_encoder(); !set_up) return set_up;
    for (;;) {
      if (shared_.stop.load() != 0) return {};
      auto step = iteration();
      if (!step) return step;
    }
  }

 private:
  void log(std::string text) { send_host_event(events_, HostEvent{HostEvent::Log{std::move(text)}}); }

  void write_tuning_status() {
    const auto& p = encoder_->params();
    shared_.tuning_preset.store(p.preset);
    shared_.tuning_two_pass.store(p.multi_pass + 1u);
    shared_.tuning_aq.store(applied_encoder_kbps_ < p.aq_below_kbps ? 2 : 1);
    shared_.tuning_vbv_percent.store(p.vbv_percent);
    shared_.tuning_min_qp.store(p.min_qp);
  }

  std::uint32_t audio_channels() const { return std::max<std::uint32_t>(request_.audio_channels, 1); }

  core::Expected<void, VideoError> set_up_encoder() {
    const auto& facts = front_->facts();
    applied_fps_ = std::max<std::uint32_t>(request_.fps, 1);
    std::uint32_t target = std::max<std::uint32_t>(shared_.requested_bitrate_kbps.load(), 500);
    applied_encoder_kbps_ = encoder_kbps_for(target, first_fec_percent, audio_channels());
    auto params = stream_encoder_params(request_, facts, applied_encoder_kbps_, facts.hdr_metadata,
                                        [this](std::string line) { log(std::move(line)); });
    auto opened = enc::open_encoder(params);
    if (!opened) return std::unexpected(VideoError{opened.error().key(), enc::encode_error_key(opened.error())});
    encoder_ = std::move(*opened);
    // Only now: the client hears of HDR from a run whose encoder really writes it.
    publish_hdr_metadata(shared_, facts.hdr_metadata);
    ltr_ = enc::LtrState(request_.max_ref_frames != 1 ? enc::ltr_count(params, encoder_->caps()) : 0);

    shared_.bitrate_kbps.store(target);
    shared_.encoder_kbps.store(applied_encoder_kbps_);
    shared_.fps.store(applied_fps_);
    write_tuning_status();

    log(enc::encoder_setup_line(encoder_->params(), request_.csc_mode));
    // What the encoder really declares: x264 keeps more pictures than the client asked for, so that a
    // lost frame can be answered from one the client still has.
    log(fmt::format("vídeo: el aparato guarda {} imagen(es) anteriores, así que la secuencia declara {} (antes "
                    "declaraba 4 a todas horas: el aparato tiraba las que el codificador iba a mirar)",
                    request_.max_ref_frames,
                    std::to_string(encoder_->declared_references()) +
                        (request_.max_ref_frames == 0 ? " (no lo dijo)" : "")));
    for (auto& line : front_->colour_lines()) log(std::move(line));
    if (request_.max_ref_frames == 1) log(one_reference_line(encoder_->params(), encoder_->caps()));

    tx_ = make_video_tx(request_.packet_size, request_.min_fec_packets);
    run_started_at_ = clock_.now();
    frame_interval_ = frame_interval_for(applied_fps_);
    deadline_ = run_started_at_;
    window_ = StatsWindow{run_started_at_};
    dumper_.begin_run(dump_settings_for(request_.diagnosis.dump_folder, request_.diagnosis.dump_session_seconds));

    VideoSetupReport report;
    report.codec = encoder_->params().codec == enc::VideoCodec::Hevc ? "HEVC" : "H.264";
    report.width = facts.width;
    report.height = facts.height;
    report.fps = request_.fps;
    report.requested_kbps = shared_.requested_bitrate_kbps.load();
    report.encoder_kbps = applied_encoder_kbps_;
    report.packet_size = request_.packet_size;
    report.slices = encoder_->params().slices;
    report.capture_width = facts.capture_width;
    report.capture_height = facts.capture_height;
    report.display = facts.display;
    report.frame_times = request_.frame_times;
    report.client_extensions = request_.client_extensions;
    for (auto& line : video_setup_report(report)) log(std::move(line));
    return {};
  }

  void pace() {
    deadline_ = skip_missed_slots(deadline_, clock_.now(), frame_interval_);
    clock_.block_until(deadline_);
    deadline_ += frame_interval_;
  }

  // The client's and the host's requests since the last iteration.
  void apply_requests() {
    std::uint32_t target = target_kbps(shared_.requested_bitrate_kbps.load(), request_.bitrate_kbps);
    if (auto tuning = shared_.tuning_request.take()) {
      auto outcome = enc::apply_encoder_tuning(encoder_, *tuning, [this](std::string line) { log(std::move(line)); });
      if (outcome.rebuilt) forget_references();
      write_tuning_status();
    }
    std::uint32_t repair = std::clamp<std::uint32_t>(shared_.repair_percent.load(), 5, 60);
    if (auto line = take_repair_percent(tx_, repair)) log(std::move(*line));
    bool changed = false;
    std::uint32_t e = encoder_kbps_for(target, tx_.fec_percent, audio_channels());
    if (e != applied_encoder_kbps_) {
      auto change = enc::set_encoder_bitrate(encoder_, e);
      if (change.rebuilt) rebuilt_for_rate(change.rebuilt_because);
      if (change.applied) {
        applied_encoder_kbps_ = e;
        shared_.bitrate_kbps.store(target);
        shared_.encoder_kbps.store(e);
        write_tuning_status();
        changed = true;
      }
    }
    std::uint32_t r = frame_rate_in_effect(shared_.requested_fps.load(), request_.fps);
    if (r != applied_fps_) {
      auto change = enc::set_encoder_frame_rate(encoder_, r);
      if (change.rebuilt) rebuilt_for_rate(change.rebuilt_because);
      if (change.applied) {
        applied_fps_ = r;
        shared_.fps.store(r);
        frame_interval_ = frame_interval_for(r);
        changed = true;
      }
    }
    if (changed) log(fmt::format("calidad aplicada: {} kbps · {} fps", applied_encoder_kbps_, applied_fps_));
  }

  // A rate the running encoder could not take: said once per run, since the same cause usually
  // repeats with every change.
  void rebuilt_for_rate(const std::string& because) {
    forget_references();
    if (std::exchange(rate_rebuild_noted_, true)) return;
    log(fmt::format("vídeo: {}; el cambio de tasa se hace con un codificador nuevo (y un fotograma clave)", because));
  }

  // A new encoder holds none of the old pictures: the next one is a key frame.
  void forget_references() {
    ltr_.forget_all();
    shared_.key_frame_wanted.exchange(1);
  }

  core::Expected<void, VideoError> iteration() {
    pace();
    if (shared_.paused.load() != 0) {
      clock_.block_for(pause_sleep);
      deadline_ = clock_.now() + frame_interval_;
      return {};
    }
    auto iteration_start = clock_.now();
    auto captured = front_->capture();
    if (!captured) return std::unexpected(captured.error());
    switch (*captured) {
      case VideoFrontEnd::Capture::Lost: return {};
      case VideoFrontEnd::Capture::NoImage:
        if (!repeat_allowed_ || !front_->has_image()) return {};
        shared_.repeated_frames.fetch_add(1);
        break;
      default: break;
    }
    auto destination = shared_.client_video_addr.get();
    if (!destination) {
      repeat_allowed_ = true;
      return {};
    }
    if (shared_.hdr_metadata.get().flag != 0 && shared_.frames_sent_total.load() == 0 &&
        shared_.hdr_notice_done.load() == 0) {
      if (!hdr_wait_since_) hdr_wait_since_ = clock_.now();
      if (clock_.now() - *hdr_wait_since_ < hdr_wait) {
        clock_.block_for(hdr_wait_sleep);
        repeat_allowed_ = true;
        return {};
      }
      log(fmt::format("HDR: el aviso al aparato no salió en {} ms (¿control sin conectar?); el vídeo arranca sin "
                      "esperarlo",
                      hdr_wait.count()));
      shared_.hdr_notice_done.store(1);
    }
    apply_requests();

    // Key frame and lost references.
    bool forced = frames_in_run_ == 0;
    if (!forced && shared_.key_frame_wanted.exchange(0) != 0) {
      if (!last_key_frame_at_ || clock_.now() - *last_key_frame_at_ >= key_frame_spacing) {
        forced = true;
      } else {
        shared_.key_frame_wanted.exchange(1);
      }
    }
    if (!forced && shared_.key_frame_wanted.load() != 0) ++window_.held_back;
    auto invalidation = shared_.invalidation.with([](Invalidation& slot) { return std::exchange(slot, Invalidation{}); });
    std::optional<std::uint32_t> first_lost;
    if (invalidation.pending != 0 && !forced) first_lost = invalidation.first_frame;
    if (first_lost && !encoder_->caps().ltr && !std::exchange(key_frames_for_losses_noted_, true))
      log(fmt::format("vídeo: {} no puede olvidar las imágenes que el cliente perdió, así que cada pérdida que avisa "
                      "se cura con un fotograma clave",
                      encoder_->params().codec == enc::VideoCodec::Hevc ? "x265 (HEVC)" : "el codificador"));
    auto decision = ltr_.decide(forced, first_lost, tx_.frame_index);
    enc::PictureControl control{decision.force_key, frame_number_};
    control.mark_ltr = decision.mark;
    control.mark_slot = ltr_.next_slot();
    control.use_ltr = decision.recovery;
    control.use_bitmap = decision.use_bitmap;

    auto compose_start = clock_.now();
    keep_window_max(window_.capture_us, micros(compose_start - iteration_start));
    front_->compose();
    auto composed_at = clock_.now();
    auto encoded = encoder_->encode(front_->picture(), control);
    auto encoded_at = clock_.now();
    std::uint32_t encode_us = micros(encoded_at - compose_start);
    keep_window_max(window_.encode_us, encode_us);
    shared_.last_encode_us.store(encode_us);
    if (!encoded) {
      if (encoded.error().kind != enc::EncodeError::Kind::Busy)
        return std::unexpected(VideoError{encoded.error().key(), fmt::format("{} ({})", enc::encode_error_key(encoded.error()),
                                                                            encoder_->last_error())});
      if (decision.force_key) shared_.key_frame_wanted.exchange(1);
      if (invalidation.pending != 0 && !forced)
        add_invalidation(shared_, invalidation.first_frame, invalidation.last_frame);
      repeat_allowed_ = true;
      return {};
    }
    ++frame_number_;
    bool key = encoded->key_frame();
    if (key && !decision.force_key) {
      // The encoder found nothing the client holds to recover from: a key frame clears the slots.
      ltr_.forget_all();
    } else {
      ltr_.encoded(encoded->ltr_frame);
    }
    std::uint64_t since_key = ltr_.frames_since_key();
    std::uint8_t type = key ? frame_type_key : decision.recovery ? frame_type_recovery : frame_type_ordinary;
    std::uint16_t encode_units = encode_time_units(std::chrono::microseconds(encode_us));
    std::optional<FrameTiming> timing;
    if (request_.frame_times >= 1)
      timing = FrameTiming{std::uint32_t(std::chrono::duration_cast<std::chrono::microseconds>(compose_start -
                                                                                               run_started_at_)
                                             .count()),
                           encode_units, request_.frame_times >= 2};
    std::uint32_t frame_index = tx_.frame_index;
    auto datagrams = packetize_video_frame(tx_, ByteView(encoded->data.data(), encoded->data.size()), encode_units,
                                           rtp_timestamp_90k(clock_.now() - run_started_at_), type, timing);
    ltr_.handed_on();
    auto views = datagrams.views();
    if (frames_in_run_ == 0) log(first_frame_report(encoded->data.size(), views));
    dumper_.on_frame(DumpFrame{ByteView(encoded->data.data(), encoded->data.size()), key, views, frame_index,
                               frames_in_run_, clock_.now() - run_started_at_});
    if (collecting_) {
      char letter = key ? 'I' : decision.recovery ? 'R' : in_refresh_wave(encoder_->params(), since_key) ? 'r' : 'P';
      first_seconds_.emplace_back(frame_index, letter);
      if (clock_.now() - run_started_at_ >= 3s) {
        log(first_seconds_line(first_seconds_));
        first_seconds_.clear();
        collecting_ = false;
      }
    }
    auto send_start = clock_.now();
    keep_window_max(window_.packetize_us,
                    micros((send_start - compose_start) - std::chrono::microseconds(encode_us)));
    if (key) {
      if (auto asked = shared_.key_frame_asked_at.take())
        log(fmt::format("fotograma clave enviado {} ms después de que lo pidiera el móvil ({} bytes, nº {})",
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - *asked).count(),
                        encoded->data.size(), frames_in_run_));
    }
    UdpDatagramSocket socket(socket_);
    SendTally tally = send_frame_paced(socket, *destination, datagrams, frame_interval_, clock_);

    auto sent_at = clock_.now();
    std::uint32_t send_us = micros(sent_at - send_start);
    shared_.frames_sent.fetch_add(1);
    shared_.sent_bytes.fetch_add(tally.bytes_sent);
    keep_max(shared_.send_max_us, send_us);
    keep_window_max(window_.send_us, send_us);
    keep_window_max(window_.iteration_us, micros(sent_at - iteration_start));
    if (observer_)
      observer_(FrameStages{micros(compose_start - iteration_start), encode_us,
                            micros((send_start - compose_start) - std::chrono::microseconds(encode_us)), send_us,
                            micros(sent_at - iteration_start), micros(composed_at - compose_start),
                            std::uint32_t(encoded->data.size())});
    shared_.frames_sent_total.fetch_add(1);
    add_send_tally(shared_, tally);
    if (key) {
      shared_.key_frames_sent.fetch_add(1);
      last_key_frame_at_ = sent_at;
      ++window_.key_frames;
    }
    if (shared_.first_frame_sent_ms.load() == 0) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sent_at - run_started_at_).count();
      shared_.first_frame_sent_ms.store(std::max<std::int64_t>(ms, 1));
    }
    if (previous_send_end_) {
      auto gap = sent_at - *previous_send_end_;
      window_.largest_gap = std::max<std::chrono::nanoseconds>(window_.largest_gap, gap);
      if (std::chrono::duration<double>(gap).count() > 1.5 * std::chrono::duration<double>(frame_interval_).count()) {
        ++window_.late_gaps;
        shared_.late_gaps.fetch_add(1);
      }
      std::uint32_t gap_us = micros(gap);
      shared_.frames_timed.fetch_add(1);
      shared_.gap_sum_us.fetch_add(gap_us);
      shared_.gap_count.fetch_add(1);
      keep_max(shared_.gap_max_us, gap_us);
      keep_min(shared_.gap_min_us, gap_us);
    }
    ++window_.frames;
    window_.bytes += encoded->data.size();
    shared_.frames_encoded.fetch_add(1);
    shared_.encode_sum_us.fetch_add(encode_us);
    shared_.encode_count.fetch_add(1);
    keep_max(shared_.encode_max_us, encode_us);
    shared_.payload_bytes.fetch_add(encoded->data.size());
    ++frames_in_run_;
    if (sent_at - window_.start >= stats_every) {
      StatsTotals totals{applied_fps_,
                         applied_encoder_kbps_,
                         shared_.last_encode_us.load(),
                         shared_.new_images.load(),
                         shared_.repeated_frames.load(),
                         shared_.cursor_only_frames.load(),
                         shared_.gdi_snapshots.load()};
      auto [first, second] = stats_lines(window_, sent_at - window_.start, totals);
      log(std::move(first));
      log(std::move(second));
      window_ = StatsWindow{sent_at};
    }
    repeat_allowed_ = true;
    previous_send_end_ = sent_at;
    return {};
  }

  static void keep_window_max(std::uint32_t& slot, std::uint32_t value) { slot = std::max(slot, value); }

  const FrameObserver& observer_;
  StreamRequest request_;
  StreamShared& shared_;
  HostEventSender events_;
  core::ThreadClock& clock_;
  asio::ip::udp::socket& socket_;
  FrameDumper dumper_;
  std::unique_ptr<VideoFrontEnd> front_;
  std::unique_ptr<enc::Encoder> encoder_;
  enc::LtrState ltr_{0};
  VideoTx tx_;
  std::uint32_t applied_fps_ = 1;
  std::uint32_t applied_encoder_kbps_ = 500;
  Clock::time_point run_started_at_{};
  Clock::time_point deadline_{};
  std::chrono::nanoseconds frame_interval_{};
  std::uint64_t frames_in_run_ = 0;
  std::uint64_t frame_number_ = 0;
  std::optional<Clock::time_point> last_key_frame_at_;
  std::optional<Clock::time_point> hdr_wait_since_;
  std::optional<Clock::time_point> previous_send_end_;
  bool repeat_allowed_ = false;
  StatsWindow window_;
  std::vector<std::pair<std::uint32_t, char>> first_seconds_;
  bool collecting_ = true;
  bool rate_rebuild_noted_ = false;
  bool key_frames_for_losses_noted_ = false;
};

}  // namespace

core::Expected<void, VideoError> run_video_pipeline(const VideoParams& params, const VideoFrontEndFactory& front_end,
                                                    core::ThreadClock& clock, const FrameObserver& observer) {
  PipelineRun run(params, clock, observer);
  return run.run(front_end);
}

}  // namespace larkspool::stream_host
