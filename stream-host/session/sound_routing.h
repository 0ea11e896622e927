// Where the PC's sound goes while a client streams: left on the PC, or moved to a virtual sink
// (mounted in surround when the client asks for more channels than the PC's output has), with a
// witness file and a guard that put the default output back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/audio/audio.h"
#include "stream-audio/audio_endpoints.h"
#include "stream-contract/host_event.h"
#include "stream-host/session/session_services.h"

namespace larkspool::stream_host {

// Names of virtual sinks a user may have made, in the order they are looked for; without one the
// host makes its own (platform::make_stream_sink).
inline constexpr std::string_view virtual_sink_names[] = {"Steam Streaming Speakers", "CABLE Input", "VB-Audio",
                                                          "Virtual Cable", "Virtual Audio Cable"};

// Makes an output the default on a sound service: the program's is
// stream_audio::set_default_audio_endpoint.
using DefaultOutputSwitch =
    std::function<platform::AudioResult<void>(const platform::SoundServer&, const std::string&)>;

// Puts the previous default output back once, while the default is still the sink the session
// moved it to (a user who picked another output meanwhile keeps it), takes the host's own sink away
// when it made one, and deletes the witness file; failures are ignored, but a sink that would not go
// keeps its witness. On the sound service the session routed on.
class PcOutputGuard final : public OutputRestoreGuard {
 public:
  PcOutputGuard(platform::SoundServer server, std::string previous, std::string sink,
                std::optional<std::filesystem::path> witness, bool own_sink,
                std::optional<stream_contract::HostEventSender> events = std::nullopt,
                DefaultOutputSwitch switch_default = stream_audio::set_default_audio_endpoint)
      : server_(std::move(server)),
        previous_(std::move(previous)),
        sink_(std::move(sink)),
        witness_(std::move(witness)),
        own_sink_(own_sink),
        events_(std::move(events)),
        switch_default_(std::move(switch_default)) {}
  void release() override;
  const std::string& previous() const { return previous_; }

 private:
  platform::SoundServer server_;
  std::string previous_;
  std::string sink_;
  std::optional<std::filesystem::path> witness_;
  bool own_sink_ = false;
  std::optional<stream_contract::HostEventSender> events_;  // where the guard says what it left as it was
  DefaultOutputSwitch switch_default_;
  bool done_ = false;
};

// Decides the routing for one stream start (requests of 1, 2, 6 or 8 channels), moves the default
// output when it must and may, logs each step and sends HostAudio. A default output that an earlier
// stream moved to a sink (the witness names it) stays there. Otherwise the sink is, in order: the one
// chosen in the settings when it is a virtual one, the first by product name, or the host's own, made
// now (`own_sink_made` runs once its witness is written, before it is made). `switch_default` makes
// it the default, and the guard's way back. On the sound service handed in.
SoundRouting route_stream_sound(const platform::SoundServer& server, const SoundRequest& request,
                                const std::filesystem::path& witness, const stream_contract::HostEventSender& events,
                                const std::function<void()>& own_sink_made = {},
                                const DefaultOutputSwitch& switch_default = stream_audio::set_default_audio_endpoint);

// Where a session that moved the default output keeps what it was, in the host's state folder.
inline std::filesystem::path default_output_witness(const std::filesystem::path& host_folder) {
  return host_folder / "audio-default.txt";
}

// The routing as the session services take it.
using SoundRouter = std::function<SoundRouting(const SoundRequest&, stream_contract::HostEventSender&)>;
// `server`: the sound service routed on; `witness`: where the default output moved is kept for the roads back
// (default_output_witness); `own_sink_made`: what the program runs when the host makes its own sink (starting the
// guardian); `switch_default`: what makes an output the default.
SoundRouter pc_sound_router(platform::SoundServer server, std::filesystem::path witness,
                            std::function<void()> own_sink_made = {},
                            DefaultOutputSwitch switch_default = stream_audio::set_default_audio_endpoint);

}  // namespace larkspool::stream_host
