// The audio thread's body.
#include "stream-host/session/audio_capture.h"

#include <opus/opus.h>
#include <opus/opus_multistream.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process/thread.h"
#include "stream-audio/loopback_capture.h"
#include "stream-host/media/audio_tx.h"
#include "stream-host/media/datagram_sender.h"

namespace larkspool::stream_host {

namespace sa = stream_audio;
using Clock = std::chrono::steady_clock;
using Kind = sa::AudioError::Kind;

AudioPlan plan_audio(std::uint32_t requested_channels, std::uint32_t frame_ms, bool high_quality) {
  AudioPlan plan;
  switch (requested_channels) {
    case 1:
      plan.channels = 1;
      break;
    case 6:
      plan.channels = 6;
      plan.streams = 4;
      plan.coupled = 2;
      break;
    case 8:
      plan.channels = 8;
      plan.streams = 5;
      plan.coupled = 3;
      break;
    default:
      plan.channels = 2;
  }
  plan.frame_ms = (frame_ms == 5 || frame_ms == 10 || frame_ms == 20) ? frame_ms : 5;
  std::uint32_t pairs = (std::max<std::uint32_t>(plan.channels, 2) + 1) / 2;
  plan.bitrate = pairs * (high_quality ? 512000u : 96000u);
  plan.frame_samples = std::size_t{48} * plan.frame_ms * plan.channels;
  plan.queue_cap = std::size_t{1920} * plan.channels;
  return plan;
}

void TestTone::apply(AudioShared& shared, std::span<std::int16_t> frame, std::uint32_t channels, std::uint32_t units) {
  shared.tone_request.with([&](ToneRequest& tone) {
    if (tone.remaining == 0) {
      tone.channel_plus_one = 0;
      phase_ = 0;
      return;
    }
    if (tone.channel_plus_one < 1 || tone.channel_plus_one > channels) return;  // left pending
    double total = std::max<std::uint32_t>(tone.length, 1);
    double fade = std::max<std::uint32_t>(std::max<std::uint32_t>(tone.length, 1) / 10, 1);
    double done = total - tone.remaining;
    double amplitude = 0.22 * std::min({done / fade, tone.remaining / fade, 1.0});
    std::fill(frame.begin(), frame.end(), std::int16_t{0});
    std::size_t slot = tone.channel_plus_one - 1;
    for (std::size_t i = slot; i < frame.size(); i += channels) {
      frame[i] = static_cast<std::int16_t>(std::clamp(32767.0 * amplitude * std::sin(phase_), -32768.0, 32767.0));
      phase_ += 2 * std::numbers::pi * 660.0 / 48000.0;
      if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
    }
    tone.remaining = tone.remaining > units ? tone.remaining - units : 0;
  });
}

namespace {

void log_event(const HostEventSender& events, std::string text) {
  send_host_event(events, HostEvent{HostEvent::Log{std::move(text)}});
}

class Encoder {
 public:
  ~Encoder() {
    if (single_ != nullptr) opus_encoder_destroy(single_);
    if (multi_ != nullptr) opus_multistream_encoder_destroy(multi_);
  }
  sa::AudioResult<void> open(const AudioPlan& plan) {
    int error = OPUS_OK;
    if (plan.channels <= 2) {
      single_ = opus_encoder_create(48000, static_cast<int>(plan.channels), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    } else {
      unsigned char mapping[8] = {0, 1, 2, 3, 4, 5, 6, 7};
      multi_ = opus_multistream_encoder_create(48000, static_cast<int>(plan.channels), plan.streams, plan.coupled,
                                               mapping, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    }
    if (error != OPUS_OK) return platform::audio_fail(Kind::Encoder, error);
    // In this order, the bitrate first; the first refusal ends the set-up.
    const int codes[] = {ctl(OPUS_SET_BITRATE(static_cast<opus_int32>(plan.bitrate))), ctl(OPUS_SET_VBR(0)),
                         ctl(OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_FULLBAND)), ctl(OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC)),
                         ctl(OPUS_SET_COMPLEXITY(10)), ctl(OPUS_SET_INBAND_FEC(0)), ctl(OPUS_SET_PACKET_LOSS_PERC(0))};
    for (int code : codes)
      if (code != OPUS_OK) return platform::audio_fail(Kind::Encoder, code);
    return {};
  }
  // The packet's length, or the codec's error.
  sa::AudioResult<std::size_t> encode(const std::vector<std::int16_t>& frame, int per_channel,
                                      std::vector<std::uint8_t>& out) {
    int n = single_ != nullptr
                ? opus_encode(single_, frame.data(), per_channel, out.data(), static_cast<opus_int32>(out.size()))
                : opus_multistream_encode(multi_, frame.data(), per_channel, out.data(), static_cast<opus_int32>(out.size()));
    if (n < 0) return platform::audio_fail(Kind::Encoder, n);
    return static_cast<std::size_t>(n);
  }

