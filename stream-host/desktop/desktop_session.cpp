// The host's sessions on the desktop.
#include "stream-host/desktop/desktop_session.h"

#include <optional>
#include <stdexcept>

#include <asio/experimental/awaitable_operators.hpp>

#include "stream-capture/desktop_front_end.h"
#include "stream-host/display/display_session.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/session/audio_capture.h"
#include "stream-host/session/session.h"
#include "stream-host/session/sound_routing.h"
#include "stream-host/session/video_loop.h"
#include "stream-host/session/video_thread.h"
#include "stream-input/injection_task.h"

namespace larkspool::stream_host {

namespace contract = stream_contract;

platform::CaptureSystemOptions session_capture(const DesktopSessionParts& parts) {
  platform::CaptureSystemOptions capture;
  capture.x_display = parts.x_display.empty() ? std::nullopt : std::optional<std::string>(parts.x_display);
  capture.displays = parts.displays.platform;
  return capture;
}

void run_desktop_video(VideoParams params, const platform::CaptureSystemOptions& capture) {
  auto factory = stream_capture::desktop_front_end(capture);
  run_video_with_rebuilds(
      std::move(params), [&](const VideoParams& run) { return run_video_pipeline(run, factory, steady_loop_clock()); });
}

asio::awaitable<void> desktop_session_runtime(SessionRuntimeArgs args, DesktopSessionParts parts) {
  using namespace asio::experimental::awaitable_operators;
  SessionPorts ports{args.rtsp_port, args.video_port, args.control_port, args.audio_port};
  // The PC's sound: routed to a virtual sink when it must be, and captured by the audio thread.
  SessionRuntimeOptions options{.log = args.log};
  // The host's own sink outlives a killed program: the guardian takes it away then.
  options.services.route_sound = pc_sound_router(parts.sound_server, parts.sound_witness,
                                                 [displays = parts.displays] { spawn_guardian(displays); });
  options.services.media.audio = audio_capture_on(parts.sound_server);
  // Client input goes to the injector in arrival order; a stream's end lets go of what its client
  // still holds, in order behind the input that came before it.
  auto [input_tx, input_rx] = core::mpsc_channel<contract::InputEvent>();
  options.services.release_held_input = [ended = input_tx] { ended.send(contract::producer_ended_event()); };
  // A session with no injector still drains its input channel, into one of its own that reaches
  // nothing.
  std::optional<stream_input::InputInjector> nowhere;
  auto& injector = parts.injector ? *parts.injector
                                  : nowhere.emplace(stream_input::InjectionBackends{
                                        .open_input = nullptr, .open_touch = nullptr, .open_pen = nullptr});
  options.services.touch_and_pen_available = injector.touch_injection_ready() && injector.pen_device_available();
  options.services.media.video = [capture = session_capture(parts)](VideoParams video) {
    run_desktop_video(std::move(video), capture);
  };
  // The session's displays: prepared at launch, put back at its end.
  with_display_services(
      options.services,
      [x_display = parts.x_display, displays = parts.displays] { return default_capture_display(x_display, displays); },
      *parts.display_pool, parts.displays);
  auto runtime = session_runtime_task(std::move(args.host), std::move(args.commands), args.host_events,
                                      std::move(input_tx), ports, args.local_ip, std::move(options));
  auto injection = stream_input::input_injection_task(std::move(input_rx), injector);
  co_await (std::move(runtime) && std::move(injection));
}

SessionRunner desktop_sessions(DesktopSessionParts parts) {
  if (!parts.display_pool)
    throw std::invalid_argument("host de streaming: sesiones del escritorio sin la reserva de hilos de sus pantallas");
  return
      [parts = std::move(parts)](SessionRuntimeArgs args) { return desktop_session_runtime(std::move(args), parts); };
}

}  // namespace larkspool::stream_host
