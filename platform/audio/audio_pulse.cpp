// PulseAudio backend of audio.h: endpoints, the default output, volumes and surround mounting.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdio>
#include <string_view>

#include "platform/audio/audio.h"
#include "platform/audio/detail/pulse_call.h"

namespace larkspool::platform {

namespace detail {

// Sorts PulseAudio codes into the program's kinds: a missing entity is Unavailable, an ended or
// refused connection is DeviceLost, and both drop the code. Everything else stays System and keeps
// it. PulseCall::connect does not pass through here, so a connection refused while connecting
// arrives as System with its raw code.
AudioError pulse_error(int code) {
  switch (code) {
    case PA_ERR_NOENTITY: return AudioError{AudioError::Kind::Unavailable, 0};
    case PA_ERR_KILLED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_CONNECTIONREFUSED: return AudioError{AudioError::Kind::DeviceLost, 0};
    default: return AudioError{AudioError::Kind::System, code};
  }
}

// Keeps the sample type but not the memory layout: byte order is dropped, and packed 24-bit and
// 24-in-32-bit samples both become Int24.
SampleFormat sample_format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE: return SampleFormat::Float32;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE: return SampleFormat::Int16;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE: return SampleFormat::Int24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::Int32;
    default: return SampleFormat::Other;
  }
}

// Not an exact inverse of sample_format_of: Int24 becomes the packed three-byte form, so S24_32LE
// would come back as S24LE. Other has no counterpart and gives PA_SAMPLE_INVALID, which no stream
// can be opened with.
pa_sample_format_t pulse_format_of(SampleFormat format) {
  switch (format) {
    case SampleFormat::Float32: return PA_SAMPLE_FLOAT32LE;
    case SampleFormat::Int16: return PA_SAMPLE_S16LE;
    case SampleFormat::Int24: return PA_SAMPLE_S24LE;
    case SampleFormat::Int32: return PA_SAMPLE_S32LE;
    case SampleFormat::Other: break;
  }
  return PA_SAMPLE_INVALID;
}

// Makes the asynchronous API synchronous: the object gets its own main loop, which the calling
// thread turns until the context is ready or has failed. No other thread runs this loop, so
// callbacks arrive only while it is being iterated.
AudioResult<std::unique_ptr<PulseCall>> PulseCall::connect(const SoundServer& server) {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return audio_fail(AudioError::Kind::System, PA_ERR_INTERNAL);
  pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "larkspool");
  if (context == nullptr) {
    pa_mainloop_free(loop);
    return audio_fail(AudioError::Kind::System, PA_ERR_INTERNAL);
  }
  // From here the PulseCall owns the loop and the context, and its destructor releases both on
  // every early return below. Before this point each failure has to free the loop by hand.
  std::unique_ptr<PulseCall> call(new PulseCall(loop, context));
  // NOAUTOSPAWN makes an absent service an error instead of having the client library start one.
  if (pa_context_connect(context, pulse_server_of(server), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return audio_fail(AudioError::Kind::System, pa_context_errno(context));
  for (;;) {
    pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) break;
    // The error code is read into the return value before `call` is destroyed, while the context
    // still exists.
    if (!PA_CONTEXT_IS_GOOD(state)) return audio_fail(AudioError::Kind::System, pa_context_errno(context));
    // The 1 makes the iteration block until something happens, so waiting for the state to change
    // does not spin.
    if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return audio_fail(AudioError::Kind::System, PA_ERR_INTERNAL);
  }
  return call;
}

// The context works through the loop's API, so it must be disconnected and released before the
// loop is freed.
PulseCall::~PulseCall() {
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  pa_mainloop_free(loop_);
}

// Turns the loop until the operation ends, and drops the caller's reference to it on every path.
// The operation must not be null. Callbacks run inside this call on the same thread, which is why
// the queries can hand them pointers to local variables. True means the operation completed on a
// connection that is still good, not that the service granted the request.
bool PulseCall::finish(pa_operation* operation) {
  bool ok = true;
  while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) {
    // A dead connection or a failing loop could leave the operation running for good, so both end
    // the wait.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) || pa_mainloop_iterate(loop_, 1, nullptr) < 0) {
      ok = false;
      break;
    }
  }
  if (pa_operation_get_state(operation) == PA_OPERATION_CANCELLED) ok = false;
  pa_operation_unref(operation);
  return ok && PA_CONTEXT_IS_GOOD(pa_context_get_state(context_));
}

