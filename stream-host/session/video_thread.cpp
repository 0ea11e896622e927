// The video thread body.
#include "stream-host/session/video_thread.h"

#include <thread>

#include <fmt/format.h>

#include "core/log/panic.h"
#include "platform/process/thread.h"

namespace larkspool::stream_host {

// Runs the pipeline on the calling thread, again and again, until a run ends well, the stream
// stops or a failure is final. A failure that asks for a rebuild goes round the loop after a
// pause; an exception, any other failure or a used-up limit sets the shared failed flag and sends
// one notice. The rebuild count covers the whole call, so there are at most seven runs: the first
// and six rebuilds.
void run_video_with_rebuilds(VideoParams params, const VideoPipelineRun& run,
                             const std::function<void(std::chrono::milliseconds)>& pause) {
  // Both best effort: a refusal leaves the thread as it was.
  platform::raise_current_thread_priority();
  platform::tighten_timer_slack();
  std::uint32_t rebuilds = 0;
  auto log = [&](std::string text) {
    stream_contract::send_host_event(params.events,
                                     stream_contract::HostEvent{stream_contract::HostEvent::Log{std::move(text)}});
  };
  for (;;) {
    core::Expected<void, stream_contract::VideoError> outcome;
    std::optional<std::string> panic;
    try {
      VideoParams fresh{params.request, params.socket, params.shared, params.events};
      outcome = run(fresh);
    } catch (...) {
      // An exception leaves no verdict in `outcome`, so each test below looks at `panic` first.
      panic = core::panic_message(std::current_exception()).value_or("?");
    }
    if (!panic && outcome) return;
    // A capture lost while the stream stops is the session's end taking its display away: a
    // rebuild then would outlive the session, capturing whatever display is left.
    auto stopping = [&] { return params.shared->lifecycle.stop.load() != 0; };
    if (!panic && outcome.error().rebuild && stopping()) return;
    if (!panic && outcome.error().rebuild && rebuilds < video_rebuild_limit) {
      ++rebuilds;
      log(fmt::format("vídeo: {}; se rehacen captura, compositor y codificador sin cortar la sesión (vez {})",
                      outcome.error().detail, rebuilds));
      // A new encoder shares no references with the old one, so the client needs a key frame to
      // pick the picture up again. The request is placed before the pause and waits for the next
      // run.
      params.shared->requests.key_frame_wanted.exchange(1);
      if (pause) {
        pause(video_rebuild_pause);
      } else {
        std::this_thread::sleep_for(video_rebuild_pause);
      }
      // The stop may arrive during the pause; without this second look a new capture would start
      // for a stream that is ending.
      if (stopping()) return;
      continue;
    }
    stream_contract::HostEvent::Notice notice;
    if (panic) {
      notice = stream_contract::notice("capture.error.system", fmt::format("panic: {}", *panic));
    } else if (outcome.error().rebuild) {
      notice = stream_contract::notice("capture.error.accessLost",
                                       fmt::format("{}; rehecha {} veces seguidas sin conseguir imagen",
                                                   outcome.error().detail, video_rebuild_limit));
    } else {
      notice = {outcome.error().key, std::move(outcome.error().detail)};
    }
    // The flag is set before the notice goes out, so whoever reacts to the notice can already see
    // it.
    params.shared->lifecycle.failed.exchange(1);
    stream_contract::send_host_event(params.events, stream_contract::HostEvent{std::move(notice)});
    return;
  }
}

}  // namespace larkspool::stream_host
