// The program's streaming host.
#include "stream-host/start/desktop_host.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "stream-capture/desktop_front_end.h"
#include "stream-host/display/display_session.h"
#include "stream-host/session/audio_capture.h"
#include "stream-host/session/session.h"
#include "stream-host/session/sound_routing.h"
#include "stream-host/session/video_loop.h"
#include "stream-host/session/video_thread.h"
#include "stream-input/injection_task.h"
#include "stream-input/injector.h"

namespace larkspool::stream_host {

void run_desktop_video(VideoParams params) {
  auto factory = stream_capture::desktop_front_end();
  run_video_with_rebuilds(std::move(params), [&](const VideoParams& run) {
    return run_video_pipeline(run, factory, steady_loop_clock());
  });
}

asio::awaitable<void> desktop_session_runtime(SessionRuntimeArgs args) {
  using namespace asio::experimental::awaitable_operators;
  SessionPorts ports{args.rtsp_port, args.video_port, args.control_port, args.audio_port};
  // The PC's sound: routed to a virtual sink when it must be, and captured by the audio thread.
  SessionRuntimeOptions options;
  options.services.route_sound = pc_sound_router();
  options.services.media.audio = run_audio_capture;
  // Client input goes to the injector in arrival order; a stream's end lets go of what its client
  // still holds, in order behind the input that came before it.
  auto [input_tx, input_rx] = core::mpsc_channel<stream_input::InputEvent>();
  options.services.release_held_input = [ended = input_tx] { ended.send(stream_input::producer_ended_event()); };
  options.services.touch_and_pen_available =
      stream_input::touch_injection_ready() && stream_input::pen_device_available();
  options.services.media.video = run_desktop_video;
  // The session's displays: prepared at launch, put back at its end.
  with_display_services(options.services, default_capture_display);
  auto runtime = session_runtime_task(std::move(args.shared), std::move(args.commands), args.host_events,
                                      std::move(input_tx), ports, args.local_ip, std::move(options));
  auto injection = stream_input::input_injection_task(std::move(input_rx));
  co_await (std::move(runtime) && std::move(injection));
}

asio::awaitable<StartResult> start_desktop_host(StartOptions options, SessionRuntimeStarter session_runtime) {
  if (!session_runtime) session_runtime = desktop_session_runtime;
  return start_streaming_host(std::move(session_runtime), std::move(options));
}

}  // namespace larkspool::stream_host
