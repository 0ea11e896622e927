// The program's own devices as modules of the sound service: the phone's microphone
// (module-null-sink and module-remap-source over the sink's monitor) and the streaming host's own
// output (module-null-sink). The modules outlive this process, so they are found again by the names
// in their arguments, also after a crash.
#include <pulse/pulseaudio.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/audio/detail/pulse_call.h"

namespace larkspool::platform {

namespace {

using detail::PulseCall;

// Holds copies of the strings, since libpulse's module info is valid only during the callback.
struct MicModuleRecord {
  std::uint32_t index = PA_INVALID_INDEX;
  std::string name;
  std::string argument;
};

// The callback runs once for each loaded module while finish turns the loop, and appends to out
// through the data pointer. The list is a snapshot: modules unloaded later stay in it.
AudioResult<std::vector<MicModuleRecord>> mic_modules(PulseCall& call) {
  std::vector<MicModuleRecord> out;
  pa_module_info_cb_t callback = [](pa_context*, const pa_module_info* info, int eol, void* data) {
    // The closing call has a nonzero eol and no module to read.
    if (eol != 0 || info == nullptr) return;
    // A module loaded without arguments may have a null argument, from which no std::string can be
    // made.
    static_cast<std::vector<MicModuleRecord>*>(data)->push_back(
        {info->index, info->name ? info->name : "", info->argument ? info->argument : ""});
  };
  pa_operation* operation = pa_context_get_module_info_list(call.context(), callback, &out);
  if (operation == nullptr || !call.finish(operation)) return std::unexpected(detail::pulse_error(call.error()));
  return out;
}

// Whether one of the argument's words is exactly `word`.
bool mic_has_word(const std::string& argument, const std::string& word) {
  // Splitting at white space makes the match cover a whole word: "sink_name=a" is not found in
  // "sink_name=ab". A quoted description falls apart into several words, which does not hurt the
  // search for a name.
  std::istringstream words(argument);
  for (std::string w; words >> w;)
    if (w == word) return true;
  return false;
}

// The kind of module and the name in its argument must both match, so null sinks and remapped
// sources that others loaded are left alone.
bool mic_ours(const MicModuleRecord& m) {
  return (m.name == "module-remap-source" &&
          mic_has_word(m.argument, "source_name=" + std::string(virtual_mic_source))) ||
         (m.name == "module-null-sink" && mic_has_word(m.argument, "sink_name=" + std::string(virtual_mic_sink)));
}

// Returns the index by which the module can be unloaded again. The index starts out invalid, so a
// load that finishes without yielding a module is told from a success by the check after it.
AudioResult<std::uint32_t> mic_load(PulseCall& call, const char* module, const std::string& arguments) {
  std::uint32_t index = PA_INVALID_INDEX;
  pa_context_index_cb_t callback = [](pa_context*, std::uint32_t i, void* data) {
    *static_cast<std::uint32_t*>(data) = i;
  };
  pa_operation* operation = pa_context_load_module(call.context(), module, arguments.c_str(), callback, &index);
  if (operation == nullptr || !call.finish(operation)) return std::unexpected(detail::pulse_error(call.error()));
  if (index == PA_INVALID_INDEX) return audio_fail(AudioError::Kind::System, call.error());
  return index;
}

AudioResult<void> mic_unload(PulseCall& call, std::uint32_t index) {
  return call.run_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
    return pa_context_unload_module(c, index, cb, data);
  });
}

// Returns how many modules went; finding none is a success with 0. The first failed unload ends
// the work, and those already unloaded stay gone.
AudioResult<std::uint32_t> mic_remove_with(PulseCall& call) {
  auto listed = mic_modules(call);
  if (!listed) return std::unexpected(listed.error());
  std::uint32_t removed = 0;
  // The source lives on the sink's monitor: it goes first.
  for (const char* kind : {"module-remap-source", "module-null-sink"}) {
    // One pass over the same list per kind, so the order of unloading does not depend on the order
    // in which the service lists the modules.
    for (const auto& m : *listed) {
      if (m.name != kind || !mic_ours(m)) continue;
      if (auto gone = mic_unload(call, m.index); !gone) return std::unexpected(gone.error());
      ++removed;
    }
  }
  return removed;
}

