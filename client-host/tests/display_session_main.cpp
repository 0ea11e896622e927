// A streaming session's display preparation in a process of its own, left running as the host is
// mid-session, so a test can kill it and try the roads back. Arguments: the program the guardian
// and the next-logon entry run (the real larkspool), then the session: "virtual-hdr" (2560×1600
// on the virtual display with the PC's monitors parked, HDR asked), "hdr-off" (the PC's own
// display, HDR not asked), "1280x720" or "2560x1440" (that size asked of whatever serves the
// displays, the X display's outputs included) or "2560x1440-extended" (the same with the PC's
// monitors kept on beside it). Prints the preparation's lines, then "preparada", then waits.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "core/async/blocking_pool.h"
#include "platform/options.h"
#include "stream-host/display/display_session.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/state/host_config.h"
#include "testkit/process_options.h"

int main(int argc, char** argv) {
  larkspool::testkit::adopt_environment();
  // What this start read: the display system the session is prepared on, and the data folder whose
  // host folder keeps the witness files.
  const auto places = larkspool::testkit::environment_platform_options();
  using namespace larkspool::stream_host;
  namespace core = larkspool::core;
  if (argc != 3) {
    std::fprintf(stderr, "uso: %s <programa> virtual-hdr|hdr-off|1280x720|2560x1440|2560x1440-extended\n", argv[0]);
    return 2;
  }
  std::string session = argv[2];
  if (session != "virtual-hdr" && session != "hdr-off" && session != "1280x720" && session != "2560x1440" &&
      session != "2560x1440-extended") {
    std::fprintf(stderr, "sesión desconocida: %s\n", argv[2]);
    return 2;
  }

  const auto host_folder = host_state_dir(*places.data);
  HostConfig config;
  config.paired_path = host_folder / "paired.json";
  config.ten_bit_encoder = true;
  config.virtual_display = true;
  // Only the client's own wish changes the PC's resolution.
  config.match_client_resolution = false;
  auto shared = std::make_shared<const HostConfig>(config);
  auto [events, receiver] = core::mpsc_channel<larkspool::stream_contract::HostEvent>();

  DisplayRequest request = session == "virtual-hdr" ? DisplayRequest{"aparato", 2560, 1600, 60, 0, true, true}
                           : session == "hdr-off"   ? DisplayRequest{"aparato", 1920, 1080, 60, 0, false, false}
                           : session == "2560x1440" ? DisplayRequest{"aparato", 2560, 1440, 60, 0, false, true}
                           : session == "2560x1440-extended" ? DisplayRequest{"aparato", 2560, 1440, 60, 1, false, true}
                                                             : DisplayRequest{"aparato", 1280, 720, 60, 0, false, true};
  const DisplayParts parts{.restore_program = argv[1], .platform = places, .host_folder = host_folder};
  asio::io_context context;
  core::BlockingPool pool{2, core::program_log()};
  auto done = asio::co_spawn(context,
                             session_display_prepare(
                                 request, shared, events,
                                 [&places] {
                                   // The X display's primary output when XRandR serves; the emulated
                                   // PC's first display otherwise (the tests run it without a DISPLAY).
                                   auto shown = default_capture_display(places.x_display,
                                                                        DisplayParts{.platform = places});
                                   return shown ? shown : std::optional<std::string>("\\\\.\\DISPLAY1");
                                 },
                                 pool, parts),
                             asio::use_future);
  context.run();
  // The record stays with the session, which never ends here: only the roads back undo it.
  auto record = done.get();
  while (auto event = receiver.try_recv())
    if (auto* log = std::get_if<larkspool::stream_contract::HostEvent::Log>(&event->value))
      std::printf("%s\n", log->text.c_str());
  std::printf("preparada\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
