// Launches reaching the session runtime on loopback: the input switches they carry, SETUPs that wait
// for them, the application's exit, failed and replacing launches, the display work they order.
#include "stream-host/tests/session/session_runtime_rig.h"

namespace larkspool::stream_host {
namespace {

using namespace session_rig;

// Runs the session runtime on loopback sockets and checks what a launch does to its client and to
// the host's events. With RuntimeOnLoopback, launch() writes the record into the running slot and
// then sends the Launch command; negotiate() waits until the runtime has taken the launches sent
// and makes three SETUPs, whose answers carry the ping payloads and connect data used later.
// Results come back as host events, which a wait marks as taken while drain() still returns them,
// and as input records, RTSP replies and control messages. The last case runs the host task alone,
// against a port already held.
TEST(SessionRuntime, ALaunchTakesTheInputSwitchesAsTheyAreNow) {
  RuntimeOnLoopback host(program_logged());
  // Set before the launch, so the session begins with the pointer off and has no change to
  // announce. The loop at the end checks both sides: one line said at launch, none about a change
  // mid-session.
  host.host().input_switches->set(stream_contract::InputAllow{.mouse = false, .keyboard = true, .gamepad = true});
  host.launch();
  auto negotiated = host.negotiate();
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  // A dropped input gives nothing to wait for, so an allowed key follows the move on the same
  // connection. If the key is the first record to come out, the move was discarded rather than
  // merely late.
  ASSERT_TRUE(peer->send_message(tk::relative_mouse_message(-3, 7)).has_value());
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto first = host.wait_input();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, stream_contract::key_event(0x41, true));  // the move before it was dropped
  std::size_t said_at_launch = 0;
  // drain() also returns events that earlier waits took, so the count covers the session from its
  // launch.
  for (const auto& event : host.drain()) {
    auto* log = std::get_if<stream_contract::HostEvent::Log>(&event.value);
    if (!log) continue;
    if (log->text == "entrada del cliente: ratón desactivado(s) por ajuste del PC") ++said_at_launch;
    EXPECT_FALSE(log->text.starts_with("entrada del cliente: cambian los ajustes")) << log->text;
  }
  EXPECT_EQ(said_at_launch, 1u);
}

// The page turns the pointer off while a client streams: the session takes it as the change
// arrives, with no message of the client's in between, says so once, and the client's very next
// move is dropped.
TEST(SessionRuntime, ASwitchSetWhileASessionRunsHoldsForTheVeryNextInput) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  auto negotiated = host.negotiate();
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  // The control connection is already up here, so the switch changes under a live session instead
  // of being read at its launch.
  host.host().input_switches->set(stream_contract::InputAllow{.mouse = false, .keyboard = true, .gamepad = true});
  const std::string change = "entrada del cliente: cambian los ajustes en plena sesión; ratón no, teclado sí, mando sí";
  // The line shows that the session has taken the switch. Sending the move before it would race
  // the change, and the move could still be let through.
  ASSERT_TRUE(host.wait_log(change));
  ASSERT_TRUE(peer->send_message(tk::relative_mouse_message(-3, 7)).has_value());
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto first = host.wait_input();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, stream_contract::key_event(0x41, true));  // the move before it was dropped
  // wait_log above already took one such line, but drain() keeps taken events, so the expected
  // count is 1 and not 0.
  std::size_t said = 0;
  for (const auto& event : host.drain()) {
    auto* log = std::get_if<stream_contract::HostEvent::Log>(&event.value);
    if (log && log->text.starts_with("entrada del cliente: cambian los ajustes")) ++said;
  }
  EXPECT_EQ(said, 1u);
}

