// A blocking conversation with the sound service: one context on a private main loop, each
// operation run until it is done. Used by the endpoint and volume operations.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio.h"

namespace larkspool::platform::detail {

// Unknown names are Unavailable, killed streams and lost connections DeviceLost, the rest System.
AudioError pulse_error(int code);

// What pa_context_connect takes: none lets libpulse choose.
inline const char* pulse_server_of(const SoundServer& server) {
  return server.address.empty() ? nullptr : server.address.c_str();
}

SampleFormat sample_format_of(pa_sample_format_t format);
pa_sample_format_t pulse_format_of(SampleFormat format);

struct SinkRecord {
  std::uint32_t index = 0;
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  pa_channel_map map{};
  pa_cvolume volume{};
  bool muted = false;
  bool hardware_volume = false;
  bool abstract = false;  // no hardware behind it: a null sink or another sink a user made
  std::uint32_t owner_module = PA_INVALID_INDEX;
};

struct SourceRecord {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  bool monitor = false;
};

struct ServerDefaults {
  std::string sink;
  std::string source;
  std::string server;  // the service's name and version, as it says them
};

class PulseCall {
 public:
  // Connects to the service handed in.
  static AudioResult<std::unique_ptr<PulseCall>> connect(const SoundServer& server);
  ~PulseCall();
  PulseCall(const PulseCall&) = delete;
  PulseCall& operator=(const PulseCall&) = delete;

  pa_context* context() { return context_; }
  // Runs the loop until the operation ends; false when the connection failed meanwhile.
  bool finish(pa_operation* operation);
  // The context's error code, as the service set it last.
  int error() const;

  AudioResult<ServerDefaults> defaults();
  AudioResult<std::vector<SinkRecord>> sinks();
  AudioResult<std::vector<SourceRecord>> sources();
  // Unavailable when no sink has that name; an empty name is the default sink.
  AudioResult<SinkRecord> sink(const std::string& name);
  // Runs an operation that reports success; the failure is the service's error.
  template <class Start>
  AudioResult<void> run_success(Start&& start);

 private:
  PulseCall(pa_mainloop* loop, pa_context* context) : loop_(loop), context_(context) {}
  pa_mainloop* loop_;
  pa_context* context_;
};

template <class Start>
AudioResult<void> PulseCall::run_success(Start&& start) {
  struct Outcome {
    bool done = false;
    bool ok = false;
  } outcome;
  pa_context_success_cb_t callback = [](pa_context*, int success, void* data) {
    auto* o = static_cast<Outcome*>(data);
    o->done = true;
    o->ok = success != 0;
  };
  pa_operation* operation = start(context_, callback, &outcome);
  if (operation == nullptr || !finish(operation) || !outcome.ok) return std::unexpected(pulse_error(error()));
  return {};
}

}  // namespace larkspool::platform::detail
