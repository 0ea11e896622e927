// A private PulseAudio for one test: its own runtime folder and socket, started from a script of
// its own (no user configuration, no idle exit), ended with the test. Nothing of the process names
// it: the test hands sound_server() to the parts it builds, and PULSE_SERVER to the clients and
// programs it starts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/audio/sound_server.h"
#include "platform/process/process.h"

namespace larkspool::testkit {

struct NullSink {
  std::string name;
  std::string description;
  std::uint32_t channels = 2;
  std::string format = "float32le";  // as the module takes it: s16le, s24le, float32le …
  std::uint32_t rate = 48000;
};

// Every default output the server names from the moment this is made: the one then, and the new one
// after each change the server announces. Connects through libpulse itself, not the audio layer.
class PulseDefaultWatch {
 public:
  static core::Result<std::unique_ptr<PulseDefaultWatch>> start(const std::string& server);
  ~PulseDefaultWatch();
  PulseDefaultWatch(const PulseDefaultWatch&) = delete;
  PulseDefaultWatch& operator=(const PulseDefaultWatch&) = delete;
  // What was named so far, once the server has answered a request made now (so every change it made
  // before this call has been told); repeats folded. A default that stood only for a moment may be
  // missed (the name is asked after each change); `changes` counts every change all the same.
  struct Seen {
    std::vector<std::string> defaults;
    int changes = 0;
  };
  Seen seen();

  struct State;

 private:
  explicit PulseDefaultWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class PrivatePulse {
 public:
  // Waits until the server accepts clients; fails when PulseAudio is missing or does not start.
  static core::Result<std::unique_ptr<PrivatePulse>> start();
  ~PrivatePulse();
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // "unix:<socket>"
  const std::string& server() const { return server_; }
  // The same, as the audio layer takes it.
  platform::SoundServer sound_server() const { return {server_}; }
  // Runs a client (pactl, parecord, paplay, sox …) against this server and waits for it.
  core::Result<platform::RunOutput> run(std::vector<std::string> argv,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  // pactl with these arguments; fails when it exits non-zero. Its standard output.
  core::Result<std::string> pactl(std::vector<std::string> args) const;
  // Loads a null sink; its module index.
  core::Result<std::uint32_t> add_null_sink(const NullSink& sink) const;
  // A virtual cable: a null sink and a source remapping its monitor, both named `description`.
  // The source is "<name>_out". The module indexes of the sink and the source.
  core::Result<std::pair<std::uint32_t, std::uint32_t>> add_virtual_cable(const std::string& name,
                                                                          const std::string& description) const;
  // A watch of the default output on this server.
  core::Result<std::unique_ptr<PulseDefaultWatch>> watch_default() const { return PulseDefaultWatch::start(server_); }
  // Ends the server now, as a crash would.
  void kill();
  // Ends it and starts an empty one on the same socket, as a user's service that comes back does.
  core::Result<void> start_again();

 private:
  // Starts the server in the folder and waits until it accepts clients.
  core::Result<void> launch();
  PrivatePulse(pid_t pid, std::string folder, std::string server)
      : pid_(pid), folder_(std::move(folder)), server_(std::move(server)) {}
  pid_t pid_;
  std::string folder_;
  std::string server_;
};

}  // namespace larkspool::testkit