// A launch that replaces the running session while the runtime is still ending it (its
// application shrugs off the polite stop, so the end takes the grace period): a SETUP sent
// meanwhile waits for the new session and gets its payloads, never the ending one's. Another
// device's SETUP gets nothing.
TEST(SessionRuntime, ASetupWaitsForTheLaunchOnItsWay) {
  testing::TempFolder folder;
  auto script = folder.path() / "terco.sh";
  // An ignored signal stays ignored across exec, so the sleep that replaces the shell also
  // disregards TERM. That keeps the first session ending long enough for the SETUPs below to
  // arrive meanwhile.
  testing::write_all(script, "#!/bin/sh\ntrap '' TERM\nexec sleep 30\n");
  // The script is itself the launch target, so it needs its execute bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  RuntimeOnLoopback host(program_logged());
  host.launch(AppEntry{
      .id = 6, .title = "Terco", .target = script.string(), .session_follows_app = true, .close_with_session = true});
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::AppStarted>());
  // No ANNOUNCE: this negotiation is only for the old session's video ping, which the new one is
  // compared with.
  auto first = host.negotiate({}, false);

  host.launch(sleep_entry());
  auto port = host.ports().rtsp;
  auto stranger = std::async(std::launch::async, [port] {
    return tk::rtsp_exchange_from("127.0.0.2", port,
                                  "SETUP rtsp://127.0.0.1/streamid=video/0/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  });
  auto setup = tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 3);
  ASSERT_TRUE(setup.has_value()) << setup.error().detail;
  EXPECT_EQ(setup->status, 200);
  // A missing header becomes an empty string, which the size check then catches.
  auto ping = setup->header("X-SS-Ping-Payload").value_or("");
  EXPECT_EQ(ping.size(), 16u);
  EXPECT_NE(ping, first.video_ping);
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::Replaced);
  auto seen = stranger.get();
  ASSERT_TRUE(seen.has_value()) << seen.error().detail;
  EXPECT_EQ(*seen, "");  // closed unanswered

  // The payload is the new session's: its ping is taken.
  auto from = send_udp(host.ports().video, ping);
  auto target = host.wait_event<stream_contract::HostEvent::VideoTarget>();
  ASSERT_TRUE(target.has_value());
  // send_udp returns the local port the system gave its socket, so a match means that this very
  // datagram set the video target.
  EXPECT_EQ(target->address.port(), from);
}

// A SETUP read while its launch is on its way is answered as soon as what ends its wait comes:
// the launch's session as the runtime takes the launch, the launch's cancellation, or the
// runtime's stop, which leaves no wait behind. The launch wait is far past the test's guard.
TEST(SessionRuntime, ASetupWaitingForALaunchIsAnsweredWhenTheWaitEnds) {
  // One way for the wait to end: the action that ends it and the status the waiting SETUP must
  // then get.
  struct Case {
    const char* what;
    std::function<void(RuntimeOnLoopback&, LaunchRecord)> end_wait;
    int status;
  };
  // The record is already in the running slot when end_wait runs. The first case sends it to the
  // runtime, cancel() empties the slot and sends Cancel, and shutdown() stops the runtime with the
  // record still there.
  const Case cases[] = {
      {"the launch's session comes",
       [](RuntimeOnLoopback& host, LaunchRecord record) { host.send_launch(std::move(record)); }, 200},
      {"the launch is cancelled", [](RuntimeOnLoopback& host, LaunchRecord) { host.cancel(); }, 503},
      {"the runtime stops", [](RuntimeOnLoopback& host, LaunchRecord) { EXPECT_TRUE(host.shutdown().has_value()); },
       503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRuntimeOptions options{.log = core::program_log()};
    options.timings.rtsp.launch_wait = 24h;
    RuntimeOnLoopback host(std::move(options));
    // Fills the running slot without sending the Launch command, which is the state of a launch on
    // its way: the RTSP side can see it while the runtime has not heard of it.
    auto record = host.hold_launch();
    auto setup = tk::rtsp_call_from("127.0.0.1", host.ports().rtsp,
                                    "SETUP rtsp://127.0.0.1/streamid=video/0/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_TRUE(setup.has_value()) << setup.error().detail;
    // The server must have read the request before the wait is ended. Otherwise the cancellation
    // could come first, and a SETUP that finds no launch gets 503 as well, so the case would pass
    // without any wait.
    ASSERT_TRUE(tk::eventually([&] { return setup->read_by_server(); }));
    c.end_wait(host, record);
    auto text = setup->reply(tk::wait_guard);
    ASSERT_TRUE(text.has_value()) << text.error().detail;
    auto reply = tk::parse_rtsp_reply(*text);
    ASSERT_TRUE(reply.has_value()) << *text;
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->header("X-SS-Ping-Payload").value_or("").size(), 16u);
    }
  }
}

