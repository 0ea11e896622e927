// The audio thread's body: it waits on the capture, runs the framer, the packer and the sender in
// turn, and fills silence while the output brings nothing.
#include "stream-host/session/audio_capture.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/process/thread.h"
#include "stream-audio/framing/sample_framer.h"
#include "stream-audio/loopback_capture.h"
#include "stream-host/media/datagram_sender.h"
#include "stream-host/session/audio/audio_packer.h"

namespace larkspool::stream_host {

namespace sa = stream_audio;
using Clock = std::chrono::steady_clock;
using Kind = sa::AudioError::Kind;

namespace {

bool names_virtual_output(std::string name) {
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view mark :
       {"steam streaming speakers", "cable input", "vb-audio", "virtual cable", "virtual audio cable"})
    if (name.find(mark) != std::string::npos) return true;
  return false;
}

double dbfs(double level) { return level > 0 ? 20 * std::log10(level / 32768.0) : -120.0; }

// The captured output as the log names it: its description when the service lists it.
std::string output_name(const platform::SoundServer& server, const std::optional<std::string>& device) {
  auto outputs = sa::enumerate_audio_endpoints(server, 0);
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
  return name;
}

// The opening lines: what is captured and how. A virtual output is raised to full volume first
// (its old volume goes to `restore_volume`); a low one is warned about, as is a mount with fewer
// channels than the client asked.
void announce_capture(const stream_contract::HostEventSender& events, const std::optional<std::string>& device,
                      const sa::AudioPlan& plan, bool sealed, sa::LoopbackCapture& capture,
                      std::optional<float>& restore_volume) {
  const std::string name = output_name(capture.server, device);
  const std::size_t c = plan.channels;
  std::string virtual_note;
  if (names_virtual_output(name) && capture.endpoint_volume) {
    auto volume = platform::read_output_volume(capture.server, *capture.endpoint_volume);
    if (volume && platform::set_output_volume(capture.server, *capture.endpoint_volume, 1.0)) {
      (void)platform::set_output_mute(capture.server, *capture.endpoint_volume, false);
      capture.gain = 1.0f;
      capture.full_volume = true;
      restore_volume = static_cast<float>(volume->scalar);
      virtual_note = fmt::format(" · es un sink virtual: se captura a volumen completo (estaba al {:.0f} %)",
                                 volume->scalar * 100);
    }
  } else if (capture.gain > 4.0f) {
    stream_contract::log_event(
        events, fmt::format("sonido: OJO — «{}» tiene el volumen de PulseAudio muy bajo ({:.0f} dB), y es lo que se "
                            "captura. Se compensa ×{:.0f}, pero eso amplifica también el ruido: el sonido llegará "
                            "flojo y sucio. Súbele el volumen en los ajustes de sonido (PulseAudio), no en el "
                            "programa de sonido, o enciende "
                            "«silenciar el PC al jugar» para capturar el dispositivo virtual a nivel completo",
                            name, -20 * std::log10(capture.gain), capture.gain));
  }
  stream_contract::log_event(
      events, fmt::format("sonido: se captura «{}» · {} canal(es) · trama {} ms{}{}", name, c, plan.frame_ms,
                          sealed ? " · cifrado (lo pidió el aparato)" : "", virtual_note));
  std::uint32_t mounted = 0;
  if (auto again = sa::enumerate_audio_endpoints(capture.server, 0))
    for (const auto& e : *again)
      if (device ? e.id == *device : e.is_default) mounted = e.channels;
  if (mounted != 0 && mounted < c)
    stream_contract::log_event(
        events, fmt::format("sonido: OJO — el aparato pidió {0} canales, pero «{1}» está montado con {2}. PulseAudio "
                            "rellena los que faltan copiando, así que llegarán {0} canales sin envolvente de verdad. "
                            "Para que lo haya, esa salida tiene que estar configurada en 5.1 o 7.1 en el panel de "
                            "sonido (el perfil de la tarjeta en PulseAudio), o hay que elegir otra que lo esté",
                            c, name, mounted));
}

// The packer, sealing when the client asked; a cipher that cannot be made is a System error.
sa::AudioResult<AudioPacker> open_packer(const AudioParams& params, const sa::AudioPlan& plan) {
  std::optional<AudioCipher> cipher;
  if (params.encryption) {
    auto created = AudioCipher::create(*params.encryption);
    if (!created) {
      stream_contract::log_event(
          params.events,
          fmt::format("sonido: no se pudo preparar el cifrado que pidió el aparato ({})", created.error().detail));
      return platform::audio_fail(Kind::System);
    }
    cipher = std::move(*created);
  }
  return AudioPacker::open(plan, std::move(cipher));
}

// What the statistics line reports, every three seconds.
struct Period {
  sa::AudioLevels levels;
  double delivered_max_ms = 0, queued_max_ms = 0;
  std::uint64_t rounds_with_sound = 0, silent_frames = 0;
  Clock::time_point start = Clock::now();
};

// The stages in order, one round at a time: wait for the capture, frame what it brought, pack and
// send each frame, fill silence when nothing came for three frames, report.
class CaptureRounds {
 public:
  CaptureRounds(AudioParams& params, const sa::AudioPlan& plan, std::optional<std::string> device,
                sa::LoopbackCapture& capture, AudioPacker packer)
      : params_(params),
        shared_(*params.audio),
        plan_(plan),
        device_(std::move(device)),
        capture_(capture),
        framer_(plan),
        packer_(std::move(packer)),
        destination_(shared_.client_audio_addr),
        frame_(plan.frame_ms) {}

