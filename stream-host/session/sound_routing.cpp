// The stream's sound routing and the guard that undoes it.
#include "stream-host/session/sound_routing.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/files/durable_file.h"
#include "core/text/ascii.h"
#include "stream-audio/audio_endpoints.h"
#include "stream-audio/default_output_restore.h"
#include "stream-host/state/host_config.h"

namespace larkspool::stream_host {

namespace sa = stream_audio;

namespace {

// A failed enumeration becomes an empty list, so callers treat "could not ask" like "no outputs":
// no default is found, no sink matches and channel counts stay at 0.
std::vector<sa::AudioEndpoint> outputs_or_none(const platform::SoundServer& server) {
  auto listed = sa::enumerate_audio_endpoints(server, 0);
  return listed ? std::move(*listed) : std::vector<sa::AudioEndpoint>{};
}

// Lists the outputs again on each call, so the answer reflects switches made since an earlier
// listing. None when the listing fails or nothing is marked as default.
std::optional<sa::AudioEndpoint> default_output(const platform::SoundServer& server) {
  for (auto& e : outputs_or_none(server))
    if (e.is_default) return e;
  return std::nullopt;
}

// The sink the settings chose when it is one with nothing behind it (a user's null sink, of any
// name) and not the PC's output now; else the first by product name.
std::optional<sa::AudioEndpoint> find_virtual_sink(const platform::SoundServer& server,
                                                   const std::optional<std::string>& chosen) {
  // One listing serves both passes. The chosen id must match exactly and must not be the host's
  // own stream sink. The name pass is looser: it takes a case-insensitive substring and does not
  // look at is_default, so the caller has to cope with getting the current default back.
  auto outputs = outputs_or_none(server);
  if (chosen)
    for (const auto& e : outputs)
      if (e.id == *chosen && e.is_virtual && !e.is_default && !platform::is_stream_sink(e.id)) return e;
  // Names are the outer loop, so an earlier product name wins over a later one whatever order the
  // server lists its outputs in.
  for (auto name : virtual_sink_names) {
    auto wanted = core::ascii_lowercase(std::string(name));
    for (const auto& e : outputs)
      if (!platform::is_stream_sink(e.id) && core::ascii_lowercase(e.name).find(wanted) != std::string::npos) return e;
  }
  return std::nullopt;
}

// The figures of an Opus multistream layout. A coupled stream carries two channels and the others
// one, so streams + coupled is the channel count (5 + 3 = 8), and the mapping has one digit per
// channel.
struct OpusLayout {
  int streams, coupled;
  std::string_view mapping;
};

// Any count other than 1, 6 or 8 gets the stereo layout. Here the result only feeds the log line
// that closes the routing.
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
  // Padding to three digits keeps the leading zeros of the fraction: 22050 leaves 50, written
  // "050" and trimmed to "05", giving "22,05". The trimming loop ends because a non-zero rest has
  // a non-zero digit; a rest of 0 must skip it.
  if (std::uint32_t rest = rate % 1000; rest != 0) {
    std::string decimals = fmt::format("{:03}", rest);
    while (decimals.back() == '0') decimals.pop_back();
    text += "," + decimals;
  }
  return text;
}

// Remounts the sink with the host's channel count and then checks the result. Nothing is returned
// because no outcome stops the stream: a refusal or a mismatch is only logged, and the sink is
// used in whatever format it has.
void mount_surround(const platform::SoundServer& server, const sa::AudioEndpoint& sink, std::uint32_t host_channels,
                    const stream_contract::HostEventSender& events) {
  // The layer tries 16-bit samples, then 24-bit.
  auto mounted = platform::mount_output_surround(server, sink.id, host_channels);
  if (!mounted) {
    stream_contract::log_event(
        events, fmt::format("audio: OJO — no se pudo montar «{}» en {} canales ({}); se sigue con el formato que tenga",
                            sink.name, host_channels, mounted.error().display_text()));
    return;
  }
  // The sink is listed again because a successful mount call does not prove the layout. The count
  // stays 0 if the sink is gone or the listing fails, which ends in the warning below.
  std::uint32_t listed = 0;
  for (const auto& e : outputs_or_none(server))
    if (e.id == sink.id) listed = e.channels;
  if (listed == host_channels) {
    stream_contract::log_event(events, fmt::format("audio: «{}» montado en {} canales ({} kHz) para esta sesión",
                                                   sink.name, host_channels, kilohertz(mounted->rate)));
  } else {
    stream_contract::log_event(
        events, fmt::format("audio: OJO — se pidió montar «{}» en {} canales y PulseAudio dice que tiene {}; el "
                            "envolvente puede llegar rellenado",
                            sink.name, host_channels, listed));
  }
}

}  // namespace

