// The video frame loop.
#include "stream-host/session/video_loop.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "platform/process/thread.h"
#include "stream-host/media/dump.h"
#include "stream-host/session/video/picture_stage.h"
#include "stream-host/session/video/send_stage.h"
#include "stream-host/session/video/usual_time.h"

namespace larkspool::stream_host {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace enc = stream_encode;

constexpr auto pause_sleep = 100ms;
constexpr auto hdr_wait = 1500ms;
constexpr auto hdr_wait_sleep = 4ms;

std::uint32_t micros(Clock::duration d) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  return us < 0 ? 0 : us > 0xFFFFFFFF ? 0xFFFFFFFFu : std::uint32_t(us);
}

// When one picture's stages began and ended.
struct PictureTimes {
  Clock::time_point started{}, captured_at{}, compose_start{}, composed_at{}, encoded_at{};
  std::uint32_t encode_us = 0;   // from the composition's start to the encoder's return
  std::uint32_t encoder_us = 0;  // the encoder's call alone
};

// A picture the capture stage composed, for the encode stage.
struct PreparedPicture {
  stream_contract::PictureView view;
  asio::ip::udp::endpoint destination;
  bool changed = false;  // its capture brought a new image or pointer
  PictureTimes times;
};

// An encoded picture's packets and what its send and figures need, for the send stage.
struct OutgoingFrame {
  asio::ip::udp::endpoint destination;
  std::vector<std::uint8_t> encoded;
  VideoDatagrams datagrams;
  bool key = false;
  char letter = 'P';
  std::uint32_t frame_index = 0;
  PictureTimes times;
  std::chrono::nanoseconds interval{0};  // the frame interval the send is paced in
  std::uint32_t applied_fps = 0, encoder_kbps = 0;
};

// Everything one run owns. Three stages: on a thread of the picture stage, the pacer's slot, the
// capture and the composition; on the run's own thread, the client's requests (rate control), the
// key-frame and reference plan, the encode and the packets; on a thread of the send stage, the
// paced send and the statistics window. The next picture is captured and composed while this one
// is encoded, and encoded while the one before is sent.
class PipelineRun {
 public:
  PipelineRun(const VideoParams& params, core::ThreadClock& clock, const FrameObserver& observer)
      : observer_(observer),
        request_(params.request),
        shared_(*params.shared),
        requests_(shared_.requests),
        destination_(requests_.client_video_addr),
        counters_(shared_.counters),
        lifecycle_(shared_.lifecycle),
        events_(params.events),
        clock_(clock),
        socket_(*params.socket),
        dumper_([this](std::string line) { log(std::move(line)); }),
        pacer_(clock, request_.fps),
        send_interval_(pacer_.interval()),
        rate_(request_.bitrate_kbps, request_.fps, request_.audio_channels, request_.packet_size) {}
  ~PipelineRun() {
    stage_.stop();
    sender_.stop();
    dumper_.end_run();
  }

  core::Expected<void, stream_contract::VideoError> run(const stream_contract::VideoFrontEndFactory& factory) {
    if (request_.codec == stream_contract::VideoCodec::Av1) {
      stream_contract::notice_event(events_, "encode.error.unsupportedCodec", "AV1 requested; encoding H.264");
      request_.codec = stream_contract::VideoCodec::H264;
    }
    auto front = factory(request_, shared_, events_, clock_);
    if (!front) return std::unexpected(front.error());
    front_ = std::move(*front);
    if (auto set_up = set_up_encoder(); !set_up) return set_up;
    sender_.start([this](OutgoingFrame& frame) { send(frame); },
                  [] { platform::set_current_thread_name("video-envio"); });
    stage_.start([this](Stage& stage) { return capture_stage(stage); }, front_->picture_buffers());
    auto outcome = encode_stage();
    stage_.stop();
    // The frame already handed on still leaves, whichever way the run ends.
    sender_.finish();
    sender_.stop();
    return outcome;
  }