// A failure must not carry the code for success, so PA_OK is replaced by PA_ERR_UNKNOWN.
int PulseCall::error() const {
  int code = pa_context_errno(context_);
  return code == PA_OK ? PA_ERR_UNKNOWN : code;
}

namespace {

// Takes the first non-empty text of the property list's description, the record's own description
// and the name. `name` is the last resort and must not be null.
std::string description_of(const pa_proplist* props, const char* fallback_description, const char* name) {
  const char* description = props != nullptr ? pa_proplist_gets(props, PA_PROP_DEVICE_DESCRIPTION) : nullptr;
  if (description == nullptr || *description == '\0') description = fallback_description;
  if (description == nullptr || *description == '\0') description = name;
  return description;
}

}  // namespace

// Names the service does not give stay empty, which sink() and list_audio_devices read as "no
// default". The callback copies the strings because PulseAudio's info structure is valid only
// during the callback.
AudioResult<ServerDefaults> PulseCall::defaults() {
  ServerDefaults defaults;
  pa_server_info_cb_t callback = [](pa_context*, const pa_server_info* info, void* data) {
    auto* d = static_cast<ServerDefaults*>(data);
    if (info->default_sink_name != nullptr) d->sink = info->default_sink_name;
    if (info->default_source_name != nullptr) d->source = info->default_source_name;
    if (info->server_name != nullptr)
      d->server = std::string(info->server_name) + " " + (info->server_version ? info->server_version : "?");
  };
  pa_operation* operation = pa_context_get_server_info(context_, callback, &defaults);
  // A null operation means the request could not even be sent; testing it first keeps null away
  // from finish().
  if (operation == nullptr || !finish(operation)) return std::unexpected(pulse_error(error()));
  return defaults;
}

namespace {

// Copies what the backend needs out of PulseAudio's structure, so the record can outlive the
// callback.
SinkRecord sink_record(const pa_sink_info* info) {
  SinkRecord r;
  r.index = info->index;
  r.name = info->name;
  r.description = description_of(info->proplist, info->description, info->name);
  r.spec = info->sample_spec;
  r.map = info->channel_map;
  r.volume = info->volume;
  r.muted = info->mute != 0;
  r.hardware_volume = (info->flags & PA_SINK_HW_VOLUME_CTRL) != 0;
  r.owner_module = info->owner_module;
  const char* kind = info->proplist != nullptr ? pa_proplist_gets(info->proplist, PA_PROP_DEVICE_CLASS) : nullptr;
  // A sink without a device class counts as not abstract. list_audio_devices passes this flag on
  // as is_virtual.
  r.abstract = kind != nullptr && std::string_view(kind) == "abstract";
  return r;
}

}  // namespace

// The callback runs once for each sink and a last time with a non-zero eol and no info, which must
// not be read as a sink.
AudioResult<std::vector<SinkRecord>> PulseCall::sinks() {
  std::vector<SinkRecord> sinks;
  pa_sink_info_cb_t callback = [](pa_context*, const pa_sink_info* info, int eol, void* data) {
    if (eol == 0 && info != nullptr) static_cast<std::vector<SinkRecord>*>(data)->push_back(sink_record(info));
  };
  pa_operation* operation = pa_context_get_sink_info_list(context_, callback, &sinks);
  if (operation == nullptr || !finish(operation)) return std::unexpected(pulse_error(error()));
  return sinks;
}

AudioResult<std::vector<SourceRecord>> PulseCall::sources() {
  std::vector<SourceRecord> sources;
  pa_source_info_cb_t callback = [](pa_context*, const pa_source_info* info, int eol, void* data) {
    if (eol != 0 || info == nullptr) return;
    SourceRecord r;
    r.name = info->name;
    r.description = description_of(info->proplist, info->description, info->name);
    r.spec = info->sample_spec;
    // A monitor carries the index of the sink it listens to; other sources carry PA_INVALID_INDEX.
    r.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
    static_cast<std::vector<SourceRecord>*>(data)->push_back(std::move(r));
  };
  pa_operation* operation = pa_context_get_source_info_list(context_, callback, &sources);
  if (operation == nullptr || !finish(operation)) return std::unexpected(pulse_error(error()));
  return sources;
}

