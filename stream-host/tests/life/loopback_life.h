// The host's start options for tests: the desktop's parts the host runs its sessions on, owned by
// the test (a test may run a session runtime of its own instead), on loopback and free ports, never
// the product's fixed ones, so test programs run side by side. The session runtime binds free UDP
// ports (port 0), which RTSP SETUP then names.
#pragma once

#include <memory>
#include <mutex>

#include <asio/ip/address.hpp>

#include "core/files/paths.h"
#include "platform/options.h"
#include "stream-host/desktop/desktop_session.h"
#include "stream-host/life/host_life.h"
#include "stream-host/service/display_list.h"
#include "stream-host/session/session_host.h"
#include "stream-host/session/sound_routing.h"
#include "stream-host/state/host_config.h"
#include "stream-input/injector.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/net/ports.h"
#include "testkit/process/own_program.h"
#include "testkit/process_options.h"

namespace larkspool::stream_host::testing {

// What the program owns for its sessions, owned by a test instead: made before the host it serves
// and ended after it.
struct DesktopSessionOwned {
  core::BlockingPool display_pool{display_pool_limit, core::program_log()};
  // The X display the sessions capture and inject into, a private one the test names before its
  // session starts; empty: none.
  std::string x_display;
  // Opened on `x_display` when a session first needs it.
  stream_input::InputInjector injector{
      stream_input::InjectionBackends{.open_input = [this]() -> core::Result<std::unique_ptr<platform::Input>> {
        if (x_display.empty()) return core::fail(core::Errc::unavailable, "no X display named");
        return platform::open_input(x_display);
      }}};
  // What the display jobs keep time by, the display system they are opened on and the host folder
  // of the witness files (the sound's too); a test may hand in its own. Unless a test names another,
  // the emulated PC of the test's data folder and its host folder (use_loopback_ports), its
  // sessions capturing `x_display`, with this test program as the restore program (its start as
  // a guardian ends at once).
  DisplayParts displays{.restore_program = testkit::own_program(), .platform = testkit::emulated_pc({})};
  // The sound service the sessions route and capture on; a test with a private one names it.
  platform::SoundServer sound_server;
  DesktopSessionParts parts() {
    auto session_displays = displays;
    if (session_displays.platform.x_display.empty()) session_displays.platform.x_display = x_display;
    return {.display_pool = &display_pool,
            .x_display = x_display,
            .injector = &injector,
            .sound_witness = default_output_witness(displays.host_folder),
            .sound_server = sound_server,
            .displays = std::move(session_displays)};
  }

  // What the latest start handed its sessions (the host's configuration and session figures among
  // it); none before a start has run them.
  std::shared_ptr<const SessionHost> handed() {
    std::lock_guard lock(handed_mutex_);
    return handed_;
  }
  // The given sessions, noting what each start hands them.
  SessionRunner noting(SessionRunner sessions) {
    return [this, sessions = std::move(sessions)](SessionRuntimeArgs args) {
      {
        std::lock_guard lock(handed_mutex_);
        handed_ = args.host;
      }
      return sessions(std::move(args));
    };
  }
  // The desktop's sessions on these parts, noted.
  SessionRunner sessions() { return noting(desktop_sessions(parts())); }

 private:
  std::mutex handed_mutex_;
  std::shared_ptr<const SessionHost> handed_;
};

// `data` and `platform`: the places whose folders the sessions keep their files in, as the
// program's start hands its own.
inline void use_loopback_ports(HostLifeOptions& options, DesktopSessionOwned& owned, const core::DataPlaces& data,
                               const platform::PlatformOptions& platform) {
  owned.displays.platform.config_home = platform.config_home;
  owned.displays.platform.home = platform.home;
  owned.displays.platform.data = data;
  owned.displays.host_folder = host_state_dir(data);
  // As the test has them now; one that changes them later hands them again before the host starts.
  options.start.sessions = owned.sessions();
  options.start.http_port = testkit::free_port();
  options.start.https_port = testkit::free_port();
  options.start.rtsp_port = testkit::free_port();
  options.start.video_port = 0;
  options.start.control_port = 0;
  options.start.audio_port = 0;
  options.start.local_ip = asio::ip::make_address("127.0.0.1");
  // The pairing service asks the display system the sessions use, as the program's start hands it.
  options.start.nvhttp.routes.displays = system_display_source(owned.displays.platform);
  // Bare program names are looked for on the test's own PATH, as the program's start hands it.
  options.start.search_path = testkit::environment_platform_options().search_path;
}

}  // namespace larkspool::stream_host::testing