  // An error ends the stream.
  sa::AudioResult<void> round();

 private:
  sa::AudioResult<bool> capture_block();
  sa::AudioResult<void> send_frame(const std::optional<asio::ip::udp::endpoint>& to);
  sa::AudioResult<void> fill_silence(const std::optional<asio::ip::udp::endpoint>& to);
  void report();
  double as_ms(std::size_t samples) const { return static_cast<double>(samples) / plan_.channels * 1000 / 48000; }

  AudioParams& params_;
  stream_contract::AudioShared& shared_;
  const sa::AudioPlan& plan_;
  std::optional<std::string> device_;
  sa::LoopbackCapture& capture_;
  sa::SampleFramer framer_;
  AudioPacker packer_;
  // The client's address, taken again only after it moved.
  stream_contract::WatchedSlot<std::optional<asio::ip::udp::endpoint>>::Reader destination_;
  std::chrono::milliseconds frame_;
  Clock::time_point last_frame_ = Clock::now();
  Period period_;
  std::vector<float> raw_;
  std::vector<ByteView> views_;
};

// Waits for the capture to bring samples, or for the silence fill to fall due, then takes what
// came into the framer. A wait lasts a frame at most, so a stop is seen within a frame; while
// the fill catches up the rounds stay half a frame apart. False when the output went away (it is
// opened again when it can be): nothing came this round.
sa::AudioResult<bool> CaptureRounds::capture_block() {
  const auto now = Clock::now();
  const auto deadline = std::min(now + frame_, std::max(last_frame_ + 3 * frame_, now + frame_ / 2));
  auto waited = capture_.stream->wait_readable(deadline);
  raw_.clear();
  auto drained = waited ? capture_.stream->read_available(raw_)
                        : sa::AudioResult<std::size_t>(std::unexpected(waited.error()));
  if (!drained) {
    if (drained.error().kind != Kind::DeviceLost) return std::unexpected(drained.error());
    // The output went away or changed: open it again after a pause, keeping the stream's
    // numbering. There is no stream to wait on, so the pause looks at the stop every frame.
    for (const auto until = Clock::now() + std::chrono::milliseconds(200); Clock::now() < until;) {
      if (shared_.stop.load() != 0) return false;
      std::this_thread::sleep_for(frame_);
    }
    auto reopened = sa::open_loopback_capture(capture_.server, device_, plan_.channels);
    if (reopened) capture_ = std::move(*reopened);
    return false;
  }
  if (Clock::now() - capture_.last_volume_check >= std::chrono::milliseconds(250))
    sa::update_volume_compensation(capture_);
  const std::size_t at_start = framer_.queued();
  framer_.append(raw_, capture_.gain);
  period_.delivered_max_ms = std::max(period_.delivered_max_ms, as_ms(framer_.queued() - at_start));
  period_.queued_max_ms = std::max(period_.queued_max_ms, as_ms(framer_.queued()));
  if (std::size_t thrown = framer_.trim(); thrown > 0) shared_.samples_dropped.fetch_add(thrown);
  return true;
}

sa::AudioResult<void> CaptureRounds::send_frame(const std::optional<asio::ip::udp::endpoint>& to) {
  auto packed = packer_.pack(framer_.frame(), shared_);
  if (!packed) {
    if (!packed.error().sealing.empty())
      stream_contract::log_event(params_.events,
                                 fmt::format("sonido: no se pudo cifrar un paquete ({})", packed.error().sealing));
    return std::unexpected(packed.error().error);
  }
  if (to && params_.socket) {
    views_.assign(packed->begin(), packed->end());
    UdpDatagramSocket socket(*params_.socket);
    auto tally = send_datagrams_paced(socket, *to, views_);
    shared_.frames_sent.fetch_add(1);
    shared_.bytes_sent_total.fetch_add(tally.bytes_sent);
    shared_.datagrams_dropped.fetch_add(tally.dropped);
  }
  return {};
}

// Up to four silent frames a round, each one frame after the last frame sent, once three frames
// went by without one.
sa::AudioResult<void> CaptureRounds::fill_silence(const std::optional<asio::ip::udp::endpoint>& to) {
  bool silent_sent = false;
  for (int i = 0; i < 4; ++i) {
    if (Clock::now() < last_frame_ + 3 * frame_) break;
    framer_.clear_frame();
    if (auto sent = send_frame(to); !sent) return sent;
    shared_.silent_frames.fetch_add(1);
    last_frame_ += frame_;
    ++period_.silent_frames;
    silent_sent = true;
  }
  if (!silent_sent) ++period_.rounds_with_sound;
  return {};
}

void CaptureRounds::report() {
  if (Clock::now() - period_.start < std::chrono::seconds(3)) return;
  const sa::AudioLevels& levels = period_.levels;
  double mean = levels.samples > 0 ? std::sqrt(levels.sum / static_cast<double>(levels.samples)) : 0;
  stream_contract::log_event(
      params_.events,
      fmt::format("sonido: pico {:.1f} dBFS · medio {:.1f} dBFS · compensación del volumen del PC ×{:.2f} · lo que "
                  "entrega el sistema de una vez: máx {:.1f} ms · esperando en cola: máx {:.1f} ms · retraso "
                  "propio del PC ≤ {:.1f} ms · {} vueltas con sonido, {} rellenos de silencio, {} muestras "
                  "tiradas, {} bloques sin paridad",
                  dbfs(levels.peak), dbfs(mean), capture_.gain, period_.delivered_max_ms, period_.queued_max_ms,
                  period_.delivered_max_ms + period_.queued_max_ms, period_.rounds_with_sound, period_.silent_frames,
                  shared_.samples_dropped.load(), packer_.blocks_without_parity()));
  period_ = Period{};
}

sa::AudioResult<void> CaptureRounds::round() {
  auto captured = capture_block();
  if (!captured) return std::unexpected(captured.error());
  if (!*captured) return {};
  const auto& to = destination_.current();
  while (framer_.take_frame(period_.levels)) {
    if (auto sent = send_frame(to); !sent) return sent;
    last_frame_ = Clock::now();
  }
  if (auto filled = fill_silence(to); !filled) return filled;
  report();
  return {};
}

// The body proper; an error ends it with that error, a stop with success.
sa::AudioResult<void> capture_loop(AudioParams& params, const sa::AudioPlan& plan, std::optional<float>& restore_volume,
                                   sa::LoopbackCapture& capture) {
  std::optional<std::string> device = params.capture_device;
  if (device && device->empty()) device.reset();
  auto packer = open_packer(params, plan);
  if (!packer) return std::unexpected(packer.error());
  announce_capture(params.events, device, plan, packer->sealed(), capture, restore_volume);
  CaptureRounds rounds(params, plan, std::move(device), capture, std::move(*packer));
  while (params.audio->stop.load() == 0)
    if (auto round = rounds.round(); !round) return std::unexpected(round.error());
  return {};
}

}  // namespace

void run_audio_capture(AudioParams params, const platform::SoundServer& server) {
  (void)platform::raise_current_thread_priority();
  auto& shared = *params.audio;
  auto plan = sa::plan_audio(params.request.audio_channels, params.request.audio_packet_ms,
                             params.request.audio_high_quality);
  std::optional<float> restore_volume;
  std::optional<sa::LoopbackCapture> capture;
  sa::AudioResult<void> outcome;
  std::optional<std::string> panic;
  try {
    std::optional<std::string> device = params.capture_device;
    if (device && device->empty()) device.reset();
    auto opened = sa::open_loopback_capture(server, device, plan.channels);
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
    stream_contract::notice_event(params.events, "audio.error.system", "panic: " + *panic);
  } else if (!outcome) {
    shared.failed.store(1);
    // The error's display text is in words, the key's first: the log says it alone.
    stream_contract::send_host_event(params.events, stream_contract::HostEvent{stream_contract::HostEvent::Notice{
                                                        outcome.error().key(), outcome.error().display_text()}});
  }
}

std::function<void(AudioParams)> audio_capture_on(platform::SoundServer server) {
  return [server = std::move(server)](AudioParams params) { run_audio_capture(std::move(params), server); };
}

}  // namespace larkspool::stream_host