 private:
  void log(std::string text) {
    stream_contract::send_host_event(events_,
                                     stream_contract::HostEvent{stream_contract::HostEvent::Log{std::move(text)}});
  }

  void write_tuning_status() {
    const auto& p = encoder_->params();
    counters_.tuning_preset.store(p.preset);
    counters_.tuning_two_pass.store(p.multi_pass + 1u);
    counters_.tuning_aq.store(rate_.encoder_kbps() < p.aq_below_kbps ? 2 : 1);
    counters_.tuning_vbv_percent.store(p.vbv_percent);
    counters_.tuning_min_qp.store(p.min_qp);
  }

  core::Expected<void, stream_contract::VideoError> set_up_encoder() {
    const auto& facts = front_->facts();
    std::uint32_t target = RateControl::opening_target(requests_.bitrate_kbps.load());
    std::uint32_t encoder_kbps = rate_.open(target, first_fec_percent);
    auto params = stream_encoder_params(request_, facts, encoder_kbps, facts.hdr_metadata,
                                        [this](std::string line) { log(std::move(line)); });
    params.max_frame_bytes = rate_.max_frame_bytes();
    auto opened = enc::open_encoder(params);
    if (!opened)
      return std::unexpected(
          stream_contract::VideoError{opened.error().key(), enc::encode_error_words(opened.error())});
    encoder_ = std::move(*opened);
    // Only now: the client hears of HDR from a run whose encoder really writes it.
    stream_contract::publish_hdr_metadata(lifecycle_, facts.hdr_metadata);
    policy_.emplace(request_.max_ref_frames != 1 ? enc::ltr_count(params, encoder_->caps()) : 0, encoder_->caps().ltr);

    counters_.bitrate_kbps.store(target);
    counters_.encoder_kbps.store(encoder_kbps);
    counters_.fps.store(rate_.fps());
    write_tuning_status();
    log_set_up();
    say_rate_held(target, first_fec_percent);

    tx_ = make_video_tx(request_.packet_size, request_.min_fec_packets);
    run_started_at_ = clock_.now();
    pacer_.start(run_started_at_);
    stats_.start(run_started_at_);
    dumper_.begin_run(dump_settings_for(request_.diagnosis.dump_folder, request_.diagnosis.dump_session_seconds));
    log_setup_report();
    return {};
  }

  void log_set_up() {
    log(enc::encoder_setup_line(encoder_->params(), encoder_->library_setup(), request_.csc_mode));
    // What the encoder really declares: x264 keeps more pictures than the client asked for, so that a
    // lost frame can be answered from one the client still has.
    log(fmt::format(
        "vídeo: el aparato guarda {} imagen(es) anteriores, así que la secuencia declara {} (antes "
        "declaraba 4 a todas horas: el aparato tiraba las que el codificador iba a mirar)",
        request_.max_ref_frames,
        std::to_string(encoder_->declared_references()) + (request_.max_ref_frames == 0 ? " (no lo dijo)" : "")));
    for (auto& line : front_->colour_lines()) log(std::move(line));
    if (request_.max_ref_frames == 1) log(one_reference_line(encoder_->params(), encoder_->caps()));
  }

  void log_setup_report() {
    const auto& facts = front_->facts();
    VideoSetupReport report;
    report.codec = encoder_->params().codec == stream_contract::VideoCodec::Hevc ? "HEVC" : "H.264";
    report.width = facts.width;
    report.height = facts.height;
    report.fps = request_.fps;
    report.requested_kbps = requests_.bitrate_kbps.load();
    report.encoder_kbps = rate_.encoder_kbps();
    report.packet_size = request_.packet_size;
    report.slices = encoder_->params().slices;
    report.capture_width = facts.capture_width;
    report.capture_height = facts.capture_height;
    report.display = facts.display;
    report.frame_times = request_.frame_times;
    report.client_extensions = request_.client_extensions;
    for (auto& line : video_setup_report(report)) log(std::move(line));
  }

