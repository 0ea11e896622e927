// A session from launch to teardown: the launch itself, the display preparation beside it, the
// stream start once the client has announced, and the end, whatever ended it.
#include "stream-host/session/runtime/session_runtime.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "core/log/panic.h"
#include "core/random_bytes.h"
#include "stream-host/session/media_start.h"
#include "stream-host/session/session_host.h"

namespace larkspool::stream_host {

// Follows a session through its whole life. handle_launch publishes the payloads and ports for
// RTSP, starts the application and the display preparation, and stores the session; an ANNOUNCE
// then starts the stream, or is parked until the displays are done. Every end of a stored session
// passes through take_and_end, which empties session_ before it waits for anything. The display
// work is chained through restore_task_: a teardown may leave a restore there, and the next
// preparation or the shutdown waits for it.
std::string ping_payload_text(std::uint64_t value) {
  std::string text;
  // Lowest byte first, two digits each, so the text has 16 digits: 0x0123456789ABCDEF gives
  // "EFCDAB8967452301".
  for (int i = 0; i < 8; ++i) text += fmt::format("{:02X}", static_cast<unsigned>((value >> (8 * i)) & 0xFF));
  return text;
}

// None when all three switches are on, so the caller logs nothing; with mouse and gamepad off the
// names read "ratón y mando".
std::optional<std::string> input_switches_text(const stream_contract::InputAllow& input) {
  std::vector<std::string_view> off;
  if (!input.mouse) off.push_back("ratón");
  if (!input.keyboard) off.push_back("teclado");
  if (!input.gamepad) off.push_back("mando");
  if (off.empty()) return std::nullopt;
  std::string names;
  for (std::size_t i = 0; i < off.size(); ++i) {
    if (i > 0) names += " y ";
    names += off[i];
  }
  return fmt::format("entrada del cliente: {} desactivado(s) por ajuste del PC", names);
}

std::string input_switches_change_text(const stream_contract::InputAllow& input) {
  auto name = [](bool on) { return on ? "sí" : "no"; };
  return fmt::format("entrada del cliente: cambian los ajustes en plena sesión; ratón {}, teclado {}, mando {}",
                     name(input.mouse), name(input.keyboard), name(input.gamepad));
}

namespace {

// The payloads name this session's peer to the media ports: without fresh bytes no launch is safe.
std::uint64_t random_u64() {
  auto bytes = core::random_array<8>();
  if (!bytes) core::panic(bytes.error().detail);
  std::uint64_t value = 0;
  std::memcpy(&value, bytes->data(), sizeof value);
  return value;
}

}  // namespace

// Replaces any session in progress, then builds the new one in a local variable and moves it into
// session_ only when the application has started. An application that fails to start thus leaves
// session_ empty, and the half-built session goes straight to end_stream.
asio::awaitable<void> SessionRuntime::handle_launch(LaunchRecord record) {
  // The PC's output stays where the replaced session moved it: the new session takes over putting
  // it back, so the PC's speakers never play between the two.
  std::unique_ptr<OutputRestoreGuard> kept_output;
  if (session_) {
    // While the replaced session ends, a SETUP waits for this launch rather than take the old
    // session's payloads.
    session_info_->set(std::nullopt);
    expected_client_->set(std::nullopt);
    // Must come before take_and_end, which moves the whole session, and any guard still in it,
    // into end_stream.
    kept_output = std::move(session_->output_guard);
    co_await take_and_end(stream_contract::EndReason::Replaced);
  }

  RtspSessionInfo info;
  info.video_ping_payload = ping_payload_text(random_u64());
  info.audio_ping_payload = ping_payload_text(random_u64());
  // The set low bit keeps the value from being zero: 0x1234 becomes 0x1235, and 0 becomes 1.
  info.connect_data = static_cast<std::uint32_t>(random_u64()) | 1;
  info.video_udp_port = bound_.video;
  info.audio_udp_port = bound_.audio;
  info.control_udp_port = bound_.control;
  info.launch_serial = record.serial;
  session_info_->set(info);

  // The client's name comes from its pairing record.
  std::string client_name = record.uniqueid;
  // The pairing record is looked up by paired_key, or by uniqueid when that is empty. Without a
  // record, or with an empty device name in it, the uniqueid serves as the client's name.
  std::string client_key = record.paired_key.empty() ? record.uniqueid : record.paired_key;
  host_->paired->read([&](const PairedClients& clients) {
    auto found = clients.by_unique_id.find(client_key);
    if (found != clients.by_unique_id.end() && !found->second.device_name.empty()) {
      client_name = found->second.device_name;
    }
  });
  stream_contract::send_host_event(events_,
                                   stream_contract::HostEvent{stream_contract::HostEvent::Launched{client_name}});

  auto now = Clock::now();
  ActiveSession session;
  session.client_name = client_name;
  session.client_uniqueid = client_key;
  session.app_id = record.appid;
  session.client_ip = record.client_address;
  session.key = record.rikey;
  session.video_ping_payload = info.video_ping_payload;
  session.audio_ping_payload = info.audio_ping_payload;
  // The session, its control link and the peer must all carry the value published in `info`, as
  // that is the one the client is given over RTSP.
  session.connect_data = info.connect_data;
  session.control.connect_data = info.connect_data;
  session.control.expected_ip = record.client_address;
  session.control.peer = enet_peer_new(info.connect_data, now);
  session.control.last_heard = now;
  session.messages.input = host_->input_switches->read();
  // Copied out because the next line moves the record away, and the application is still needed
  // for the launch and the display preparation.
  auto app = record.app;
  session.launch = std::move(record);
  session.output_guard = std::move(kept_output);

  if (auto text = input_switches_text(session.messages.input)) stream_contract::log_event(events_, *text);

  if (app) {
    auto launched = launch_application(*app, host_->config->search_path);
    if (!launched) {
      stream_contract::notice_event(events_, app_launch_error_key,
                                    fmt::format("launch '{}': {}", app->title, app_launch_error_text(launched.error())),
                                    launched.error().why);
      // No session follows: the RTSP server must not hand out this one's payloads.
      session_info_->set(std::nullopt);
      auto context = teardown_context();
      // The session was never stored in session_, so take_and_end would find nothing; it is ended
      // directly, and the kept output guard goes with it.
      if (auto restore = co_await end_stream(std::move(session), context, stream_contract::EndReason::AppExited)) {
        restore_task_ = std::move(restore);
      }
      co_return;
    }
    // A launch can succeed with a null pointer; then there is no process to announce or to keep in
    // the session.
    if (*launched) {
      stream_contract::send_host_event(events_, stream_contract::HostEvent{stream_contract::HostEvent::AppStarted{
                                                    app->id, static_cast<std::uint32_t>((*launched)->pid)}});
      session.app = std::move(*launched);
    }
  }

  // Comes before the move into session_, since the display request is built from this local.
  start_display_prep(session, app);
  expected_client_->set(session.client_ip);
  session_ = std::move(session);
  // Waiters are woken last, so they find session_ and the expected client already set.
  session_started_->notify_waiters();
}

// The display preparation runs in a task of its own; it starts only once the previous session's
// restore has finished, so the two never work on the displays at the same time.
void SessionRuntime::start_display_prep(const ActiveSession& session, const std::optional<AppEntry>& app) {
  if (!services_.prepare_displays) {
    display_prep_.reset();
    return;
  }
  auto run = std::make_shared<DisplayPrepRun>();
  DisplayRequest request{session.client_name, session.launch.width,        session.launch.height,
                         session.launch.fps,  session.launch.display_mode, session.launch.hdr_mode,
                         session.launch.sops};
  // Everything comes in as a parameter, not a capture: the coroutine's frame then owns it, while
  // the lambda object itself is gone as soon as this method returns.
  auto body = [](std::shared_ptr<DisplayPrepRun> run, std::shared_ptr<TaskHandle> previous_restore,
                 DisplayPrepare prepare, DisplayRequest request, std::optional<AppEntry> app,
                 std::shared_ptr<const HostConfig> config, stream_contract::HostEventSender events,
                 std::shared_ptr<SessionRuntime> runtime) -> asio::awaitable<void> {
    core::Result<DisplayPrepOutcome> result = core::fail(core::Errc::cancelled, "cancelled");
    try {
      if (previous_restore) co_await previous_restore->join();
      result = co_await prepare(std::move(request), std::move(app), std::move(config), std::move(events));
    } catch (const asio::system_error& e) {
      // An aborted wait is reported as a cancellation, any other system error as an I/O failure.
      // No exception leaves the body, so a result is stored and the runtime woken on these paths
      // too.
      result = e.code() == asio::error::operation_aborted ? core::fail(core::Errc::cancelled, "cancelled")
                                                          : core::fail(core::Errc::io, e.what());
    } catch (...) {
      result = core::fail(core::Errc::io, core::panic_message(std::current_exception()).value_or("panic"));
    }
    {
      // The result is stored before the wake, so whoever is woken by it finds it there; the inner
      // scope releases the lock first.
      std::lock_guard lock(run->mutex);
      run->result = std::move(result);
    }
    runtime->select_.wake();
  };
  // The task holds the runtime through shared_from_this, so `select_` is still there when it wakes
  // it, however long the preparation takes.
  run->task = TaskHandle::spawn(strand_,
                                body(run, restore_task_, services_.prepare_displays, std::move(request), app,
                                     host_->config, events_, shared_from_this()),
                                options_.log);
  display_prep_ = std::move(run);
}

// Used when a session ends with its preparation still running: it waits for the task instead of
// aborting it and puts the outcome into the session, so that the teardown knows what was done to
// the displays. Emptying display_prep_ first leaves handle_announce nothing to park for.
asio::awaitable<void> SessionRuntime::wait_display_prep(ActiveSession& session) {
  auto run = std::exchange(display_prep_, nullptr);
  if (!run) co_return;
  co_await run->task->join();
  auto result = run->take();
  if (result) {
    session.display = std::move(*result);
  } else {
    stream_contract::log_event(
        events_, fmt::format("aviso: la preparación de la pantalla se interrumpió ({}); lo que quedara a medias lo "
                             "recoge el próximo arranque por sus testigos",
                             result.error().detail));
  }
}

asio::awaitable<void> SessionRuntime::handle_announce(stream_contract::StreamParameters request) {
  if (!session_) co_return;
  if (display_prep_) {
    // There is one parking place: a second ANNOUNCE before the displays are ready replaces the
    // first, and the stream starts with the newer parameters.
    session_->parked_request = std::move(request);
    stream_contract::log_event(
        events_, "vídeo: el aparato ya ha anunciado; la tubería arranca en cuanto la pantalla esté lista");
    co_return;
  }
  co_await start_stream_now(std::move(request));
}

// To be called only while display_prep_ is set and its task has stored a result, as the run is
// used without a null check. A failed preparation does not stop the stream: a parked request is
// started either way.
asio::awaitable<void> SessionRuntime::handle_display_done() {
  auto run = std::exchange(display_prep_, nullptr);
  auto result = run->take();
  if (!session_) co_return;
  if (result) {
    session_->display = std::move(*result);
  } else {
    stream_contract::log_event(
        events_, fmt::format("aviso: la preparación de la pantalla se interrumpió ({}); se transmite la pantalla "
                             "de siempre",
                             result.error().detail));
  }
  // The exchange empties the place before the start suspends, so one parked request starts one
  // stream.
  if (auto parked = std::exchange(session_->parked_request, std::nullopt))
    co_await start_stream_now(std::move(*parked));
}

asio::awaitable<void> SessionRuntime::start_stream_now(stream_contract::StreamParameters request) {
  MediaStartContext context{.video_socket = video_socket_,
                            .audio_socket = audio_socket_,
                            .events = events_,
                            .host = host_,
                            .services = &services_,
                            .pool = &pool_,
                            .join_limit = timings_.join_limit,
                            .left_behind = &left_behind_,
                            .log = options_.log};
  // Needs a stored session. The context lends pointers to the runtime's own members, so it must
  // not outlive this call.
  auto failure = co_await start_stream(*session_, request, context);
  if (failure) {
    // The system refused a media thread: this session ends, the runtime goes on.
    bool audio = failure->thread == MediaStartFailure::Thread::Audio;
    stream_contract::log_event(events_, fmt::format("no se pudo crear el {}; se cierra la sesión", failure->text));
    stream_contract::notice_event(events_, audio ? "audio.error.system" : "capture.error.system", failure->text);
    // The end is only requested here, not carried out, so the session is still in place when this
    // returns.
    pending_end_ = stream_contract::EndReason::PipelineFailed;
  }
}

// Does nothing without a session, so it may be called at any time. session_ is emptied before the
// first wait, and whatever runs meanwhile sees no session instead of one half torn down.
asio::awaitable<void> SessionRuntime::take_and_end(stream_contract::EndReason reason) {
  if (!session_) co_return;
  ActiveSession session = std::move(*session_);
  session_.reset();
  // Comes before end_stream so that the teardown neither overlaps the display preparation nor
  // misses its outcome.
  co_await wait_display_prep(session);
  auto context = teardown_context();
  // The old restore task is replaced only when this teardown returns a new one; otherwise the next
  // preparation still waits for the old.
  if (auto restore = co_await end_stream(std::move(session), context, reason)) restore_task_ = std::move(restore);
}

// The slots are cleared before the teardown, which can take a while, so that RTSP does not hand
// out the ending session's payloads meanwhile.
asio::awaitable<void> SessionRuntime::end_session(stream_contract::EndReason reason) {
  session_info_->set(std::nullopt);
  expected_client_->set(std::nullopt);
  co_await take_and_end(reason);
}

// The order matters: the RTSP task is stopped and joined first, so it serves no client during the
// teardown; then the session ends, and the last restore is awaited. Only after that are the media
// sockets withdrawn from the host.
asio::awaitable<void> SessionRuntime::shutdown() {
  shutting_down_ = true;
  if (rtsp_task_) {
    rtsp_task_->abort();
    co_await rtsp_task_->join();
  }
  // Requests still waiting for a launch's session are answered now: none comes any more.
  session_info_->close();
  session_info_->set(std::nullopt);
  expected_client_->set(std::nullopt);
  co_await take_and_end(stream_contract::EndReason::Cancelled);
  if (restore_task_) co_await restore_task_->join();
  host_->media_sockets->set(std::nullopt);
}

// Built afresh for each teardown. It holds plain pointers to the control socket and to members of
// the runtime, so both must outlive the end_stream call that receives it.
TeardownContext SessionRuntime::teardown_context() {
  return TeardownContext{.control_socket = control_socket_.get(),
                         .host = host_,
                         .events = events_,
                         .services = &services_,
                         .pool = &pool_,
                         .join_limit = timings_.join_limit,
                         .app_end_grace = timings_.app_end_grace,
                         .app_end_limit = timings_.app_end_limit,
                         .left_behind = &left_behind_,
                         .log = options_.log};
}

}  // namespace larkspool::stream_host