// A description inside a module argument: the argument quotes with double quotes, the property
// list inside it with single quotes.
std::string mic_description_argument(const char* key, std::string_view description) {
  // With the key sink_properties and the description My Mic this gives
  // sink_properties="device.description='My Mic'". Nothing is escaped, so the description must
  // contain neither kind of quote.
  return std::string(key) + "=\"device.description='" + std::string(description) + "'\"";
}

// Unloads the null sinks that carry either of two names, so making or removing the stream sink
// clears both.
AudioResult<std::uint32_t> stream_sink_remove_with(PulseCall& call) {
  auto listed = mic_modules(call);
  if (!listed) return std::unexpected(listed.error());
  std::uint32_t removed = 0;
  for (const auto& m : *listed) {
    if (m.name != "module-null-sink" || !(mic_has_word(m.argument, "sink_name=" + std::string(stream_sink_name)) ||
                                          mic_has_word(m.argument, "sink_name=" + std::string(remount_hold_sink_name))))
      continue;
    if (auto gone = mic_unload(call, m.index); !gone) return std::unexpected(gone.error());
    ++removed;
  }
  return removed;
}

}  // namespace

// Replaces any earlier stream sink with a new one and returns its name. The channel maps list the
// speakers in the same order as surround_map, so a loopback with the same count gets its channels
// unshuffled.
AudioResult<std::string> make_stream_sink(const SoundServer& server, std::uint32_t channels) {
  const char* map = nullptr;
  switch (channels) {
    case 1: map = "mono"; break;
    case 2: map = "front-left,front-right"; break;
    case 6: map = "front-left,front-right,front-center,lfe,rear-left,rear-right"; break;
    case 8: map = "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right"; break;
    // Refused before connecting, so a count that is not supported leaves an existing sink in
    // place.
    default: return audio_fail(AudioError::Kind::UnsupportedFormat);
  }
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  // A sink left by an earlier run would still hold the name, so it has to go before the load.
  if (auto cleared = stream_sink_remove_with(**call); !cleared) return std::unexpected(cleared.error());
  const std::string sink(stream_sink_name);
  // Float samples: what the capture reads, so the sound reaches it without a round of rounding.
  auto made = mic_load(**call, "module-null-sink",
                       "sink_name=" + sink + " format=float32le rate=48000 channels=" + std::to_string(channels) +
                           " channel_map=" + map + " " +
                           mic_description_argument("sink_properties", stream_sink_description));
  if (!made) return std::unexpected(made.error());
  return sink;
}

AudioResult<std::uint32_t> remove_stream_sink(const SoundServer& server) {
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  return stream_sink_remove_with(**call);
}

// Clears leftovers, then loads the sink before the source, because the source names the sink's
// monitor as its master. What is played into the sink comes out of the source as a microphone.
AudioResult<VirtualMicrophone> make_virtual_microphone(const SoundServer& server) {
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  if (auto cleared = mic_remove_with(**call); !cleared) return std::unexpected(cleared.error());
  const std::string sink(virtual_mic_sink), source(virtual_mic_source);
  auto sink_module = mic_load(**call, "module-null-sink",
                              "sink_name=" + sink + " rate=48000 channels=1 channel_map=mono " +
                                  mic_description_argument("sink_properties", virtual_mic_sink_description));
  if (!sink_module) return std::unexpected(sink_module.error());
  auto source_module = mic_load(**call, "module-remap-source",
                                "source_name=" + source + " master=" + sink + ".monitor channels=1 channel_map=mono " +
                                    mic_description_argument("source_properties", virtual_mic_description));
  if (!source_module) {
    (void)mic_unload(**call, *sink_module);
    // The sink is unloaded first so that no half-made microphone stays behind. The error returned
    // is the one kept from the failed load, so the outcome of that unload cannot replace it.
    return std::unexpected(source_module.error());
  }
  return VirtualMicrophone{sink, source, std::string(virtual_mic_description)};
}

// Safe to repeat: with no such modules loaded it succeeds and returns 0.
AudioResult<std::uint32_t> remove_virtual_microphone(const SoundServer& server) {
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  return mic_remove_with(**call);
}

}  // namespace larkspool::platform