// Finds a sink by exact name in a freshly fetched list; an empty name stands for the current
// default. Unavailable means either that no default is set or that no sink has the name. The
// record is a snapshot and does not follow later changes.
AudioResult<SinkRecord> PulseCall::sink(const std::string& name) {
  std::string wanted = name;
  if (wanted.empty()) {
    auto d = defaults();
    if (!d) return std::unexpected(d.error());
    if (d->sink.empty()) return audio_fail(AudioError::Kind::Unavailable);
    wanted = d->sink;
  }
  auto all = sinks();
  if (!all) return std::unexpected(all.error());
  for (auto& s : *all)
    if (s.name == wanted) return s;
  return audio_fail(AudioError::Kind::Unavailable);
}

}  // namespace detail

using detail::PulseCall;

// Defaults and endpoints are asked over one connection, and the default is marked by comparing
// names. The check for an empty default name keeps every device unmarked when the service has
// none.
AudioResult<std::vector<AudioDevice>> list_audio_devices(const SoundServer& server, AudioFlow flow) {
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  auto defaults = (*call)->defaults();
  if (!defaults) return std::unexpected(defaults.error());
  std::vector<AudioDevice> devices;
  if (flow == AudioFlow::Render) {
    auto sinks = (*call)->sinks();
    if (!sinks) return std::unexpected(sinks.error());
    for (const auto& s : *sinks)
      devices.push_back({s.name, s.description, s.spec.channels, s.spec.rate, detail::sample_format_of(s.spec.format),
                         !defaults->sink.empty() && s.name == defaults->sink, s.abstract});
  } else {
    auto sources = (*call)->sources();
    if (!sources) return std::unexpected(sources.error());
    for (const auto& s : *sources) {
      // Monitors only repeat what a sink plays, so they are not offered as capture devices.
      if (s.monitor) continue;
      // is_virtual is left out here and keeps its initial false for every source.
      devices.push_back({s.name, s.description, s.spec.channels, s.spec.rate, detail::sample_format_of(s.spec.format),
                         !defaults->source.empty() && s.name == defaults->source});
    }
  }
  return devices;
}

// The id goes to the service as it stands; unlike in the volume calls, an empty one is not
// resolved to the default sink.
AudioResult<void> set_default_output_for_role(const SoundServer& server, const std::string& id, int /*role*/) {
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  return (*call)->run_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
    return pa_context_set_default_sink(c, id.c_str(), cb, data);
  });
}

namespace {

// Shared by the one-time read and OutputVolumeReader, so both give the same figures. Mute is
// reported separately and does not lower the other values.
AudioResult<OutputVolume> volume_over(PulseCall& call, const std::string& id) {
  auto sink = call.sink(id);
  if (!sink) return std::unexpected(sink.error());
  pa_volume_t loudest = pa_cvolume_max(&sink->volume);
  OutputVolume v;
  v.software = !sink->hardware_volume;
  v.decibels = pa_sw_volume_to_dB(loudest);
  // PA_VOLUME_NORM is 65536, so a loudest channel at 32768 gives 0.5. PulseAudio's volume scale is
  // cubic, so the same setting is about -18 dB, not -6. Amplified sinks give more than 1.
  v.scalar = static_cast<double>(loudest) / PA_VOLUME_NORM;
  v.muted = sink->muted;
  return v;
}

}  // namespace

AudioResult<OutputVolume> read_output_volume(const SoundServer& server, const std::string& id) {
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  return volume_over(**call, id);
}

OutputVolumeReader::OutputVolumeReader(SoundServer server) : server_(std::move(server)) {}
// Defined here because the header only declares PulseCall, and unique_ptr needs the complete type
// to delete it.
OutputVolumeReader::~OutputVolumeReader() = default;