  using Stage = PictureStage<PreparedPicture>;

  // The picture stage's thread: a picture for each slot that has one to send, composed into a
  // buffer the encoder does not hold. Its capture starts no earlier than the encoder is expected to
  // be ready for it less the usual time to make it (the capture's; with two buffers, where the
  // composition need not wait for the encoder, the composition's too), so the picture rarely waits
  // to be taken and the encoder rarely for the picture: its latency stays what a loop of one thread
  // gives it.
  core::Expected<void, stream_contract::VideoError> capture_stage(Stage& stage) {
    platform::set_current_thread_name("video-captura");
    UsualTime capture_us, compose_us;
    bool compose_overlaps = front_->picture_buffers() > 1;
    for (;;) {
      if (lifecycle_.stop.load() != 0 || stage.stopping()) return {};
      if (auto fps = slot_fps_.exchange(0)) pacer_.set_frame_rate(fps);
      auto missed = pacer_.wait_for_slot();
      if (lifecycle_.stop.load() != 0 || stage.stopping()) return {};
      if (lifecycle_.paused.load() != 0) {
        pacer_.rest(pause_sleep);
        continue;
      }
      if (auto release = stage.expected_release(clock_.now())) {
        auto lead = capture_us.usual().value_or(Clock::duration{}) +
                    (compose_overlaps ? compose_us.usual().value_or(Clock::duration{}) : Clock::duration{});
        if (*release - lead > clock_.now()) clock_.block_until(*release - lead);
      }
      PreparedPicture prepared;
      prepared.times.started = clock_.now();
      auto destination = capture(prepared.changed);
      if (!destination) return std::unexpected(destination.error());
      prepared.times.captured_at = clock_.now();
      capture_us.add(prepared.times.captured_at - prepared.times.started);
      // Slots let pass while nothing changed cost the client nothing: it still shows the same picture.
      if (prepared.changed) counters_.frames_behind.fetch_add(missed);
      if (!*destination || waiting_for_hdr_notice()) continue;
      auto buffer = stage.wait_for_buffer();
      if (!buffer) return {};
      prepared.times.compose_start = clock_.now();
      front_->compose(*buffer);
      prepared.times.composed_at = clock_.now();
      compose_us.add(prepared.times.composed_at - prepared.times.compose_start);
      prepared.view = front_->picture(*buffer);
      prepared.destination = **destination;
      repeat_allowed_ = handed_on_ = true;
      stage.hand_on(*buffer, std::move(prepared));
    }
  }

  // The run's own thread: each picture the stage hands on through the encoder and to the send stage.
  core::Expected<void, stream_contract::VideoError> encode_stage() {
    for (;;) {
      if (lifecycle_.stop.load() != 0) return {};
      auto taken = stage_.take(clock_.now());
      if (!taken.picture) return taken.ended;
      auto& picture = *taken.picture;
      apply_requests();
      auto plan = plan_picture();
      auto encoded = encode(plan, picture);
      if (!encoded) return std::unexpected(encoded.error());
      if (!*encoded) continue;
      if (!sender_.hand_on(outgoing(picture, plan, std::move(**encoded)))) return {};
    }
  }

  // The capture's picture and where it goes; nothing when this slot has no frame to send.
  core::Expected<std::optional<asio::ip::udp::endpoint>, stream_contract::VideoError> capture(bool& changed) {
    auto captured = front_->capture();
    if (!captured) return std::unexpected(captured.error());
    changed = *captured == stream_contract::VideoFrontEnd::Capture::NewImage ||
              *captured == stream_contract::VideoFrontEnd::Capture::PointerOnly;
    switch (*captured) {
      case stream_contract::VideoFrontEnd::Capture::Lost: return std::nullopt;
      case stream_contract::VideoFrontEnd::Capture::NoImage:
        if (!repeat_allowed_ || !front_->has_image()) return std::nullopt;
        counters_.repeated_frames.fetch_add(1);
        break;
      default: break;
    }
    const auto& destination = destination_.current();
    if (!destination) repeat_allowed_ = true;
    return destination;
  }