// The application prints on both outputs and exits with 3. As the session follows it, its exit
// must end the session, and AppEnded must carry the status and the last words for the user.
TEST(SessionRuntime, ApplicationExitEndsAFollowingSessionSayingHowItEnded) {
  RuntimeOnLoopback host(program_logged());
  host.launch(
      AppEntry{.id = 6,
               .title = "Corto",
               .target = "/bin/sh",
               .args = "-c 'echo \"no encuentro los datos\"; printf \"\\n\\tfalta: partida.sav\\n\" >&2; exit 3'",
               .session_follows_app = true});
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::AppStarted>());
  auto outcome = host.wait_event<stream_contract::HostEvent::AppEnded>();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->app_id, 6u);
  EXPECT_EQ(outcome->title, "Corto");
  EXPECT_EQ(outcome->exit_status, 3u);
  // Lines from stdout and stderr end up in one list. The printf writes a newline, a tab, the text
  // and a newline: the blank line is left out and the tab trimmed, so two entries remain.
  EXPECT_EQ(outcome->last_lines, (std::vector<std::string>{"no encuentro los datos", "falta: partida.sav"}));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::AppExited);
}

// A target that cannot be spawned gives a notice and ends the session as AppExited, with no
// AppStarted and without the displays being touched.
TEST(SessionRuntime, FailedLaunchEndsTheNewSessionAtOnce) {
  SessionRuntimeOptions options{.log = core::program_log()};
  // Atomic because the runtime's threads would raise it while the test thread reads it. It is
  // declared before the host, so it outlives the runtime that holds a reference to it.
  std::atomic<int> prepared{0};
  options.services.prepare_displays = [&prepared](
                                          DisplayRequest, std::optional<AppEntry>, std::shared_ptr<const HostConfig>,
                                          stream_contract::HostEventSender) -> asio::awaitable<DisplayPrepOutcome> {
    ++prepared;
    co_return DisplayPrepOutcome{};
  };
  RuntimeOnLoopback host(std::move(options));
  host.launch(AppEntry{.id = 4, .title = "Roto", .target = "/nonexistent/juego.exe"});
  auto notice = host.wait_event<stream_contract::HostEvent::Notice>();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->key, "host.apps.error.spawn");
  // Only the beginning is compared; what follows the prefix is left open.
  EXPECT_TRUE(notice->detail.starts_with("no se pudo arrancar la aplicación: launch 'Roto': spawn failed: "))
      << notice->detail;
  // The page's reason names the application and the path, for the page to say in its language.
  EXPECT_EQ(notice->why,
            (core::PageReason{"host.launch.why.missing", {{"title", "Roto"}, {"path", "/nonexistent/juego.exe"}}}));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::AppExited);
  // all_events() shuts the runtime down first, so the absence of AppStarted holds for its whole
  // run, and the counter below is read after the runtime has returned.
  for (const auto& event : host.all_events())
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::AppStarted>(event.value));
  EXPECT_EQ(prepared.load(), 0);
}

