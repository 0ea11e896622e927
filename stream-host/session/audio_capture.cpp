// The audio thread's body.
#include "stream-host/session/audio_capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process/thread.h"
#include "stream-audio/loopback_capture.h"
#include "stream-host/media/datagram_sender.h"

namespace larkspool::stream_host {

namespace sa = stream_audio;
using Clock = std::chrono::steady_clock;
using Kind = sa::AudioError::Kind;

namespace {

void log_event(const HostEventSender& events, std::string text) {
  send_host_event(events, HostEvent{HostEvent::Log{std::move(text)}});
}

bool names_virtual_output(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view mark : {"steam streaming speakers", "cable input", "vb-audio", "virtual cable", "virtual audio cable"})
    if (name.find(mark) != std::string::npos) return true;
  return false;
}

struct Period {
  AudioLevels levels;
  double delivered_max_ms = 0, queued_max_ms = 0;
  std::uint64_t rounds_with_sound = 0, silent_frames = 0;
  Clock::time_point start = Clock::now();
};

double dbfs(double level) { return level > 0 ? 20 * std::log10(level / 32768.0) : -120.0; }

// The body proper; an error ends it with that error, a stop with success.
sa::AudioResult<void> capture_loop(AudioParams& params, const AudioPlan& plan, std::optional<float>& restore_volume,
                                   sa::LoopbackCapture& capture) {
  auto& shared = *params.audio;
  const auto& events = params.events;
  std::optional<std::string> device = params.capture_device;
  if (device && device->empty()) device.reset();

  std::optional<AudioCipher> cipher;
  if (params.encryption) {
    auto created = AudioCipher::create(*params.encryption);
    if (!created) {
      log_event(events, fmt::format("sonido: no se pudo preparar el cifrado que pidió el aparato ({})", created.error().detail));
      return platform::audio_fail(Kind::System);
    }
    cipher = std::move(*created);
  }
  auto opened = AudioPipeline::open(plan, std::move(cipher));
  if (!opened) return std::unexpected(opened.error());
  AudioPipeline& pipeline = *opened;
  std::vector<float> raw;
  auto frame_duration = std::chrono::milliseconds(plan.frame_ms);
  auto last_frame = Clock::now();
  Period period;
  const std::size_t c = plan.channels;

  // Name the captured output.
  auto outputs = sa::enumerate_audio_endpoints(0);
  std::string name;
  if (device) {
    name = *device;
    if (outputs)
      for (const auto& e : *outputs)
        if (e.id == *device) name = e.name;
  } else {
    name = "la de por omisión";
    if (outputs)
      for (const auto& e : *outputs)
        if (e.is_default) name = fmt::format("{} (la de por omisión)", e.name);
  }
  std::string virtual_note;
  if (names_virtual_output(name) && capture.endpoint_volume) {
    auto volume = platform::read_output_volume(*capture.endpoint_volume);
    if (volume && platform::set_output_volume(*capture.endpoint_volume, 1.0)) {
      (void)platform::set_output_mute(*capture.endpoint_volume, false);
      capture.gain = 1.0f;
      capture.full_volume = true;
      restore_volume = static_cast<float>(volume->scalar);
      virtual_note = fmt::format(" · es un sink virtual: se captura a volumen completo (estaba al {:.0f} %)", volume->scalar * 100);
    }
  } else if (capture.gain > 4.0f) {
    log_event(events, fmt::format("sonido: OJO — «{}» tiene el volumen de PulseAudio muy bajo ({:.0f} dB), y es lo que se "
                                  "captura. Se compensa ×{:.0f}, pero eso amplifica también el ruido: el sonido llegará "
                                  "flojo y sucio. Súbele el volumen en los ajustes de sonido (PulseAudio), no en el "
                                  "programa de sonido, o enciende "
                                  "«silenciar el PC al jugar» para capturar el dispositivo virtual a nivel completo",
                                  name, -20 * std::log10(capture.gain), capture.gain));
  }
  log_event(events, fmt::format("sonido: se captura «{}» · {} canal(es) · trama {} ms{}{}", name, c, plan.frame_ms,
                                pipeline.sealed() ? " · cifrado (lo pidió el aparato)" : "", virtual_note));
  std::uint32_t mounted = 0;
  if (auto again = sa::enumerate_audio_endpoints(0))
    for (const auto& e : *again)
      if (device ? e.id == *device : e.is_default) mounted = e.channels;
  if (mounted != 0 && mounted < c)
    log_event(events, fmt::format("sonido: OJO — el aparato pidió {0} canales, pero «{1}» está montado con {2}. PulseAudio "
                                  "rellena los que faltan copiando, así que llegarán {0} canales sin envolvente de verdad. "
                                  "Para que lo haya, esa salida tiene que estar configurada en 5.1 o 7.1 en el panel de "
                                  "sonido (el perfil de la tarjeta en PulseAudio), o hay que elegir otra que lo esté",
                                  c, name, mounted));

  std::vector<ByteView> views;
  auto send_frame = [&](const std::optional<asio::ip::udp::endpoint>& to) -> sa::AudioResult<void> {
    auto packed = pipeline.pack_frame(shared);
    if (!packed) {
      if (!packed.error().sealing.empty())
        log_event(events, fmt::format("sonido: no se pudo cifrar un paquete ({})", packed.error().sealing));
      return std::unexpected(packed.error().error);
    }
    if (to && params.socket) {
      views.assign(packed->begin(), packed->end());
      UdpDatagramSocket socket(*params.socket);
      auto tally = send_datagrams_paced(socket, *to, views);
      shared.frames_sent.fetch_add(1);
      shared.bytes_sent_total.fetch_add(tally.bytes_sent);
      shared.datagrams_dropped.fetch_add(tally.dropped);
    }
    return {};
  };

  while (shared.stop.load() == 0) {
    std::this_thread::sleep_for(frame_duration / 2);
    std::size_t at_start = pipeline.queued();
    if (Clock::now() - capture.last_volume_check >= std::chrono::milliseconds(250)) sa::update_volume_compensation(capture);
    float gain = capture.gain;

    raw.clear();
    auto drained = capture.stream->read_available(raw);
    if (!drained) {
      if (drained.error().kind != Kind::DeviceLost) return std::unexpected(drained.error());
      // The output went away or changed: open it again, keeping the stream's numbering.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      auto reopened = sa::open_loopback_capture(device, plan.channels);
      if (reopened) capture = std::move(*reopened);
      continue;
    }
    pipeline.append(raw, gain);

    double delivered = static_cast<double>(pipeline.queued() - at_start) / c * 1000 / 48000;
    double queued = static_cast<double>(pipeline.queued()) / c * 1000 / 48000;
    period.delivered_max_ms = std::max(period.delivered_max_ms, delivered);
    period.queued_max_ms = std::max(period.queued_max_ms, queued);
    if (std::size_t thrown = pipeline.trim(); thrown > 0) shared.samples_dropped.fetch_add(thrown);
    auto to = shared.client_audio_addr.get();

    while (pipeline.take_frame(period.levels)) {
      if (auto sent = send_frame(to); !sent) return sent;
      last_frame = Clock::now();
    }

    bool silent_sent = false;
    for (int i = 0; i < 4; ++i) {
      if (Clock::now() < last_frame + 3 * frame_duration) break;
      pipeline.clear_frame();
      if (auto sent = send_frame(to); !sent) return sent;
      shared.silent_frames.fetch_add(1);
      last_frame += frame_duration;
      ++period.silent_frames;
      silent_sent = true;
    }
    if (!silent_sent) ++period.rounds_with_sound;

    if (Clock::now() - period.start >= std::chrono::seconds(3)) {
      const AudioLevels& levels = period.levels;
      double mean = levels.samples > 0 ? std::sqrt(levels.sum / static_cast<double>(levels.samples)) : 0;
      log_event(events, fmt::format("sonido: pico {:.1f} dBFS · medio {:.1f} dBFS · compensación del volumen del PC "
                                    "×{:.2f} · lo que entrega el sistema de una vez: máx {:.1f} ms · esperando en cola: "
                                    "máx {:.1f} ms · retraso propio del PC ≤ {:.1f} ms · {} vueltas con sonido, {} "
                                    "rellenos de silencio, {} muestras tiradas, {} bloques sin paridad",
                                    dbfs(levels.peak), dbfs(mean), capture.gain, period.delivered_max_ms,
                                    period.queued_max_ms, period.delivered_max_ms + period.queued_max_ms,
                                    period.rounds_with_sound, period.silent_frames, shared.samples_dropped.load(),
                                    pipeline.blocks_without_parity()));
      period = Period{};
    }
  }
  return {};
}

}  // namespace

