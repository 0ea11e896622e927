// The stream's sound routing and the guard that undoes it.
#include "stream-host/session/sound_routing.h"

#include <system_error>

#include <fmt/format.h>

#include "core/files/durable_file.h"
#include "core/text/ascii.h"
#include "stream-audio/audio_endpoints.h"
#include "stream-host/state/host_config.h"

namespace larkspool::stream_host {

namespace sa = stream_audio;

namespace {

std::vector<sa::AudioEndpoint> outputs_or_none() {
  auto listed = sa::enumerate_audio_endpoints(0);
  return listed ? std::move(*listed) : std::vector<sa::AudioEndpoint>{};
}

std::optional<sa::AudioEndpoint> find_virtual_sink() {
  auto outputs = outputs_or_none();
  for (auto name : virtual_sink_names) {
    auto wanted = core::ascii_lowercase(std::string(name));
    for (const auto& e : outputs)
      if (core::ascii_lowercase(e.name).find(wanted) != std::string::npos) return e;
  }
  return std::nullopt;
}

struct OpusLayout {
  int streams, coupled;
  std::string_view mapping;
};

OpusLayout opus_layout(std::uint32_t channels) {
  switch (channels) {
    case 1: return {1, 0, "0"};
    case 6: return {4, 2, "012345"};
    case 8: return {5, 3, "01234567"};
    default: return {1, 1, "01"};
  }
}

// "48", "44,1": kilohertz as the log writes them.
std::string kilohertz(std::uint32_t rate) {
  std::string text = fmt::format("{}", rate / 1000);
  if (std::uint32_t rest = rate % 1000; rest != 0) {
    std::string decimals = fmt::format("{:03}", rest);
    while (decimals.back() == '0') decimals.pop_back();
    text += "," + decimals;
  }
  return text;
}

void mount_surround(const sa::AudioEndpoint& sink, std::uint32_t host_channels, const HostEventSender& events) {
  // The layer tries 16-bit samples, then 24-bit.
  auto mounted = platform::mount_output_surround(sink.id, host_channels);
  if (!mounted) {
    log_event(events,
              fmt::format("audio: OJO — no se pudo montar «{}» en {} canales ({}); se sigue con el formato que tenga",
                          sink.name, host_channels, mounted.error().display_text()));
    return;
  }
  std::uint32_t listed = 0;
  for (const auto& e : outputs_or_none())
    if (e.id == sink.id) listed = e.channels;
  if (listed == host_channels) {
    log_event(events, fmt::format("audio: «{}» montado en {} canales ({} kHz) para esta sesión", sink.name,
                                  host_channels, kilohertz(mounted->rate)));
  } else {
    log_event(events, fmt::format("audio: OJO — se pidió montar «{}» en {} canales y PulseAudio dice que tiene {}; el "
                                  "envolvente puede llegar rellenado",
                                  sink.name, host_channels, listed));
  }
}

}  // namespace

void PcOutputGuard::release() {
  if (done_) return;
  done_ = true;
  if (!previous_.empty()) (void)sa::set_default_audio_endpoint(previous_);
  if (witness_) {
    std::error_code ignored;
    std::filesystem::remove(*witness_, ignored);
  }
}

SoundRouting route_stream_sound(std::uint32_t requested_channels, std::uint32_t host_channels, bool keep_sound_on_pc,
                                const std::optional<std::string>& audio_device, const std::filesystem::path& witness,
                                const HostEventSender& events) {
  SoundRouting routing;
  std::uint32_t output_channels = 0;
  for (const auto& e : outputs_or_none())
    if (audio_device ? e.id == *audio_device : e.is_default) {
      output_channels = e.channels;
      break;
    }
  bool needs_virtual = host_channels >= 3 && output_channels < host_channels;

  if (keep_sound_on_pc && !needs_virtual) {
    routing.label = "playing";
    routing.capture_device = audio_device;
  } else {
    if (needs_virtual)
      log_event(events,
                fmt::format("audio: el aparato pide {} canales y la salida del PC solo tiene {} montados; se pasa "
                            "el sonido por un dispositivo virtual montado en {} canales para que el envolvente "
                            "sea de verdad — el PC queda en silencio mientras dura la sesión",
                            host_channels, output_channels, host_channels));
    auto sink = find_virtual_sink();
    if (!sink) {
      if (needs_virtual) {
        log_event(events,
                  fmt::format("audio: el aparato pide {} canales, la salida del PC solo tiene {} y no hay ningún "
                              "dispositivo de sonido virtual (p. ej. «Steam Streaming Speakers») donde montar un "
                              "envolvente de verdad; llegarán {} canales rellenados a partir de {}",
                              host_channels, output_channels, host_channels, output_channels));
      } else {
        log_event(events,
                  "audio: el móvil pidió silenciar el PC, pero no hay ningún dispositivo de sonido virtual "
                  "instalado donde mandarlo; el sonido sigue saliendo por los altavoces");
      }
      routing.label = "no_device";
      routing.capture_device = audio_device;
    } else {
      if (host_channels >= 3) mount_surround(*sink, host_channels, events);
      auto outputs = outputs_or_none();
      std::optional<sa::AudioEndpoint> current;
      for (const auto& e : outputs)
        if (e.is_default) current = e;
      if (current && current->id == sink->id) {
        auto recorded = sa::read_audio_witness(witness);
        if (recorded && recorded->first == sink->id) {
          routing.guard = std::make_unique<PcOutputGuard>(recorded->second, witness);
          log_event(events,
                    fmt::format("audio: el sink virtual «{}» venía puesto de una sesión anterior; esta se encarga "
                                "de devolver tu salida al terminar",
                                sink->name));
        }
      } else if (current) {
        std::error_code ignored;
        std::filesystem::create_directories(witness.parent_path(), ignored);
        // Without the witness a crash would leave the PC's output on the virtual sink for good.
        auto recorded = core::write_file_synced(witness, sa::audio_witness_text(sink->id, current->id), 0644);
        auto moved = recorded ? sa::set_default_audio_endpoint(sink->id) : sa::AudioResult<void>{};
        if (!recorded) {
          // A half-written witness would send a later start somewhere wrong; what was there before is not ours.
          if (recorded.error().step != core::FileStep::Create) std::filesystem::remove(witness, ignored);
          log_event(events, fmt::format("audio: no se pudo guardar a dónde volver ({}); la salida del PC no se cambia",
                                        core::describe_file_failure(recorded.error()).detail));
        } else if (moved) {
          routing.guard = std::make_unique<PcOutputGuard>(current->id, witness);
          log_event(events,
                    fmt::format("audio: el PC queda en silencio — su salida pasa a «{}» y de ahí va al móvil (se "
                                "restaura al terminar). Lo que ya estuviera sonando puede seguir en la salida "
                                "anterior hasta que se reinicie",
                                sink->name));
          if (audio_device)
            log_event(events,
                      "audio: se captura del dispositivo al que se mandó el sonido, no del que elegiste en «De "
                      "dónde sale el sonido»: es donde suena ahora");
        } else {
          std::filesystem::remove(witness, ignored);
          send_host_event(events, HostEvent{HostEvent::Notice{moved.error().key(),
                                                              "virtual sink: " + moved.error().display_text()}});
        }
      }
      routing.capture_device = sink->id;
      routing.label = "muted";
    }
  }
  send_host_event(events, HostEvent{HostEvent::HostAudio{routing.label}});
  auto layout = opus_layout(requested_channels);
  log_event(events,
            fmt::format("audio: {} canales pedidos · se captura de «{}» · Opus {} flujos {} acoplados · mapeo {}",
                        requested_channels,
                        routing.capture_device ? *routing.capture_device : "la salida por defecto de PulseAudio",
                        layout.streams, layout.coupled, layout.mapping));
  return routing;
}

SoundRouter pc_sound_router() {
  return [](std::uint32_t requested, std::uint32_t host_channels, bool keep, std::optional<std::string> device,
            HostEventSender& events) {
    return route_stream_sound(requested, host_channels, keep, device, host_state_dir() / "audio-default.txt", events);
  };
}

}  // namespace larkspool::stream_host