// Undoes the move in a fixed order: default output first, then the host's own sink, then the
// witness. The default goes back only if it is still the sink this guard put there; an output
// picked during the session is left alone and logged.
void PcOutputGuard::release() {
  if (done_) return;
  // Set before the work, so a second call does nothing, even when the first one returned early
  // because the sink could not be removed.
  done_ = true;
  if (!previous_.empty()) {
    auto outputs = outputs_or_none(server_);
    auto now = std::find_if(outputs.begin(), outputs.end(), [](const auto& e) { return e.is_default; });
    if (now != outputs.end() && now->id == sink_) {
      (void)switch_default_(server_, previous_);
    } else if (now != outputs.end() && events_) {
      // The log falls back to the id when the previous output is no longer listed, for example a
      // device unplugged during the session.
      std::string before = previous_;
      for (const auto& e : outputs)
        if (e.id == previous_) before = e.name;
      stream_contract::log_event(
          *events_, fmt::format("audio: la salida por defecto pasó a «{}» durante la sesión; se queda esa y no "
                                "se vuelve a «{}»",
                                now->name, before));
    }
  }
  // The host's own sink goes after the default is back: what plays on it moves to the default.
  if (own_sink_ && !platform::remove_stream_sink(server_)) return;  // the witness stays for the next road
  // Removed last: if the process dies earlier in the release, the record of where to return is
  // still on disk for the next start.
  if (witness_) {
    std::error_code ignored;
    std::filesystem::remove(*witness_, ignored);
  }
}

namespace {

// Makes the sink the default output, its witness already written; the guard when it moved.
std::unique_ptr<PcOutputGuard> move_default_output(const platform::SoundServer& server, const sa::AudioEndpoint& sink,
                                                   const sa::AudioEndpoint& current, bool own,
                                                   const std::optional<std::string>& audio_device,
                                                   const std::filesystem::path& witness,
                                                   const stream_contract::HostEventSender& events,
                                                   const DefaultOutputSwitch& switch_default) {
  // Callers must have written the witness before this point. If the switch fails, this function
  // takes back what was prepared (the host's own sink if there is one, and the witness), sends a
  // notice and returns null, so the caller has nothing left to undo.
  std::error_code ignored;
  auto moved = switch_default(server, sink.id);
  if (!moved) {
    if (own) (void)platform::remove_stream_sink(server);
    std::filesystem::remove(witness, ignored);
    // The sound's display text says the key's words already.
    stream_contract::send_host_event(events,
                                     stream_contract::HostEvent{stream_contract::HostEvent::Notice{
                                         moved.error().key(), "virtual sink: " + moved.error().display_text()}});
    return nullptr;
  }
  // The guard is created only after the switch succeeded, and gets current.id as the output to go
  // back to. `own` tells its release whether the sink is the host's to remove or the user's to
  // leave in place.
  auto guard = std::make_unique<PcOutputGuard>(server, current.id, sink.id, witness, own, events, switch_default);
  stream_contract::log_event(
      events, fmt::format("audio: el PC queda en silencio — su salida pasa a «{}» y de ahí va al cliente (se "
                          "restaura al terminar). Lo que ya estuviera sonando puede seguir en la salida "
                          "anterior hasta que se reinicie",
                          sink.name));
  if (audio_device && *audio_device != sink.id)
    stream_contract::log_event(
        events,
        "audio: se captura del dispositivo al que se mandó el sonido, no del que elegiste en «De "
        "dónde sale el sonido»: es donde suena ahora");
  return guard;
}

bool write_witness(const std::filesystem::path& witness, const std::string& sink, const std::string& previous,
                   const stream_contract::HostEventSender& events) {
  // Without the witness a crash would leave the PC's output on the virtual sink for good. A
  // half-written one is removed by the writer: it would send a later start somewhere wrong.
  auto recorded = sa::write_audio_witness(witness, sink, previous);
  if (recorded) return true;
  stream_contract::log_event(events,
                             fmt::format("audio: no se pudo guardar a dónde volver ({}); la salida del PC no se cambia",
                                         core::describe_file_failure(recorded.error()).detail));
  return false;
}

}  // namespace