  // An HDR stream's first frame waits (at most 1.5 s) until the client has heard of HDR.
  bool waiting_for_hdr_notice() {
    if (lifecycle_.hdr_metadata.get().flag == 0 || handed_on_ || counters_.frames_sent_total.load() != 0 ||
        lifecycle_.hdr_notice_done.load() != 0)
      return false;
    if (!hdr_wait_since_) hdr_wait_since_ = clock_.now();
    if (clock_.now() - *hdr_wait_since_ < hdr_wait) {
      clock_.block_for(hdr_wait_sleep);
      repeat_allowed_ = true;
      return true;
    }
    log(
        fmt::format("HDR: el aviso al aparato no salió en {} ms (¿control sin conectar?); el vídeo arranca sin "
                    "esperarlo",
                    hdr_wait.count()));
    lifecycle_.hdr_notice_done.store(1);
    return false;
  }

  // The client's and the host's requests since the last iteration.
  void apply_requests() {
    if (auto tuning = requests_.tuning.take()) {
      auto outcome = enc::apply_encoder_tuning(encoder_, *tuning, [this](std::string line) { log(std::move(line)); });
      if (outcome.rebuilt) forget_references();
      write_tuning_status();
    }
    if (auto line = take_repair_percent(tx_, repair_percent_in_effect(requests_.repair_percent.load())))
      log(std::move(*line));
    auto change = rate_.wanted({requests_.bitrate_kbps.load(), requests_.fps.load()}, tx_.fec_percent);
    bool changed = false;
    if (change.encoder_kbps) {
      auto applied = enc::set_encoder_bitrate(encoder_, *change.encoder_kbps, *change.max_frame_bytes);
      if (applied.rebuilt) rebuilt_for_rate(applied.rebuilt_because);
      if (applied.applied) {
        rate_.bitrate_applied(*change.encoder_kbps, *change.max_frame_bytes);
        counters_.bitrate_kbps.store(change.target_kbps);
        counters_.encoder_kbps.store(*change.encoder_kbps);
        write_tuning_status();
        changed = true;
      }
    }
    if (change.fps) {
      auto applied = enc::set_encoder_frame_rate(encoder_, *change.fps);
      if (applied.rebuilt) rebuilt_for_rate(applied.rebuilt_because);
      if (applied.applied) {
        rate_.frame_rate_applied(*change.fps);
        counters_.fps.store(*change.fps);
        send_interval_ = frame_interval_for(*change.fps);
        slot_fps_.store(*change.fps);
        changed = true;
      }
    }
    if (changed) {
      log(rate_.applied_line());
      say_rate_held(change.target_kbps, tx_.fec_percent);
    }
  }

  // Once a run each: a picture coded again to fit four blocks, and one that still did not fit.
  void say_oversized(const enc::EncodedFrame& frame, std::uint32_t bound, bool dropped) {
    if (dropped && !drop_said_) {
      drop_said_ = true;
      log(fmt::format(
          "vídeo: una imagen de {} B no cabe en cuatro bloques ({} B) ni con la cuantización más gruesa; no se envía "
          "y se pide un fotograma clave (se dice una vez)",
          frame.data.size(), bound));
    } else if (!dropped && frame.first_coding_bytes != 0 && !recode_said_) {
      recode_said_ = true;
      log(fmt::format(
          "vídeo: una imagen de {} B no cabía en cuatro bloques ({} B); se codificó de nuevo como fotograma clave de "
          "{} B (se dice una vez)",
          frame.first_coding_bytes, bound, frame.data.size()));
    }
  }