// Connects at the first read and keeps the connection. A failed connect leaves call_ empty, so the
// next read tries again. After a failed query the connection is dropped only if its context has
// gone bad; a sink that merely disappeared does not cost a reconnect.
AudioResult<OutputVolume> OutputVolumeReader::read(const std::string& id) {
  if (!call_) {
    auto call = PulseCall::connect(server_);
    if (!call) return std::unexpected(call.error());
    call_ = std::move(*call);
  }
  auto volume = volume_over(*call_, id);
  // A lost connection stays lost: the next read makes a new one.
  if (!volume && !PA_CONTEXT_IS_GOOD(pa_context_get_state(call_->context()))) call_.reset();
  return volume;
}

// The sink is looked up first because its channel count is needed, and because this resolves an
// empty id to the default output. All channels get the same value, so any balance between them is
// lost.
AudioResult<void> set_output_volume(const SoundServer& server, const std::string& id, double scalar) {
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  auto sink = (*call)->sink(id);
  if (!sink) return std::unexpected(sink.error());
  // Volumes are unsigned, and converting a negative number to one would not give silence.
  if (scalar < 0) scalar = 0;
  pa_cvolume volume;
  // Adding 0.5 rounds to the nearest step: 0.3 × 65536 is 19660.8 and becomes 19661.
  pa_cvolume_set(&volume, sink->spec.channels, static_cast<pa_volume_t>(scalar * PA_VOLUME_NORM + 0.5));
  return (*call)->run_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
    return pa_context_set_sink_volume_by_name(c, sink->name.c_str(), &volume, cb, data);
  });
}

AudioResult<void> set_output_mute(const SoundServer& server, const std::string& id, bool muted) {
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  // Resolves an empty id to the default output and reports a missing sink as Unavailable before
  // anything is changed.
  auto sink = (*call)->sink(id);
  if (!sink) return std::unexpected(sink.error());
  return (*call)->run_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
    return pa_context_set_sink_mute_by_name(c, sink->name.c_str(), muted ? 1 : 0, cb, data);
  });
}

namespace {

// The name stays empty when the service reports none, which matches no module name a caller
// compares it with.
AudioResult<std::string> module_name(PulseCall& call, std::uint32_t index) {
  std::string name;
  pa_module_info_cb_t callback = [](pa_context*, const pa_module_info* info, int eol, void* data) {
    if (eol == 0 && info != nullptr && info->name != nullptr) *static_cast<std::string*>(data) = info->name;
  };
  pa_operation* operation = pa_context_get_module_info(call.context(), index, callback, &name);
  if (operation == nullptr || !call.finish(operation)) return std::unexpected(detail::pulse_error(call.error()));
  return name;
}

// Returns the module's index, not the sink's: unloading takes the module index.
AudioResult<std::uint32_t> load_null_sink(PulseCall& call, const std::string& arguments) {
  struct Outcome {
    std::uint32_t index = PA_INVALID_INDEX;
  } outcome;
  pa_context_index_cb_t callback = [](pa_context*, std::uint32_t index, void* data) {
    static_cast<Outcome*>(data)->index = index;
  };
  pa_operation* operation = pa_context_load_module(call.context(), "module-null-sink", arguments.c_str(), callback,
                                                   &outcome);
  if (operation == nullptr || !call.finish(operation)) return std::unexpected(detail::pulse_error(call.error()));
  // The operation can finish although the module was refused; the service then hands the callback
  // an invalid index.
  if (outcome.index == PA_INVALID_INDEX) return audio_fail(AudioError::Kind::System, call.error());
  return outcome.index;
}

// Module arguments quote with double quotes, the property list inside with single quotes.
std::string quoted_for_properties(const std::string& text) {
  // Quotes and backslashes are dropped rather than escaped, so a description cannot end its own
  // argument: Ana's "TV" becomes Anas TV. Other bytes, UTF-8 included, pass unchanged.
  std::string out;
  for (char c : text)
    if (c != '\'' && c != '"' && c != '\\') out += c;
  return out;
}

}  // namespace