 private:
  template <class... A>
  int ctl(int request, A... args) {
    return single_ != nullptr ? opus_encoder_ctl(single_, request, args...)
                              : opus_multistream_encoder_ctl(multi_, request, args...);
  }
  OpusEncoder* single_ = nullptr;
  OpusMSEncoder* multi_ = nullptr;
};

bool names_virtual_output(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view mark : {"steam streaming speakers", "cable input", "vb-audio", "virtual cable", "virtual audio cable"})
    if (name.find(mark) != std::string::npos) return true;
  return false;
}

struct Period {
  std::int32_t peak = 0;
  double sum = 0;
  std::uint64_t samples = 0;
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

  Encoder encoder;
  if (auto opened = encoder.open(plan); !opened) return opened;
  AudioFec fec = make_audio_fec(plan.frame_ms);
  std::optional<AudioCipher> cipher;
  if (params.encryption) {
    auto created = AudioCipher::create(*params.encryption);
    if (!created) {
      log_event(events, fmt::format("sonido: no se pudo preparar el cifrado que pidió el aparato ({})", created.error().detail));
      return platform::audio_fail(Kind::System);
    }
    cipher = std::move(*created);
  }
  std::vector<std::int16_t> queue, frame(plan.frame_samples);
  std::vector<std::uint8_t> packet(4000);
  std::vector<float> raw;
  auto frame_duration = std::chrono::milliseconds(plan.frame_ms);
  auto last_frame = Clock::now();
  Period period;
  TestTone tone;
  std::uint32_t tone_units = std::max<std::uint32_t>(plan.frame_ms / 5, 1);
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
    log_event(events, fmt::format("sonido: OJO — «{}» tiene el volumen de Windows muy bajo ({:.0f} dB), y es lo que se "
                                  "captura. Se compensa ×{:.0f}, pero eso amplifica también el ruido: el sonido llegará "
                                  "flojo y sucio. Súbele el volumen en Windows (no en el programa de sonido), o enciende "
                                  "«silenciar el PC al jugar» para capturar el dispositivo virtual a nivel completo",
                                  name, -20 * std::log10(capture.gain), capture.gain));
  }
  log_event(events, fmt::format("sonido: se captura «{}» · {} canal(es) · trama {} ms{}{}", name, c, plan.frame_ms,
                                cipher ? " · cifrado (lo pidió el aparato)" : "", virtual_note));
  std::uint32_t mounted = 0;
  if (auto again = sa::enumerate_audio_endpoints(0))
    for (const auto& e : *again)
      if (device ? e.id == *device : e.is_default) mounted = e.channels;
  if (mounted != 0 && mounted < c)
    log_event(events, fmt::format("sonido: OJO — el aparato pidió {0} canales, pero «{1}» está montado con {2}. Windows "
                                  "rellena los que faltan copiando, así que llegarán {0} canales sin envolvente de verdad. "
                                  "Para que lo haya, esa salida tiene que estar configurada en 5.1 o 7.1 en el panel de "
                                  "sonido de Windows, o hay que elegir otra que lo esté",
                                  c, name, mounted));