void run_audio_capture(AudioParams params) {
  (void)platform::raise_current_thread_priority();
  auto& shared = *params.audio;
  auto plan = plan_audio(params.request.audio_channels, params.request.audio_packet_ms, params.request.audio_high_quality);
  std::optional<float> restore_volume;
  std::optional<sa::LoopbackCapture> capture;
  sa::AudioResult<void> outcome;
  std::optional<std::string> panic;
  try {
    std::optional<std::string> device = params.capture_device;
    if (device && device->empty()) device.reset();
    auto opened = sa::open_loopback_capture(device, plan.channels);
    if (!opened) {
      outcome = std::unexpected(opened.error());
    } else {
      capture = std::move(*opened);
      outcome = capture_loop(params, plan, restore_volume, *capture);
    }
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "?";
  }
  // A virtual output raised to full volume gets its volume back on every end, not only a stop.
  if (restore_volume && capture) sa::set_endpoint_volume(*capture, *restore_volume);
  capture.reset();
  if (panic) {
    shared.failed.store(1);
    send_host_event(params.events, HostEvent{HostEvent::Notice{"audio.error.system", "panic: " + *panic}});
  } else if (!outcome) {
    shared.failed.store(1);
    send_host_event(params.events, HostEvent{HostEvent::Notice{outcome.error().key(), outcome.error().display_text()}});
  }
}

}  // namespace larkspool::stream_host
