// The session runtime's loop: one branch per thing it waits on, handled one at a time.
#include "stream-host/session/runtime/session_runtime.h"

#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "core/async/last_steps.h"
#include "core/async/task.h"
#include "core/net/endpoint_text.h"
#include "platform/process/thread.h"
#include "stream-host/session/runtime/endpoint_binding.h"
#include "stream-host/session/runtime/media_address.h"
#include "stream-host/session/session_host.h"

namespace larkspool::stream_host {

namespace {

constexpr std::size_t media_receive_buffer = 2048;

// Blocking jobs of the runtime (thread joins, application ends) run here, never on a worker.
constexpr std::size_t runtime_pool_threads = 4;

}  // namespace

SessionRuntime::SessionRuntime(asio::any_io_executor executor, std::shared_ptr<const SessionHost> host,
                               SessionCommandReceiver commands, stream_contract::HostEventSender events,
                               std::optional<stream_contract::InputEventSender> input, SessionRuntimeOptions options)
    : strand_(core::own_strand(executor)),
      host_(std::move(host)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      input_(std::move(input)),
      options_(std::move(options)),
      timings_(options_.timings),
      services_(options_.services),
      pool_(runtime_pool_threads, options_.log, [] { platform::set_current_thread_name("sesion-bloqueo"); }),
      rtsp_channel_(core::mpsc_channel<RtspEvent>()),
      expected_client_(std::make_shared<ExpectedClientSlot>()),
      session_info_(std::make_shared<RtspSessionSlot>()),
      select_(strand_, options_.log) {}

asio::awaitable<core::Result<void>> SessionRuntime::run(SessionPorts ports, asio::ip::address lan_address) {
  auto endpoints = co_await bind_session_endpoints(strand_, ports, lan_address, timings_);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  video_socket_ = endpoints->video;
  control_socket_ = endpoints->control;
  audio_socket_ = endpoints->audio;
  bound_ = endpoints->ports;
  host_->media_sockets->set(MediaSockets{video_socket_, control_socket_, audio_socket_});

  describe_ = describe_config_for(*host_->config, services_.touch_and_pen_available);
  rtsp_task_ = TaskHandle::spawn(strand_,
                                 rtsp_accept_task(std::move(endpoints->rtsp), describe_, host_, expected_client_,
                                                  session_info_, rtsp_channel_.first, timings_.rtsp, options_.log),
                                 options_.log);
  if (options_.on_bound) options_.on_bound(bound_);

  add_branches();
  std::exception_ptr aborted;
  try {
    while (!shutting_down_) {
      co_await select_.handle_one();
      if (auto reason = std::exchange(pending_end_, std::nullopt)) co_await end_session(*reason);
    }
  } catch (...) {
    aborted = std::current_exception();
  }
  if (aborted) {
    // Aborted from outside: stop listening and let the sources go; only the RTSP server is waited
    // for, so that none of its connections outlives the runtime.
    select_.stop();
    session_info_->close();
    // The sockets belong to the executor this runtime ran on: none outlives the runtime in the slot.
    host_->media_sockets->set(std::nullopt);
    if (rtsp_task_) {
      rtsp_task_->abort();
      co_await asio::this_coro::reset_cancellation_state(core::ignore_cancellation);
      co_await rtsp_task_->join();
    }
    std::rethrow_exception(aborted);
  }
  select_.stop();
  host_->media_sockets->set(std::nullopt);
  asio::error_code ignored;
  video_socket_->close(ignored);
  control_socket_->close(ignored);
  audio_socket_->close(ignored);
  co_return core::Result<void>{};
}

// The branches, in this order: commands, RTSP, the display preparation's end, video, audio and
// control datagrams, then the two ticks. A datagram's bytes stay in its source's buffer until
// handled, so those branches release only after their handler.
void SessionRuntime::add_branches() {
  // Commands first: an input switch set before the client's next message holds for that message.
  select_.add_first_source(CommandSource(std::move(commands_)),
                           [this](SessionCommand command) { return handle_command(std::move(command)); });
  select_.add_channel(std::move(rtsp_channel_.second), [this](RtspEvent event) {
    return handle_announce(std::move(std::get<RtspEvent::Announce>(event.value).request));
  });
  select_.add_condition([this] { return display_prep_ && display_prep_->finished(); },
                        [this] { return handle_display_done(); });
  select_.add_source(
      DatagramSource(video_socket_, media_receive_buffer),
      [this](Datagram datagram) -> asio::awaitable<void> {
        handle_media_datagram(true, datagram);
        co_return;
      },
      core::Release::AfterHandling);
  select_.add_source(
      DatagramSource(audio_socket_, media_receive_buffer),
      [this](Datagram datagram) -> asio::awaitable<void> {
        handle_media_datagram(false, datagram);
        co_return;
      },
      core::Release::AfterHandling);
  select_.add_source(
      DatagramSource(control_socket_, enet_receive_buffer),
      [this](Datagram datagram) { return handle_control_datagram(datagram); }, core::Release::AfterHandling);
  // Both ticks serve a session only: with none, no timer wakes the host.
  auto in_session = [this] { return session_.has_value(); };
  select_.add_source(TickSource(strand_, timings_.service_tick, in_session, session_started_),
                     [this](Tick) { return handle_service_tick(); });
  select_.add_source(TickSource(strand_, timings_.second_tick, in_session, session_started_),
                     [this](Tick) { return handle_second_tick(); });
}

void SessionRuntime::start(core::OneshotSender<core::Result<void>> done, SessionPorts ports,
                           asio::ip::address lan_address) {
  auto handler = [self = shared_from_this(), done = std::move(done)](std::exception_ptr error,
                                                                     core::Result<void> result) mutable {
    if (!error) {
      done.send(std::move(result));
      return;
    }
    core::log_unless_cancelled(error, self->options_.log);
    done.send(core::fail(core::Errc::cancelled, "the session runtime stopped"));
  };
  asio::co_spawn(strand_, run(ports, lan_address),
                 asio::bind_cancellation_slot(run_signal_.slot(), std::move(handler)));
}

void SessionRuntime::abort() {
  asio::post(strand_, [self = shared_from_this()] { self->run_signal_.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> SessionRuntime::handle_command(SessionCommand command) {
  if (auto* launch = std::get_if<SessionCommand::Launch>(&command.value)) {
    co_await handle_launch(std::move(launch->record));
  } else if (std::holds_alternative<SessionCommand::Cancel>(command.value)) {
    pending_end_ = stream_contract::EndReason::Cancelled;
  } else if (std::holds_alternative<SessionCommand::Shutdown>(command.value)) {
    co_await shutdown();
  } else if (auto* quality = std::get_if<SessionCommand::QualityChange>(&command.value)) {
    if (session_ && session_->video) {
      stream_contract::apply_quality_change(session_->video->shared->requests, quality->bitrate_kbps, quality->fps,
                                            quality->repair_percent);
    }
  } else if (auto* tuning = std::get_if<SessionCommand::TuningChange>(&command.value)) {
    if (session_ && session_->video) session_->video->shared->requests.tuning.set(tuning->tuning);
  } else if (auto* input = std::get_if<SessionCommand::InputSwitchesChange>(&command.value)) {
    if (session_) follow_input_switches(*session_, input->allowed);
  }
}

// The switches the page or config.ini set, for the client's next message; a change is said once.
// What the client holds on a device switched off is let go first.
void SessionRuntime::follow_input_switches(ActiveSession& session, const stream_contract::InputAllow& allowed) {
  if (allowed == session.messages.input) return;
  auto releases = releases_switched_off(session.messages, allowed);
  session.messages.input = allowed;
  if (input_) {
    for (const auto& release : releases) input_->send(release);
  }
  stream_contract::log_event(events_, input_switches_change_text(allowed));
}

void SessionRuntime::handle_media_datagram(bool video, const Datagram& datagram) {
  if (datagram.error || !session_) return;
  auto& session = *session_;
  auto& destination = video ? session.video_destination : session.audio_destination;
  MediaAddressFacts facts;
  facts.client_ip = session.client_ip;
  facts.control_connected = session.control.peer && session.control.peer->state == EnetPeerState::Connected;
  facts.control_peer = session.control.peer_address;
  facts.ping_payload = video ? session.video_ping_payload : session.audio_ping_payload;
  facts.destination = destination;
  facts.other_destination = video ? session.audio_destination : session.video_destination;
  facts.shared_socket_reported = session.shared_socket_reported;
  auto learnt = learn_media_address(facts, datagram.from, datagram.bytes);
  if (!learnt) return;

  const auto& source = learnt->destination;
  destination = source;
  if (video) {
    if (session.video) stream_contract::set_media_peer_address(session.video->shared->requests, source);
    stream_contract::send_host_event(events_,
                                     stream_contract::HostEvent{stream_contract::HostEvent::VideoTarget{source}});
  } else {
    if (session.audio) stream_contract::set_audio_peer_address(*session.audio->shared, source);
    stream_contract::send_host_event(events_,
                                     stream_contract::HostEvent{stream_contract::HostEvent::AudioTarget{source}});
  }
  if (learnt->shared_socket) {
    session.shared_socket_reported = true;
    stream_contract::notice_event(
        events_, "host.error.sharedStreamSocket",
        fmt::format("video and audio pinged from {}", core::endpoint_text(source.address(), source.port())));
  }
}

asio::awaitable<core::Result<void>> run_stream_session(std::shared_ptr<const SessionHost> host,
                                                       SessionCommandReceiver commands,
                                                       stream_contract::HostEventSender events,
                                                       std::optional<stream_contract::InputEventSender> input,
                                                       SessionPorts ports, asio::ip::address lan_address,
                                                       SessionRuntimeOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto runtime = std::make_shared<SessionRuntime>(executor, std::move(host), std::move(commands), std::move(events),
                                                  std::move(input), std::move(options));
  // The runtime runs on a strand of its own; its end comes back through a one-shot channel (g++ 12
  // miscompiles awaiting co_spawn onto a strand: the strand is released twice).
  auto [done_tx, done_rx] = core::oneshot_channel<core::Result<void>>();
  runtime->start(std::move(done_tx), ports, lan_address);
  std::optional<core::Result<void>> result;
  std::exception_ptr stopped;
  try {
    result = co_await done_rx.recv();
  } catch (...) {
    stopped = std::current_exception();
  }
  if (stopped) {
    // Stopped from outside: the runtime is ended before this returns, so that nothing of it (its
    // sockets on this executor among it) outlives its owner.
    runtime->abort();
    co_await asio::this_coro::reset_cancellation_state();
    co_await done_rx.recv();
    std::rethrow_exception(stopped);
  }
  if (!result) co_return core::fail(core::Errc::cancelled, "the session runtime ended without an answer");
  co_return std::move(*result);
}

asio::awaitable<void> session_runtime_task(std::shared_ptr<const SessionHost> host, SessionCommandReceiver commands,
                                           stream_contract::HostEventSender events,
                                           std::optional<stream_contract::InputEventSender> input, SessionPorts ports,
                                           asio::ip::address lan_address, SessionRuntimeOptions options) {
  auto log = options.log;
  auto result = co_await run_stream_session(std::move(host), std::move(commands), std::move(events), std::move(input),
                                            ports, lan_address, std::move(options));
  if (!result) log.line("host de streaming: el runtime de sesión terminó: " + core::describe_error(result.error()));
}

}  // namespace larkspool::stream_host