// The first launch's application closes with its session, so replacing that session must also
// leave its process gone.
TEST(SessionRuntime, ALaunchReplacesTheRunningSession) {
  RuntimeOnLoopback host(program_logged());
  host.launch(sleep_entry());
  auto first = host.wait_event<stream_contract::HostEvent::AppStarted>();
  ASSERT_TRUE(first.has_value());
  host.launch();
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::Replaced);
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  // Signal 0 delivers nothing and only asks whether the process exists. A nonzero result means
  // that it has gone and been reaped, since a zombie would still answer 0.
  EXPECT_NE(::kill(static_cast<pid_t>(first->pid), 0), 0);
  // The replacing launch's record stays for the server information.
  EXPECT_TRUE(host.host().launch->running.get().value().has_value());
}

// Refuses one media thread at a time, video and then audio, and follows the failure to the notice,
// the session's end and the client's control connection.
TEST(SessionRuntime, AMediaThreadTheSystemRefusesEndsOnlyThatSession) {
  struct Case {
    std::string_view refused;  // the thread the system refuses
    std::string_view text;     // how the notice's detail (the log's words) begins
    std::string_view key;
  };
  for (const Case& c :
       {Case{video_thread_name, "la captura de pantalla dio un error: hilo de vídeo: ", "capture.error.system"},
        Case{audio_thread_name, "el sistema de sonido dio un error: hilo de audio: ", "audio.error.system"}}) {
    SCOPED_TRACE(c.refused);
    SessionRuntimeOptions options{.log = core::program_log()};
    // Declared before the host because the body it hands out keeps a pointer to it, and the
    // pipeline may run until the host is destroyed.
    FakeVideo video;
    options.services.media.video = video.body();
    options.services.media.audio = [](AudioParams) {};
    // Fails for the named thread alone and starts any other for real, so one media thread may
    // already be running when its partner is refused.
    options.services.start_thread = [refused = std::string(c.refused)](std::string name, std::function<void()> body,
                                                                       core::Log log) -> core::Result<MediaThread> {
      if (name == refused) return core::fail(core::Errc::io, "Resource temporarily unavailable");
      return MediaThread::start(std::move(name), std::move(body), std::move(log));
    };
    RuntimeOnLoopback host(std::move(options));
    host.launch();
    // ANNOUNCE is held back until the control peer is connected, so that the client has a
    // connection on which to hear of the failure.
    auto negotiated = host.negotiate({}, false);
    auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
    peer->use_key(session_key);
    // The ANNOUNCE itself is answered 200; the refused thread shows afterwards, through the notice
    // and the session's end.
    ASSERT_EQ(tk::rtsp_request(host.ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", 9, {}, tk::announce_body({}))->status,
              200);
    // The filter passes over notices on other matters, which would otherwise be taken as the first
    // match.
    auto notice = host.wait_event<stream_contract::HostEvent::Notice>(
        [](const stream_contract::HostEvent::Notice& n) { return n.key.ends_with(".system"); });
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->key, c.key);
    EXPECT_TRUE(notice->detail.starts_with(c.text)) << notice->detail;
    auto ended = host.wait_ended();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->reason, stream_contract::EndReason::PipelineFailed);
    auto termination = peer->wait_message_of(0x0109, testkit::wait_guard);
    ASSERT_TRUE(termination.has_value());
    EXPECT_EQ(termination->payload, (Bytes{0x80, 0x0E, 0x94, 0x03}));
    // The runtime goes on: the next launch is served.
    host.launch();
    EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  }
}

// A small grey picture whose capture is lost after its run's first two pictures, as when the
// output comes back with another size each time.