  auto send_frame = [&](const std::optional<asio::ip::udp::endpoint>& to) -> sa::AudioResult<void> {
    auto encoded = encoder.encode(frame, static_cast<int>(48 * plan.frame_ms), packet);
    if (!encoded) return std::unexpected(encoded.error());
    auto built = build_audio_datagrams(fec, cipher ? &*cipher : nullptr, ByteView(packet.data(), *encoded));
    if (!built) {
      log_event(events, fmt::format("sonido: no se pudo cifrar un paquete ({})", built.error().detail));
      return platform::audio_fail(Kind::System);
    }
    auto& datagrams = *built;
    if (to && params.socket) {
      std::vector<ByteView> views(datagrams.begin(), datagrams.end());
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
    std::size_t at_start = queue.size();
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
    for (float s : raw)
      queue.push_back(static_cast<std::int16_t>(std::clamp(static_cast<double>(s) * gain * 32767.0, -32768.0, 32767.0)));

    double delivered = static_cast<double>(queue.size() - at_start) / c * 1000 / 48000;
    double queued = static_cast<double>(queue.size()) / c * 1000 / 48000;
    period.delivered_max_ms = std::max(period.delivered_max_ms, delivered);
    period.queued_max_ms = std::max(period.queued_max_ms, queued);
    if (queue.size() > plan.queue_cap) {
      std::size_t thrown = queue.size() - plan.queue_cap;
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(thrown));
      shared.samples_dropped.fetch_add(thrown);
    }
    auto to = shared.client_audio_addr.get();

    std::size_t offset = 0;
    while (queue.size() - offset >= plan.frame_samples) {
      std::copy_n(queue.begin() + static_cast<std::ptrdiff_t>(offset), plan.frame_samples, frame.begin());
      offset += plan.frame_samples;
      for (auto s : frame) {
        period.peak = std::max<std::int32_t>(period.peak, std::abs(std::int32_t{s}));
        period.sum += static_cast<double>(s) * s;
      }
      period.samples += plan.frame_samples;
      tone.apply(shared, frame, plan.channels, tone_units);
      if (auto sent = send_frame(to); !sent) return sent;
      last_frame = Clock::now();
    }
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(offset));

    bool silent_sent = false;
    for (int i = 0; i < 4; ++i) {
      if (Clock::now() < last_frame + 3 * frame_duration) break;
      std::fill(frame.begin(), frame.end(), std::int16_t{0});
      tone.apply(shared, frame, plan.channels, tone_units);
      if (auto sent = send_frame(to); !sent) return sent;
      shared.silent_frames.fetch_add(1);
      last_frame += frame_duration;
      ++period.silent_frames;
      silent_sent = true;
    }
    if (!silent_sent) ++period.rounds_with_sound;

    if (Clock::now() - period.start >= std::chrono::seconds(3)) {
      double mean = period.samples > 0 ? std::sqrt(period.sum / static_cast<double>(period.samples)) : 0;
      log_event(events, fmt::format("sonido: pico {:.1f} dBFS · medio {:.1f} dBFS · compensación del volumen del PC "
                                    "×{:.2f} · lo que entrega el sistema de una vez: máx {:.1f} ms · esperando en cola: "
                                    "máx {:.1f} ms · retraso propio del PC ≤ {:.1f} ms · {} vueltas con sonido, {} "
                                    "rellenos de silencio, {} muestras tiradas, {} bloques sin paridad",
                                    dbfs(period.peak), dbfs(mean), capture.gain, period.delivered_max_ms,
                                    period.queued_max_ms, period.delivered_max_ms + period.queued_max_ms,
                                    period.rounds_with_sound, period.silent_frames, shared.samples_dropped.load(),
                                    fec.blocks_without_parity));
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