// A sink's channel count is fixed when its module loads, so the sink is unloaded and loaded again
// under the same name. Everything that can refuse the request is checked before the unload, while
// the old sink is still in place.
AudioResult<SurroundMount> mount_output_surround(const SoundServer& server, const std::string& id,
                                                 std::uint32_t channels) {
  if (channels != 6 && channels != 8) return audio_fail(AudioError::Kind::UnsupportedFormat);
  auto call = PulseCall::connect(server);
  if (!call) return std::unexpected(call.error());
  auto sink = (*call)->sink(id);
  if (!sink) return std::unexpected(sink.error());
  // Without an owning module there is nothing to unload and load again.
  if (sink->owner_module == PA_INVALID_INDEX) return audio_fail(AudioError::Kind::UnsupportedFormat);
  auto owner = module_name(**call, sink->owner_module);
  if (!owner) return std::unexpected(owner.error());
  if (*owner != "module-null-sink") return audio_fail(AudioError::Kind::UnsupportedFormat);
  auto defaults = (*call)->defaults();
  bool was_default = defaults && defaults->sink == sink->name;
  auto set_default = [&](const std::string& name) {
    return (*call)->run_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
      return pa_context_set_default_sink(c, name.c_str(), cb, data);
    });
  };
  auto unload = [&](std::uint32_t index) {
    return (*call)->run_success([&](pa_context* c, pa_context_success_cb_t cb, void* data) {
      return pa_context_unload_module(c, index, cb, data);
    });
  };
  // Without a holder the service would fall back on the PC's speakers until the sink is back.
  std::optional<std::uint32_t> hold;
  if (was_default) {
    const std::string hold_name(remount_hold_sink_name);
    auto held = load_null_sink(**call, "sink_name=" + hold_name + " rate=" + std::to_string(sink->spec.rate) +
                                           " sink_properties=\"device.description='Larkspool'\"");
    if (!held) return std::unexpected(held.error());
    hold = *held;
    // The holder must be the default before the old sink goes. If that fails, the holder is
    // removed and the original sink has not been touched.
    if (auto moved = set_default(hold_name); !moved) {
      (void)unload(*hold);
      return std::unexpected(moved.error());
    }
  }
  // Does nothing when no holder was loaded. Its own result is ignored so that callers report the
  // error that brought them here.
  auto let_go = [&] {
    if (hold) (void)unload(*hold);
  };

  // The old sink has to go first because the new one takes its name. If it cannot be unloaded it
  // still exists, so it becomes the default again before the holder is removed.
  if (auto unloaded = unload(sink->owner_module); !unloaded) {
    if (was_default) (void)set_default(sink->name);
    let_go();
    return std::unexpected(unloaded.error());
  }
  // The map must name exactly as many positions as there are channels, 6 or 8, in the order FL FR
  // FC LFE RL RR SL SR.
  std::string map = channels == 6 ? "front-left,front-right,front-center,lfe,rear-left,rear-right"
                                  : "front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right";
  AudioResult<std::uint32_t> loaded = audio_fail(AudioError::Kind::System, PA_ERR_UNKNOWN);
  // The first format that loads wins, so 24-bit is tried only after 16-bit was refused. If both
  // fail, the error reported is that of the 24-bit attempt.
  for (const char* format : {"s16le", "s24le"}) {
    std::string arguments = "sink_name=" + sink->name + " channels=" + std::to_string(channels) +
                            " channel_map=" + map + " format=" + format + " rate=" + std::to_string(sink->spec.rate) +
                            " sink_properties=\"device.description='" + quoted_for_properties(sink->description) +
                            "'\"";
    loaded = load_null_sink(**call, arguments);
    if (loaded) break;
  }
  if (!loaded) {
    let_go();
    return std::unexpected(loaded.error());
  }
  // The new sink becomes the default while the holder still exists; the other order would leave a
  // gap for another output to take over. The holder is removed even when restoring the default
  // fails.
  if (was_default) {
    auto restored = set_default(sink->name);
    let_go();
    if (!restored) return std::unexpected(restored.error());
  }
  // What the service made of it, not what was asked.
  auto mounted = (*call)->sink(sink->name);
  if (!mounted) return std::unexpected(mounted.error());
  // pa_sample_size gives the bytes of one sample: 2 × 8 is 16 bits and 3 × 8 is 24.
  return SurroundMount{mounted->spec.rate, static_cast<std::uint32_t>(pa_sample_size(&mounted->spec) * 8)};
}

}  // namespace larkspool::platform