TEST(SessionRuntime, DisplayWorkIsOrderedAndAnnouncesWait) {
  // Records the display steps in the order they happen. The lock is needed because the coroutines
  // run on the rig's two threads and the test thread reads the entries at the end.
  struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
    }
  };
  auto journal = std::make_shared<Journal>();
  SessionRuntimeOptions options{.log = core::program_log()};
  options.services.prepare_displays =
      [journal](DisplayRequest request, std::optional<AppEntry>, std::shared_ptr<const HostConfig>,
                stream_contract::HostEventSender) -> asio::awaitable<DisplayPrepOutcome> {
    journal->add("prepare " + request.client);
    // The pause leaves time for the client to announce before the display is ready. Together with
    // the one in the restore it would also expose overlap: a preparation begun too early would put
    // its entry between "restore" and "restored".
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    journal->add("prepared");
    // What the display side changed reaches its restore as it left it.
    co_return DisplayPrepOutcome{.capture_display = "VIRTUAL1", .changes = {.primary = "HDMI-1"}};
  };
  options.services.restore_displays = [journal](DisplayPrepOutcome outcome, std::shared_ptr<const HostConfig>,
                                                stream_contract::HostEventSender) -> asio::awaitable<void> {
    // Writes down the outcome it was handed, with "-" for a missing value, so "restore VIRTUAL1
    // HDMI-1" shows that both fields came through from the preparation.
    journal->add("restore " + outcome.capture_display.value_or("-") + " " + outcome.changes.primary.value_or("-"));
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    journal->add("restored");
  };
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));

  host.launch();
  host.negotiate();  // announced while the display is prepared: parked
  // This line shows that the ANNOUNCE really arrived ahead of the display; without it the case
  // could pass with nothing ever parked.
  EXPECT_TRUE(host.wait_log("vídeo: el aparato ya ha anunciado; la tubería arranca en cuanto la pantalla esté lista"));
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  // Null would mean that no pipeline run began within the guard; a record shows that the parked
  // announcement was taken up.
  ASSERT_NE(video.wait(1), nullptr);

  host.cancel();
  ASSERT_TRUE(host.wait_ended());
  host.launch();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  // The second session is stopped without a client having negotiated. Its preparation must still
  // finish and be undone before the shutdown returns.
  EXPECT_TRUE(host.shutdown().has_value());
  std::lock_guard lock(journal->mutex);
  // Two full rounds in strict order: the second "prepare" comes after the first "restored",
  // although its launch was sent as soon as the first session had ended. The client name is the
  // one the rig pairs under "phone-1".
  EXPECT_EQ(journal->entries,
            (std::vector<std::string>{"prepare Móvil de prueba", "prepared", "restore VIRTUAL1 HDMI-1", "restored",
                                      "prepare Móvil de prueba", "prepared", "restore VIRTUAL1 HDMI-1", "restored"}));
}

// Starts the host's task on an RTSP port that is already taken and expects the failure in the log,
// not as an exception.
TEST(SessionRuntime, TheHostTaskLogsAFailedRuntime) {
  asio::io_context io;
  // Port 0 lets the system choose a free one. The acceptor listens on it until the test ends, so
  // the runtime's own bind to that port cannot succeed.
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto [pin_tx, pin_rx] = core::mpsc_channel<PinRequest>();
  auto [command_tx, command_rx] = core::mpsc_channel<SessionCommand>();
  auto [event_tx, event_rx] = core::mpsc_channel<stream_contract::HostEvent>();
  testkit::CapturedLog log;
  auto shared = std::make_shared<SessionHost>(session_parts(
      make_host_parts(HostIdentity{}, HostConfig{}, pin_tx, command_tx, PairedClients{}, AppStore{}, log.log())));
  SessionRuntimeOptions options{.log = log.log()};
  // Keeps the pause between bind attempts tiny, as waiting cannot free the held port.
  options.timings.bind_retry = 1ms;
  auto done = asio::co_spawn(io,
                             session_runtime_task(shared, std::move(command_rx), event_tx, std::nullopt,
                                                  SessionPorts{holder.local_endpoint().port(), 0, 0, 0},
                                                  asio::ip::make_address("127.0.0.1"), std::move(options)),
                             asio::use_future);
  // Runs the task on this thread and returns once no work is left, so the task must come to an end
  // by itself. The get() after it would rethrow anything that had escaped the task.
  io.run();
  done.get();
  EXPECT_TRUE(log.contains("host de streaming: el runtime de sesión terminó: RTSP: "));
}

}  // namespace
}  // namespace larkspool::stream_host