// Chooses between capturing the PC's output where it is, taking over a sink left by an earlier
// stream, moving the default to a user's virtual sink, and creating one. Each path fills pc_sound
// and capture_device and then reaches the common event and log at the end. The returned guard is
// what puts the output back, so the caller must keep it for as long as the stream needs the sink.
SoundRouting route_stream_sound(const platform::SoundServer& server, const SoundRequest& request,
                                const std::filesystem::path& witness, const stream_contract::HostEventSender& events,
                                const std::function<void()>& own_sink_made, const DefaultOutputSwitch& switch_default) {
  // Bound by position: a field added to or moved within SoundRequest has to be matched here.
  const auto& [requested_channels, host_channels, keep_sound_on_pc, may_move, audio_device] = request;
  SoundRouting routing;
  // A snapshot taken before anything is changed. `current` points into this vector, so the vector
  // must stay untouched while `current` is in use; code that runs after a mount or a restore asks
  // default_output again.
  auto outputs = outputs_or_none(server);
  auto current = std::find_if(outputs.begin(), outputs.end(), [](const auto& e) { return e.is_default; });
  // A default output an earlier stream moved to a sink (its witness names it) is not the PC's own:
  // the one before it is.
  auto recorded = sa::read_audio_witness(witness);
  // Being true also guarantees that `current` and `recorded` can be dereferenced, which the branch
  // for an earlier stream's sink relies on.
  bool moved_before = current != outputs.end() && recorded && recorded->first == current->id;
  std::string pc_output = audio_device               ? *audio_device
                          : moved_before             ? recorded->second
                          : current != outputs.end() ? current->id
                                                     : std::string();
  // Stays 0 when the output is not listed, so any surround request then counts as needing a
  // virtual sink.
  std::uint32_t output_channels = 0;
  for (const auto& e : outputs)
    if (e.id == pc_output) {
      output_channels = e.channels;
      break;
    }
  // Measured against the PC's own output, not a sink it was moved to. 6 channels wanted on a
  // 2-channel output is true, 8 on 8 is false, and 2 on 1 is false because stereo never justifies
  // moving the output.
  bool needs_virtual = host_channels >= 3 && output_channels < host_channels;

  // The host's setting outranks the client's wish: no sink, witness or guard on this path. It logs
  // only when the client gets less than it asked for, and the missing channels take precedence
  // over the unmuted speakers.
  if (!may_move) {
    routing.pc_sound = stream_contract::PcSound::Playing;
    routing.capture_device = audio_device;
    if (!keep_sound_on_pc || needs_virtual)
      stream_contract::log_event(
          events, needs_virtual
                      ? fmt::format("audio: el aparato pide {} canales y la salida del PC solo tiene {}, pero "
                                    "«Silenciar el PC» está desactivado: la salida del PC no se cambia y "
                                    "llegarán {} canales rellenados a partir de {}",
                                    host_channels, output_channels, host_channels, output_channels)
                      : std::string("audio: «Silenciar el PC» está desactivado: la salida del PC no se cambia "
                                    "y el sonido sigue saliendo también por sus altavoces"));
  } else if (keep_sound_on_pc && !needs_virtual) {
    // The client wants the PC audible and the output has enough channels, so it is captured in
    // place. When channels are lacking, this branch is skipped and surround wins over keeping the
    // speakers on.
    routing.pc_sound = stream_contract::PcSound::Playing;
    routing.capture_device = audio_device;
  } else if (moved_before) {
    // Still where an earlier stream of this session (or a launch it replaced) put it: it stays
    // there, so the PC's speakers never play in between; remounted only for a layout it lacks.
    if (needs_virtual && current->channels != host_channels) mount_surround(server, *current, host_channels, events);
    // The output to return to comes from the witness, because the current default is the sink
    // itself. The witness already names this pair and is not written again. The guard removes the
    // sink only if it is the host's own.
    routing.guard = std::make_unique<PcOutputGuard>(server, recorded->second, current->id, witness,
                                                    platform::is_stream_sink(current->id), events, switch_default);
    stream_contract::log_event(
        events, fmt::format("audio: el sink virtual «{}» venía puesto de una sesión anterior; esta se encarga "
                            "de devolver tu salida al terminar",
                            current->name));
    // The sound is playing on this sink, so it is captured even if the settings name another
    // device.
    routing.capture_device = current->id;
    routing.pc_sound = stream_contract::PcSound::Muted;
  } else {
    if (needs_virtual)
      stream_contract::log_event(
          events, fmt::format("audio: el aparato pide {} canales y la salida del PC solo tiene {} montados; se pasa "
                              "el sonido por un dispositivo virtual montado en {} canales para que el envolvente "
                              "sea de verdad — el PC queda en silencio mientras dura la sesión",
                              host_channels, output_channels, host_channels));
    auto sink = find_virtual_sink(server, audio_device);
    if (sink) {
      // Mounted before it becomes the default, so the switch lands on a sink already in the
      // session's layout. Stereo and mono leave the user's sink as it is.
      if (host_channels >= 3) mount_surround(server, *sink, host_channels, events);
      // Read again rather than taken from `current`. The checks below run in order, so a witness
      // is written only when a switch is about to be tried, and a witness that cannot be saved
      // prevents the switch.
      auto now = default_output(server);
      // Already the default without a witness naming it: not ours to put back.
      if (now && now->id != sink->id && write_witness(witness, sink->id, now->id, events))
        routing.guard = move_default_output(server, *sink, *now, false, audio_device, witness, events, switch_default);
      routing.capture_device = sink->id;
      routing.pc_sound = stream_contract::PcSound::Muted;
    } else {
      // No sink of the user's: the host makes its own on PulseAudio, recorded first so every road
      // back (the session's end, the guardian, the next start) takes it away again.
      for (const auto& line : sa::restore_default_output_at_start(server, witness))
        stream_contract::log_event(events, line);
      // Read after the restore above, which may have changed the default; the earlier snapshot
      // could name the wrong output to return to.
      auto now = default_output(server);
      // Holds the reason of whichever step failed. Once set, no output was moved and the block
      // below falls back to capturing without a sink.
      std::optional<std::string> refused;
      if (!now) {
        refused = "PulseAudio no tiene salida por defecto a la que volver";
      } else if (write_witness(witness, std::string(platform::stream_sink_name), now->id, events)) {
        // Called before the sink is made, despite its name, and only once the witness is on disk.
        // It may be empty.
        if (own_sink_made) own_sink_made();
        // Created directly with the host's channel count, so this path needs no mount_surround.
        auto made = platform::make_stream_sink(server, host_channels);
        if (!made) {
          std::error_code ignored;
          std::filesystem::remove(witness, ignored);
          refused = made.error().display_text();
        } else {
          // Built by hand from the id just returned and the values asked for, instead of listing
          // the outputs again.
          sa::AudioEndpoint own{*made, std::string(platform::stream_sink_description), host_channels, false, true};
          stream_contract::log_event(
              events, fmt::format("audio: no hay ningún sink virtual en PulseAudio, así que el host ha creado "
                                  "el suyo, «{}» ({} canales), solo para esta sesión; al terminar se quita y "
                                  "vuelve tu salida",
                                  own.name, host_channels));
          // Passing true for `own` makes a failed switch remove the new sink and the witness, so
          // only the reason is left to record here.
          routing.guard = move_default_output(server, own, *now, true, audio_device, witness, events, switch_default);
          if (routing.guard) {
            routing.capture_device = own.id;
            routing.pc_sound = stream_contract::PcSound::Muted;
          } else {
            refused = "PulseAudio no dejó ponerla por defecto";
          }
        }
      } else {
        refused = "no se pudo guardar a dónde volver";
      }
      if (refused) {
        if (needs_virtual) {
          stream_contract::log_event(
              events, fmt::format("audio: el aparato pide {} canales, la salida del PC solo tiene {} y no se "
                                  "pudo crear un sink virtual en PulseAudio donde montar un envolvente de verdad "
                                  "({}); llegarán {} canales rellenados a partir de {}",
                                  host_channels, output_channels, *refused, host_channels, output_channels));
        } else {
          stream_contract::log_event(
              events, fmt::format("audio: el cliente pidió silenciar el PC, pero no hay ningún sink virtual en "
                                  "PulseAudio donde mandarlo y no se pudo crear uno ({}); el sonido sigue "
                                  "saliendo por los altavoces",
                                  *refused));
        }
        // NoDevice tells the host that muting was not possible. Capture goes back to the
        // configured device, or to the default output when there is none.
        routing.pc_sound = stream_contract::PcSound::NoDevice;
        routing.capture_device = audio_device;
      }
    }
  }
  // Sent after the branches, once pc_sound is final, so the host gets one state per stream start.
  stream_contract::send_host_event(events,
                                   stream_contract::HostEvent{stream_contract::HostEvent::HostAudio{routing.pc_sound}});
  // Uses the channels the client requested, while mounts and created sinks use host_channels; the
  // two may differ. A request for 6 logs 4 streams, 2 coupled and mapping 012345.
  auto layout = opus_layout(requested_channels);
  stream_contract::log_event(
      events, fmt::format("audio: {} canales pedidos · se captura de «{}» · Opus {} flujos {} acoplados · mapeo {}",
                          requested_channels,
                          routing.capture_device ? *routing.capture_device : "la salida por defecto de PulseAudio",
                          layout.streams, layout.coupled, layout.mapping));
  return routing;
}

// The returned function owns its server handle, witness path and callbacks, so it can outlive this
// call and be used for each stream start. Sharing one witness path is what lets a later start
// recognise a sink left by an earlier one.
SoundRouter pc_sound_router(platform::SoundServer server, std::filesystem::path witness,
                            std::function<void()> own_sink_made, DefaultOutputSwitch switch_default) {
  return [server = std::move(server), witness = std::move(witness), own_sink_made = std::move(own_sink_made),
          switch_default = std::move(switch_default)](const SoundRequest& request,
                                                      stream_contract::HostEventSender& events) {
    return route_stream_sound(server, request, witness, events, own_sink_made, switch_default);
  };
}

}  // namespace larkspool::stream_host