  // Once a stream: the client's rate is held so that every frame fits the packets' four blocks.
  void say_rate_held(std::uint32_t target_kbps, std::uint32_t repair_percent) {
    if (lifecycle_.rate_hold_said.load() != 0) return;
    if (auto line = rate_.held_line(target_kbps, repair_percent); line && lifecycle_.rate_hold_said.exchange(1) == 0)
      log(std::move(*line));
  }

  void rebuilt_for_rate(const std::string& because) {
    forget_references();
    if (auto line = rate_.rebuilt_line(because)) log(std::move(*line));
  }

  // A new encoder holds none of the old pictures: the next one is a key frame.
  void forget_references() {
    std::lock_guard books(books_);
    policy_->forget_all();
    requests_.key_frame_wanted.exchange(1);
  }

  // What the next picture is, from the key-frame request and the client's losses.
  FramePlan plan_picture() {
    std::lock_guard books(books_);
    FrameAsks asks;
    // After a picture that was not sent the client holds nothing the encoder last coded from.
    asks.first_frame = handed_to_send_ == 0 || key_owed_;
    asks.key_frame_wanted = !asks.first_frame && requests_.key_frame_wanted.exchange(0) != 0;
    asks.loss = requests_.invalidation.with(
        [](stream_contract::Invalidation& slot) { return std::exchange(slot, stream_contract::Invalidation{}); });
    auto plan = policy_->plan(asks, clock_.now(), tx_.frame_index);
    if (plan.ask_again) requests_.key_frame_wanted.exchange(1);
    if (plan.loss_held.pending != 0)
      stream_contract::add_invalidation(requests_, plan.loss_held.first_frame, plan.loss_held.last_frame);
    if (!plan.key_asked && requests_.key_frame_wanted.load() != 0) stats_.held_back();
    if (plan.say_losses_cost_key_frames)
      log(fmt::format(
          "vídeo: {} no puede olvidar las imágenes que el cliente perdió, así que cada pérdida que avisa "
          "se cura con un fotograma clave",
          encoder_->params().codec == stream_contract::VideoCodec::Hevc ? "x265 (HEVC)" : "el codificador"));
    return plan;
  }

  // The composed picture through the encoder, which then gives the buffer back to the picture
  // stage; nothing when the encoder is busy (the plan's requests are then raised again for the next
  // slot).
  core::Expected<std::optional<enc::EncodedFrame>, stream_contract::VideoError> encode(const FramePlan& plan,
                                                                                       PreparedPicture& picture) {
    auto& times = picture.times;
    std::unique_lock books(books_);
    stats_.captured(micros(times.captured_at - times.started));
    auto control = policy_->control(plan, frame_number_);
    books.unlock();
    auto encode_start = clock_.now();
    // Its frame should reach the send stage about when the encoder usually returns.
    if (auto usual = encoder_time_.usual()) sender_.expect(encode_start + *usual);
    auto encoded = encoder_->encode(picture.view, control);
    auto encoded_at = clock_.now();
    encoder_time_.add(encoded_at - encode_start);
    stage_.release(encoded_at);
    times.encoded_at = encoded_at;
    times.encode_us = micros((times.composed_at - times.compose_start) + (encoded_at - encode_start));
    times.encoder_us = micros(encoded_at - encode_start);
    books.lock();
    stats_.encoded(times.encode_us);
    counters_.last_encode_us.store(times.encode_us);
    if (!encoded) {
      if (encoded.error().kind != enc::EncodeError::Kind::Busy)
        return std::unexpected(stream_contract::VideoError{
            encoded.error().key(),
            fmt::format("{} ({})", enc::encode_error_words(encoded.error()), encoder_->last_error())});
      if (plan.decision.force_key) requests_.key_frame_wanted.exchange(1);
      if (plan.loss.pending != 0)
        stream_contract::add_invalidation(requests_, plan.loss.first_frame, plan.loss.last_frame);
      if (picture.changed) counters_.frames_behind.fetch_add(1);
      return std::nullopt;
    }
    ++frame_number_;
    // The packetiser's bound now, whatever the encoder took: a larger frame would leave without
    // parity or in blocks the client cannot tell apart, and reach it broken.
    const std::uint32_t bound = largest_frame_bytes(tx_.packet_size, tx_.fec_percent);
    const bool dropped = encoded->data.size() > bound;
    say_oversized(*encoded, bound, dropped);
    if (dropped) {
      policy_->forget_all();
      key_owed_ = true;
      return std::nullopt;
    }
    key_owed_ = false;
    policy_->encoded(plan, encoded->key_frame(), encoded->ltr_frame);
    return std::move(*encoded);
  }

