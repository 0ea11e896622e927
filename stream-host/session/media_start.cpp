// The media start of a stream.
#include "stream-host/session/media_start.h"

#include <utility>

#include <fmt/format.h>

#include "core/async/pool_job.h"
#include "core/settings/settings.h"
#include "stream-host/session/session_host.h"

namespace larkspool::stream_host {

namespace {

// Joins one thread on the pool; false when it did not end in time, and the thread then goes to
// `left_behind`.
asio::awaitable<bool> join_on_pool(core::BlockingPool& pool, MediaThread thread, std::chrono::milliseconds limit,
                                   std::vector<MediaThread>* left_behind) {
  // MediaThread can only be moved, so the lambda shares it through a pointer: the object lives as
  // long as the job needs it, and this coroutine can still take it back afterwards.
  auto held = std::make_shared<MediaThread>(std::move(thread));
  // Named before it is awaited (core/async/coroutine_rules.h).
  auto join = [held, limit] { return held->join_for(limit); };
  // join_for blocks its caller, so it runs on the pool and this coroutine is only suspended
  // meanwhile.
  bool joined = co_await core::run_on_pool(pool, std::move(join));
  // Without a list to go to, the unfinished thread is detached by MediaThread's destructor when
  // the last reference to held goes.
  if (!joined && left_behind) left_behind->push_back(std::move(*held));
  co_return joined;
}

// Waits for the threads of earlier streams that did not stop in time; true when none is left.
asio::awaitable<bool> join_left_behind(std::vector<MediaThread>& left_behind, core::BlockingPool& pool,
                                       std::chrono::milliseconds limit) {
  // The list is emptied first because join_on_pool pushes threads that are still running back into
  // it; looping over the same vector would invalidate the iterators. With two waiting and one that
  // ends, the list holds one again and the result is false.
  auto waiting = std::exchange(left_behind, {});
  // The joins run one after another, each with the full limit, so two stuck threads at 5000 ms
  // hold the caller for about 10 seconds.
  for (auto& thread : waiting) (void)co_await join_on_pool(pool, std::move(thread), limit, &left_behind);
  co_return left_behind.empty();
}

}  // namespace

// start_stream puts this count in the Announced event, the sound request and the host's figures,
// while audio_channels in the amended request keeps the number the client asked for.
std::uint32_t host_channel_count(std::uint32_t requested) {
  switch (requested) {
    case 1: return 1;
    case 6: return 6;
    case 8: return 8;
    default: return 2;
  }
}

stream_contract::StreamParameters amend_stream_parameters(const stream_contract::StreamParameters& request,
                                                          const HostConfig& config,
                                                          const std::optional<DisplayPrepOutcome>& display,
                                                          const stream_contract::HostEventSender& events) {
  stream_contract::StreamParameters amended = request;
  // A display chosen by the preparation wins over the configured one, which serves when there was
  // no preparation or it named none.
  amended.display = display && display->capture_display ? *display->capture_display : config.capture_display;
  amended.encoder = config.encoder;
  amended.diagnosis = config.video_diagnosis;
  // A cap of 0 means no cap. With a cap of 50000, a request for 80000 becomes 50000 and one for
  // 20000 stays. The log line comes before the assignment because it prints the rate asked for.
  if (config.max_bitrate_kbps != 0 && amended.bitrate_kbps > config.max_bitrate_kbps) {
    stream_contract::log_event(
        events, fmt::format("tasa: el cliente pidió {} kb/s y el tope de este PC es {}; se aplica el tope",
                            amended.bitrate_kbps, config.max_bitrate_kbps));
    amended.bitrate_kbps = config.max_bitrate_kbps;
  }
  // With no cap set the setting's own ceiling still holds: the encoder takes rates in bits a second
  // in 32 bits, and a client asking for gigabits got a rate that had wrapped.
  const std::uint32_t ceiling = max_bitrate_kbps_from_mbps(core::host_max_mbps_ceiling);
  if (config.max_bitrate_kbps == 0 && amended.bitrate_kbps > ceiling) {
    stream_contract::log_event(
        events, fmt::format("tasa: el cliente pidió {} kb/s y este PC no tiene tope puesto; se aplica el máximo del "
                            "ajuste, {} kb/s",
                            amended.bitrate_kbps, ceiling));
    amended.bitrate_kbps = ceiling;
  }
  // The 10-bit decision needs both the HEVC codec and an encoder that produces 10 bits.
  // hdr_requested stays as the client sent it, so what can be served is read from hdr_capable.
  amended.hdr_capable = amended.codec == stream_contract::VideoCodec::Hevc && config.ten_bit_encoder;
  if (amended.hdr_requested && !amended.hdr_capable) {
    stream_contract::log_event(
        events,
        fmt::format(
            "el cliente pidió HDR y no se puede servir ({}): va imagen normal en 8 bits. Si la ves lavada, "
            "es esto y no tu pantalla",
            config.ten_bit_encoder ? "el códec pedido no es HEVC" : "el codificador de este PC no produce 10 bits"));
  }
  // As with the rate, 0 means no cap, and the cap only ever lowers the requested size.
  if (config.max_packet_size != 0 && amended.packet_size > config.max_packet_size) {
    stream_contract::log_event(
        events, fmt::format("paquete: el cliente pidió {} B y el tope de este PC es {}; se aplica el tope",
                            amended.packet_size, config.max_packet_size));
    amended.packet_size = config.max_packet_size;
  }
  return amended;
}

asio::awaitable<void> join_media_threads(ActiveSession& session, core::BlockingPool& pool,
                                         std::chrono::milliseconds limit,
                                         const stream_contract::HostEventSender& events,
                                         std::vector<MediaThread>* left_behind) {
  // Both stop flags first, so both threads wind down together.
  if (session.audio) session.audio->shared->stop.exchange(1);
  // The stream is taken out of the session before the wait, so whoever looks at the session while
  // this coroutine is suspended finds no video, and a second call has nothing to join twice.
  if (auto video = std::exchange(session.video, std::nullopt)) {
    video->shared->lifecycle.stop.exchange(1);
    // There is no thread when the pipeline was absent or its start failed; then there is nothing
    // to wait for. Audio is joined after this with a limit of its own, so the whole stop can take
    // twice the limit.
    if (video->thread && !co_await join_on_pool(pool, std::move(*video->thread), limit, left_behind)) {
      stream_contract::log_event(
          events,
          fmt::format("vídeo: el hilo de vídeo no se paró en {} ms; se deja atrás y el cierre sigue", limit.count()));
    }
  }
  if (auto audio = std::exchange(session.audio, std::nullopt)) {
    audio->shared->stop.exchange(1);
    if (audio->thread && !co_await join_on_pool(pool, std::move(*audio->thread), limit, left_behind)) {
      stream_contract::log_event(
          events,
          fmt::format("audio: el hilo de audio no se paró en {} ms; se deja atrás y el cierre sigue", limit.count()));
    }
  }
}

// The order matters: old threads are joined, the request is amended, the new shared records are
// made, and only then do threads start, audio before video. A thread that cannot start is kept in
// failure instead of returned at once, so the session's records and the figures are still filled
// in.
asio::awaitable<std::optional<MediaStartFailure>> start_stream(ActiveSession& session,
                                                               const stream_contract::StreamParameters& request,
                                                               MediaStartContext& context) {
  auto& events = context.events;
  // services, host and pool must be set by the caller, as they are used without a test;
  // left_behind may be null.
  auto& services = *context.services;
  const HostConfig& config = *context.host->config;
  co_await join_media_threads(session, *context.pool, context.join_limit, events, context.left_behind);
  // A thread of an earlier stream still sending on the shared sockets would interleave its
  // packets with the new stream's: this stream does not start while one runs.
  if (context.left_behind && !co_await join_left_behind(*context.left_behind, *context.pool, context.join_limit)) {
    // Only the first thread still running decides which kind the failure names, even when several
    // are left.
    bool audio = context.left_behind->front().name() == audio_thread_name;
    co_return MediaStartFailure{
        audio ? MediaStartFailure::Thread::Audio : MediaStartFailure::Thread::Video,
        std::string(audio ? "hilo de audio: " : "hilo de vídeo: ") + "el de la transmisión anterior aún no ha parado"};
  }

  stream_contract::StreamParameters amended = amend_stream_parameters(request, config, session.display, events);

  session.messages.telemetry = amended.telemetry;
  // Only the lowest bit counts here: a value of 5 turns the cipher on, 4 does not.
  if (auto installed = install_control_cipher(session.crypto, session.key, (amended.encryption_enabled & 1) != 0);
      !installed) {
    stream_contract::log_event(events,
                               fmt::format("control: no se pudo preparar el cifrado ({}); el canal sigue sin cifrar",
                                           installed.error().detail));
  }

  std::uint32_t channels = host_channel_count(amended.audio_channels);
  // Sent before any thread exists, so it tells what was settled and not that media is flowing; a
  // start that fails further down has already been announced.
  stream_contract::send_host_event(
      events, stream_contract::HostEvent{stream_contract::HostEvent::Announced{
                  amended.codec, amended.width, amended.height, amended.fps, amended.bitrate_kbps, channels}});

  // Each stream gets a new record, so the stop flag raised for the earlier threads cannot stop the
  // new ones. It starts from the capped rate, not the one asked for.
  auto shared = std::make_shared<stream_contract::StreamShared>(amended.bitrate_kbps, amended.fps);
  if (session.video_destination) stream_contract::set_media_peer_address(shared->requests, *session.video_destination);

  // One session can start several streams, so the marks that belong to a single stream start over
  // here.
  session.stream_started = std::chrono::steady_clock::now();
  session.video_ready_reported = false;
  session.first_frame_reported = false;
  session.messages.hdr_notice_sent = false;
  session.paused = false;

  std::shared_ptr<stream_contract::AudioShared> audio_handle;
  std::optional<MediaStartFailure> failure;
  auto requested = amended.audio_channels;
  // Tested on the count asked for, not on channels: a request for 4 has become 2 there, yet it
  // gets a notice and no audio, while the video still starts.
  if (requested == 1 || requested == 2 || requested == 6 || requested == 8) {
    auto audio = std::make_shared<stream_contract::AudioShared>();
    if (session.audio_destination) stream_contract::set_audio_peer_address(*audio, *session.audio_destination);
    std::optional<std::string> capture_device = config.audio_device;
    if (services.route_sound) {
      SoundRequest sound{requested, channels, session.launch.local_audio_play_mode, config.audio_virtual_sink,
                         config.audio_device};
      auto routing = services.route_sound(sound, events);
      session.pc_sound = routing.pc_sound;
      capture_device = routing.capture_device;
      // A new guard replaces the one held. With no new guard, an earlier one stays while the PC is
      // to be muted and is released otherwise.
      if (routing.guard) {
        session.output_guard = std::move(routing.guard);
      } else if (routing.pc_sound != stream_contract::PcSound::Muted && session.output_guard) {
        // An earlier stream of this session moved the output, and this one leaves the sound on the PC.
        std::exchange(session.output_guard, nullptr)->release();
      }
    }
    AudioStream stream{audio, std::nullopt};
    if (services.media.audio) {
      AudioParams params{amended, capture_device, context.audio_socket, audio, events};
      if ((amended.client_features & stream_contract::client_feature_encrypted_audio) != 0)
        params.encryption = AudioKey{session.launch.rikey, session.launch.rikeyid};
      auto body = services.media.audio;
      // The parameters are moved into the closure and from there into the body, so the closure is
      // good for one run.
      auto thread = services.start_thread(
          std::string(audio_thread_name), [body, params = std::move(params)]() mutable { body(std::move(params)); },
          context.log);
      if (!thread) {
        failure = MediaStartFailure{MediaStartFailure::Thread::Audio, "hilo de audio: " + thread.error().detail};
      } else {
        stream.thread = std::move(*thread);
      }
    } else {
      stream_contract::log_event(events, "audio: esta sesión va sin tubería de audio; sigue sin sonido");
      stream_contract::notice_event(events, "audio.error.unavailable", "no audio pipeline for this session");
    }
    // Stored even without a thread, so that join_media_threads finds the same record in every case
    // and skips the missing join.
    session.audio = std::move(stream);
    audio_handle = audio;
  } else {
    stream_contract::notice_event(events, "audio.error.unsupportedChannels",
                                  fmt::format("{} channels requested", requested));
  }

  VideoStream video{shared, std::nullopt};
  // After an audio failure the video thread is not started, since the caller is going to end the
  // session.
  if (!failure) {
    if (services.media.video) {
      VideoParams params{amended, context.video_socket, shared, events};
      auto body = services.media.video;
      auto thread = services.start_thread(
          std::string(video_thread_name), [body, params = std::move(params)]() mutable { body(std::move(params)); },
          context.log);
      if (!thread) {
        failure = MediaStartFailure{MediaStartFailure::Thread::Video, "hilo de vídeo: " + thread.error().detail};
      } else {
        video.thread = std::move(*thread);
      }
    } else {
      stream_contract::log_event(
          events, "vídeo: esta sesión va sin tubería de vídeo; sigue sin imagen (no se envía ningún fotograma)");
      stream_contract::notice_event(events, "encode.error.unavailable", "no video pipeline for this session");
    }
  }
  session.video = std::move(video);

  // A refused channel count leaves the handle null and reports 0 channels, whatever the Announced
  // event said.
  set_session_audio_handle(*context.host->figures, audio_handle, audio_handle ? channels : 0);
  // When only the video failed, the audio thread is already running and is held in session.audio,
  // where join_media_threads can stop it.
  co_return failure;
}

}  // namespace larkspool::stream_host
