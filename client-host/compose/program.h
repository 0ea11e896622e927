// The program's process-wide objects, made once by the start and handed down by reference: the
// updater (with its blocking pool), the clipboard exchange (with its thread) and the name lookups
// (with theirs), the sessions' display pool, the input injector (with its X connection and the
// fingers and pen it holds down). Made before the bridge thread and ended after it: every task
// that uses one of them has ended when the program ends them, threads joined.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client-vh/devices/clipboard_exchange.h"
#include "client-vh/update/program_updater.h"
#include "core/net/name_lookup.h"
#include "platform/options.h"
#include "stream-host/desktop/desktop_session.h"
#include "stream-input/injector.h"

namespace larkspool::client_host {

struct ProgramMaking {
  client_vh::UpdateService update;  // the service the updater asks
  // What the start read: the X display (DISPLAY; empty: none) and the display system's choice.
  platform::PlatformOptions platform;
  core::DataPlaces data;  // the data folder's places the start read: the updates and the host's files
  core::Log log;          // the program's, for the updater's lines
  // What the guardian and the next-logon entry run (stream_host::DisplayParts::restore_program): the
  // program itself, whose start parses the display room's options.
  std::string restore_program;
};

class Program {
 public:
  explicit Program(ProgramMaking making);
  ~Program() { end(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Valid until end().
  client_vh::ProgramUpdater& updater() { return *updater_; }
  client_vh::ClipboardExchange& clipboard() { return *clipboard_; }
  core::NameLookup& name_lookup() { return *name_lookup_; }
  stream_input::InputInjector& injector() { return *injector_; }
  stream_host::DesktopSessionParts sessions() {
    return {.display_pool = &*display_pool_,
            .x_display = platform_.x_display,
            .injector = &*injector_,
            .sound_witness = sound_witness_,
            .sound_server = platform_.sound_server,
            .displays = displays()};
  }
  // The displays as the start chose them, their witness files in the host folder of its places, for
  // the sessions and the bridge start's restore.
  stream_host::DisplayParts displays() const {
    return {.restore_program = restore_program_,
            .platform = platform_,
            .host_folder = host_folder_,
            .guardian_started = guardian_started_};
  }

  // Ends what it owns, each thread joined: a check still running, a clipboard read (bounded by
  // its read limit), idle lookup threads; the injector's connection closed. Only once the tasks that use them have
  // ended; idempotent.
  void end();

 private:
  std::optional<client_vh::ProgramUpdater> updater_;
  std::optional<client_vh::ClipboardExchange> clipboard_;
  std::optional<core::NameLookup> name_lookup_;
  std::optional<core::BlockingPool> display_pool_;
  std::optional<stream_input::InputInjector> injector_;
  platform::PlatformOptions platform_;
  std::string restore_program_;
  std::filesystem::path host_folder_;
  std::filesystem::path sound_witness_;
  // One guardian for the program, whichever session or job asks first.
  std::shared_ptr<std::once_flag> guardian_started_ = std::make_shared<std::once_flag>();
};

}  // namespace larkspool::client_host