  // Packets of an encoded picture and what its send needs (on the run's thread: the packets
  // advance the stream's frame index, which the next plan reads).
  OutgoingFrame outgoing(const PreparedPicture& picture, const FramePlan& plan, enc::EncodedFrame encoded) {
    OutgoingFrame frame;
    frame.destination = picture.destination;
    frame.key = encoded.key_frame();
    frame.frame_index = tx_.frame_index;
    frame.times = picture.times;
    frame.datagrams = packetize(ByteView(encoded.data.data(), encoded.data.size()), frame.key, plan, picture.times);
    frame.encoded = std::move(encoded.data);
    frame.interval = send_interval_;
    frame.applied_fps = rate_.fps();
    frame.encoder_kbps = rate_.encoder_kbps();
    std::lock_guard books(books_);
    frame.letter = policy_->letter(frame.key, plan, encoder_->params());
    policy_->handed_on();
    // The next plan may come before this frame has left: its key-frame spacing counts from now
    // until the send stage says when it left.
    if (frame.key) policy_->key_frame_sent(clock_.now());
    ++handed_to_send_;
    return frame;
  }

  // The send stage's thread: a frame's paced send, and the figures. A frame handed on after the
  // stream was asked to stop does not leave.
  void send(OutgoingFrame& out) {
    if (lifecycle_.stop.load() != 0) return;
    const auto& times = out.times;
    ByteView bytes(out.encoded.data(), out.encoded.size());
    auto views = out.datagrams.views();
    if (frames_in_run_ == 0) log(first_frame_report(out.encoded.size(), views));
    dumper_.on_frame(DumpFrame{bytes, out.key, views, out.frame_index, frames_in_run_, clock_.now() - run_started_at_});
    {
      std::lock_guard books(books_);
      if (auto line = stats_.first_seconds(out.frame_index, out.letter, clock_.now())) log(std::move(*line));
    }
    auto send_start = clock_.now();
    SentFrame frame;
    frame.encode_us = times.encode_us;
    frame.packetize_us = micros(send_start - times.encoded_at);
    frame.bytes = out.encoded.size();
    frame.key = out.key;
    if (out.key) {
      if (auto asked = requests_.key_frame_asked_at.take())
        log(fmt::format("fotograma clave enviado {} ms después de que lo pidiera el cliente ({} bytes, nº {})",
                        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - *asked).count(),
                        out.encoded.size(), frames_in_run_));
    }
    UdpDatagramSocket socket(socket_);
    frame.tally = send_frame_paced(socket, out.destination, out.datagrams, out.interval, clock_);
    frame.sent_at = clock_.now();
    frame.send_us = micros(frame.sent_at - send_start);
    frame.iteration_us = micros(frame.sent_at - times.started);
    // The observer (a benchmark's, or a test acting between this picture's plan and the next's) sees
    // the frame before the stream's counters do.
    if (observer_)
      observer_(FrameStages{micros(times.captured_at - times.started), times.encoder_us, frame.packetize_us,
                            frame.send_us, frame.iteration_us, micros(times.composed_at - times.compose_start),
                            std::uint32_t(frame.bytes), bytes});
    std::lock_guard books(books_);
    auto gap = stats_.sent(frame, out.interval);
    count_sent_frame(counters_, frame, gap, run_started_at_);
    if (out.key) policy_->key_frame_sent(frame.sent_at);
    ++frames_in_run_;
    if (auto lines = stats_.roll(frame.sent_at, totals(out))) {
      log(std::move(lines->first));
      log(std::move(lines->second));
    }
  }

  VideoDatagrams packetize(ByteView bytes, bool key, const FramePlan& plan, const PictureTimes& times) {
    std::uint8_t type = key ? frame_type_key : plan.decision.recovery ? frame_type_recovery : frame_type_ordinary;
    std::uint16_t encode_units = encode_time_units(std::chrono::microseconds(times.encode_us));
    std::optional<FrameTiming> timing;
    if (request_.frame_times >= 1)
      timing = FrameTiming{
          std::uint32_t(
              std::chrono::duration_cast<std::chrono::microseconds>(times.compose_start - run_started_at_).count()),
          encode_units, request_.frame_times >= 2};
    return packetize_video_frame(tx_, bytes, encode_units, rtp_timestamp_90k(clock_.now() - run_started_at_), type,
                                 timing);
  }

  StatsTotals totals(const OutgoingFrame& frame) const {
    return StatsTotals{frame.applied_fps,
                       frame.encoder_kbps,
                       counters_.last_encode_us.load(),
                       counters_.new_images.load(),
                       counters_.repeated_frames.load(),
                       counters_.cursor_only_frames.load(),
                       counters_.screen_snapshots.load()};
  }

  const FrameObserver& observer_;
  stream_contract::StreamParameters request_;
  stream_contract::StreamShared& shared_;  // the capture side gets the whole record; the loop's stages their parts
  stream_contract::StreamRequests& requests_;
  // The picture stage's: where the frames go, taken again only when the client's address changes.
  stream_contract::WatchedSlot<std::optional<asio::ip::udp::endpoint>>::Reader destination_;
  stream_contract::StreamCounters& counters_;
  stream_contract::StreamLifecycle& lifecycle_;
  stream_contract::HostEventSender events_;
  core::ThreadClock& clock_;
  asio::ip::udp::socket& socket_;
  FrameDumper dumper_;
  std::unique_ptr<stream_contract::VideoFrontEnd> front_;
  std::unique_ptr<enc::Encoder> encoder_;
  FramePacer pacer_;                        // the picture stage's
  std::chrono::nanoseconds send_interval_;  // the encode stage's copy of the pacer's interval
  std::atomic<std::uint32_t> slot_fps_{0};  // a new frame rate for the pacer (0: none)
  RateControl rate_;
  std::optional<KeyFramePolicy> policy_;
  VideoStatsWindow stats_;
  VideoTx tx_;
  Clock::time_point run_started_at_{};
  // The key-frame policy and the statistics window: the encode stage plans, the send stage counts.
  std::mutex books_;
  std::uint64_t handed_to_send_ = 0;  // the run's thread's
  std::uint64_t frames_in_run_ = 0;   // the send stage's: frames sent
  std::uint64_t frame_number_ = 0;
  std::optional<Clock::time_point> hdr_wait_since_;
  bool repeat_allowed_ = false;  // the picture stage's
  bool handed_on_ = false;       // the picture stage's: a picture of this run went to the encoder
  bool recode_said_ = false;     // the encode stage's
  bool drop_said_ = false;       // the encode stage's
  bool key_owed_ = false;        // the encode stage's: a picture was dropped, the next is a key frame
  // Last: ended before anything they use.
  SendStage<OutgoingFrame> sender_;
  UsualTime encoder_time_;  // the encoder's calls (the encode stage's)
  Stage stage_;
};

}  // namespace

core::Expected<void, stream_contract::VideoError> run_video_pipeline(
    const VideoParams& params, const stream_contract::VideoFrontEndFactory& front_end, core::ThreadClock& clock,
    const FrameObserver& observer) {
  PipelineRun run(params, clock, observer);
  return run.run(front_end);
}

}  // namespace larkspool::stream_host
