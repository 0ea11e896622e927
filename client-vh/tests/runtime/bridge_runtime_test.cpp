// The runtime's passes: pauses after failures (on an injected clock, never by waiting), rotation
// through the remembered servers, knocks from the streaming host, the reason shown to the user.
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/runtime_workers.h"

#include <fcntl.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/context/error_chain.h"
#include "client-vh/runtime/session_state.h"
#include "client-vh/tests/bridge_test_support.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/async/as_result.h"
#include "core/settings/settings.h"
#include "core/text/page_reason.h"
#include "stream-host/display/witness_files.h"
#include "stream-host/state/host_config.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"

namespace larkspool::client_vh {
namespace {

using namespace test_support;
using Seconds = std::chrono::seconds;

std::vector<Seconds> in_seconds(const std::vector<core::AwaitingClock::duration>& sleeps) {
  std::vector<Seconds> out;
  for (auto d : sleeps) out.push_back(std::chrono::duration_cast<Seconds>(d));
  return out;
}

class BridgeRuntime : public ::testing::Test {
 protected:
  void SetUp() override { save_servers("127.0.0.1:1", {"127.0.0.1:1"}); }
  void save_servers(std::string server, std::vector<std::string> servers) {
    core::UserSettings settings;
    settings.server = std::move(server);
    settings.servers = std::move(servers);
    ASSERT_TRUE(context_.settings->save(settings));
  }
  core::Result<void> run(RuntimeOptions options) {
    options.clock = clock_;
    options.start_watcher = false;
    auto done = io_.spawn(run_bridge_runtime(RuntimeTaskParts(context_), 3240, std::move(options)));
    return wait_result(done, 60s);
  }
  // A session that records its server and fails at once.
  SessionRunner failing(std::string text = "no contesta") {
    return [this, text](std::string server, std::string, SessionParts,
                        std::uint16_t) -> asio::awaitable<core::Result<void>> {
      servers_.push_back(server);
      co_return core::fail(core::Errc::refused, text);
    };
  }

  core::test_support::TempPlaces env_;
  IoThread io_{runtime_worker_count};  // two threads on one context: stricter than the program's one for the bridge
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(false, env_, log_.log());
  std::shared_ptr<testkit::ManualClock> clock_ = std::make_shared<testkit::ManualClock>(
      testkit::ManualClock::Sleeps::run);
  std::vector<std::string> servers_;
};

// The page's info says whether the desktop is Wayland, pass after pass; on X it says nothing.
TEST_F(BridgeRuntime, TheInfoSaysAWaylandDesktop) {
  auto server = "127.0.0.1:" + std::to_string(testkit::free_port());
  save_servers(server, {server});
  context_.cells->set_current_server(server);
  for (bool wayland : {true, false}) {
    SCOPED_TRACE(wayland ? "Wayland" : "X");
    RuntimeOptions options;
    options.max_passes = 1;
    options.wayland_session = wayland;
    ASSERT_TRUE(run(options));
    auto info = context_.info->get().value().value_or("");
    EXPECT_EQ(info.find(",\"wayland\":true}") != std::string::npos, wayland) << info;
  }
}

TEST_F(BridgeRuntime, ARefusingServerGivesPausesOfThreeSixEightEight) {
  auto port = testkit::free_port();
  auto server = "127.0.0.1:" + std::to_string(port);
  save_servers(server, {server});
  context_.cells->set_current_server(server);
  auto receiver = context_.events.subscribe();
  RuntimeOptions options;
  options.max_passes = 5;
  ASSERT_TRUE(run(options));

  EXPECT_EQ(in_seconds(clock_->sleeps()),
            (std::vector<Seconds>{Seconds(3), Seconds(6), Seconds(8), Seconds(8), Seconds(8)}));
  EXPECT_TRUE(has_log_line(log_, R"(puente: cifrado: .*refused.*\. Reintentando en 3 s…$)"));
  EXPECT_TRUE(has_log_line(log_, R"(puente: cifrado: .*refused.*\. Reintentando en 6 s…$)"));
  EXPECT_EQ(
      context_.status->get().value(),
      std::optional<std::string>(
          "{\"text\":\"Sin conexión con " + server +
          ": conexión rechazada (¿servidor parado?). Reintentando en 8 s…\",\"online\":false,\"key\":\"main.status.retry."
          "refused\",\"values\":{\"server\":\"" +
          server + "\",\"why\":\"conexión rechazada (¿servidor parado?)\",\"seconds\":\"8\"}}"));
  EXPECT_EQ(context_.info->get().value(), std::optional<std::string>(info_payload(
                                              server, 3240, platform::pad_setup_problems(context_.places.platform))));
  EXPECT_TRUE(context_.info->get().value()->starts_with("{\"addr\":\"" + server + "\",\"usbipPort\":3240"));
  EXPECT_EQ(context_.cells->current_server(), server);  // one remembered server: nothing to rotate to
  EXPECT_EQ(context_.signals->retry_pauses.load(), 5u);
  EXPECT_FALSE(context_.signals->retry_pause.load());
  // The page hears the first attempt and each new pause; the retries at the same pause tell it
  // nothing more, and the info, the same on every pass, is sent once.
  std::vector<std::string> told, infos;
  while (auto item = receiver.try_recv()) {
    auto* event = std::get_if<UiEvent>(&*item);
    if (event && std::string_view(event->name) == "status") told.push_back(event->payload);
    if (event && std::string_view(event->name) == "info") infos.push_back(event->payload);
  }
  EXPECT_EQ(infos, (std::vector<std::string>{*context_.info->get().value()}));
  auto retry = [&](int seconds) {
    return "{\"text\":\"Sin conexión con " + server + ": conexión rechazada (¿servidor parado?). Reintentando en " +
           std::to_string(seconds) +
           " s…\",\"online\":false,\"key\":\"main.status.retry.refused\",\"values\":{\"server\":\"" + server +
           "\",\"why\":\"conexión rechazada (¿servidor parado?)\",\"seconds\":\"" + std::to_string(seconds) + "\"}}";
  };
  EXPECT_EQ(told, (std::vector<std::string>{
                      "{\"text\":\"Conectando con el servidor…\",\"online\":false,\"key\":\"main.status.connecting\","
                      "\"values\":{}}",
                      retry(3), retry(6), retry(8)}));
}

TEST_F(BridgeRuntime, ThreeShortFailuresRotateToTheNextRememberedServer) {
  struct Case {
    const char* current;
    const char* next;
  };
  const Case cases[] = {{"b:1", "c:1"}, {"c:1", "a:1"}, {"x:1", "b:1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current);
    log_.clear();
    servers_.clear();
    // "hello world" and "d" (no port) are kept in the list but never rotated onto.
    save_servers("a:1", {" a:1 ", "", "b:1", "hello world", "d", "c:1"});
    context_.cells->set_current_server(c.current);
    RuntimeOptions options;
    options.session = failing();
    options.max_passes = 4;
    ASSERT_TRUE(run(options));
    EXPECT_EQ(servers_, (std::vector<std::string>{c.current, c.current, c.current, c.next}));
    EXPECT_TRUE(has_log_line(
        log_,
        literal(fmt::format("puente: {} lleva 3 intentos sin contestar; pruebo con {}", c.current, c.next)) + "$"));
    EXPECT_EQ(context_.cells->current_server(), c.next);
  }
}

TEST_F(BridgeRuntime, ASessionFailingAfterAMinuteStartsTheCountAgain) {
  context_.cells->set_current_server("a");
  RuntimeOptions options;
  int pass = 0;
  options.session = [&](std::string, std::string, SessionParts, std::uint16_t) -> asio::awaitable<core::Result<void>> {
    if (++pass == 3) clock_->advance(Seconds(61));
    co_return core::fail(core::Errc::link_lost, "sesión con el servidor terminada");
  };
  options.max_passes = 4;
  ASSERT_TRUE(run(options));
  EXPECT_EQ(in_seconds(clock_->sleeps()), (std::vector<Seconds>{Seconds(3), Seconds(6), Seconds(3), Seconds(6)}));
}

// A stop cancels the pass under way: its session ends with an error as a cut link would, yet the
// log and the page announce no retry that will never come.
TEST_F(BridgeRuntime, AStopIsNoFailureAndAnnouncesNoRetry) {
  context_.cells->set_current_server("a");
  RuntimeOptions options;
  options.clock = clock_;
  options.start_watcher = false;
  std::promise<void> connected;
  options.session = [&](std::string, std::string, SessionParts, std::uint16_t) -> asio::awaitable<core::Result<void>> {
    asio::steady_timer link(co_await asio::this_coro::executor, std::chrono::hours(24));
    connected.set_value();
    [[maybe_unused]] auto [ended] = co_await link.async_wait(core::as_result);
    co_return core::fail(core::Errc::link_lost, "sesión con el servidor terminada");
  };
  auto done = io_.spawn_cancellable(run_bridge_runtime(RuntimeTaskParts(context_), 3240, std::move(options)));
  ASSERT_EQ(connected.get_future().wait_for(testkit::wait_guard), std::future_status::ready);
  io_.cancel_all();
  ASSERT_EQ(done.wait_for(testkit::wait_guard), std::future_status::ready);
  EXPECT_FALSE(has_log_line(log_, "Reintentando"));
  EXPECT_TRUE(clock_->sleeps().empty());
  EXPECT_EQ(
      context_.status->get().value(),
      std::optional<std::string>("{\"text\":\"Conectando con el servidor…\",\"online\":false,\"key\":\"main.status."
                                 "connecting\",\"values\":{}}"));
}

// What earlier runs left is undone once per program start: a runtime the supervisor starts again
// later leaves a live stream's displays where the stream put them.
TEST_F(BridgeRuntime, ARestartedRuntimeLeavesALiveStreamsDisplaysAlone) {
  // The displays' restore reports itself on the bridge's log.
  context_.cells->set_current_server("a");
  RuntimeOptions options;
  options.session = failing();
  options.max_passes = 1;
  // The restore reads the witness files in the host folder of the bridge's places, and its
  // next-logon entry in their config folder.
  options.displays.platform = testkit::emulated_pc(
      {.config_home = context_.places.platform.config_home, .data = context_.places.data});
  options.displays.host_folder = stream_host::host_state_dir(context_.places.data);
  ASSERT_TRUE(run(options));
  // A stream now runs: its display witness stands in the host folder.
  auto witness = options.displays.host_folder / stream_host::attach_witness_name;
  ASSERT_TRUE(stream_host::write_attach_witness(witness, "\\\\.\\DISPLAY3", std::nullopt, {}));
  ASSERT_TRUE(run(options));  // the runtime's restart
  EXPECT_EQ(read_file(witness), "display=\\\\.\\DISPLAY3\n");
  // The restore ran once, at the first start, and said so here.
  EXPECT_EQ(log_.count("pantalla: las pantallas son"), 1u);
  EXPECT_FALSE(log_.contains("pantalla: se ha devuelto el escritorio a su sitio"));
}

TEST_F(BridgeRuntime, ASwitchStartsTheNextPassAtOnce) {
  context_.cells->set_current_server("a");
  int pass = 0;
  RuntimeOptions options;
  options.session = [&](std::string server, std::string, SessionParts,
                        std::uint16_t) -> asio::awaitable<core::Result<void>> {
    servers_.push_back(server);
    if (++pass == 1) {
      context_.cells->switch_server("b");  // what the interface does; the session then ends with success
      co_return core::Result<void>{};
    }
    co_return core::fail(core::Errc::refused, "no contesta");
  };
  options.max_passes = 2;
  ASSERT_TRUE(run(options));
  EXPECT_EQ(servers_, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(in_seconds(clock_->sleeps()), std::vector<Seconds>{Seconds(3)});
  EXPECT_EQ(context_.signals->retry_pauses.load(), 1u);  // the success was no failure
}

TEST_F(BridgeRuntime, AKnockEndsThePauseAndTheDelayStartsAgain) {
  context_.cells->set_current_server("a");
  clock_->on_sleep = [this](core::AwaitingClock::duration, std::size_t index) {
    if (index != 0) return true;
    context_.signals->knock.notify_one();  // the streaming host hurries the bridge
    return false;                          // this pause would never run out by itself
  };
  RuntimeOptions options;
  options.session = failing();
  options.max_passes = 3;
  ASSERT_TRUE(run(options));
  EXPECT_EQ(in_seconds(clock_->sleeps()), (std::vector<Seconds>{Seconds(3), Seconds(3), Seconds(6)}));
}

TEST_F(BridgeRuntime, AKnockBeforeTheLoginAbandonsTheAttempt) {
  context_.cells->set_current_server("127.0.0.1:7575");
  std::atomic<bool> connecting{false};
  RuntimeOptions options;
  options.session = [&](std::string, std::string, SessionParts, std::uint16_t) -> asio::awaitable<core::Result<void>> {
    connecting = true;
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await forever.async_wait(asio::use_awaitable);
    co_return core::Result<void>{};
  };
  options.max_passes = 1;
  auto done = io_.spawn(run_bridge_runtime(RuntimeTaskParts(context_), 3240, [&] {
    options.clock = clock_;
    options.start_watcher = false;
    return options;
  }()));
  ASSERT_TRUE(eventually([&] { return connecting.load(); }));
  context_.signals->knock.notify_one();
  ASSERT_TRUE(wait_result(done));
  const std::string text = "otro aparato llama a la puerta; se deja de insistir a 127.0.0.1:7575";
  EXPECT_TRUE(has_log_line(log_, literal("puente: " + text + ". Reintentando en 3 s…")));
  EXPECT_EQ(context_.status->get().value(),
            std::optional<std::string>("{\"text\":\"Sin conexión con 127.0.0.1:7575: " + text +
                                       ". Reintentando en 3 s…\",\"online\":false,\"key\":\"main.status.retry.other\","
                                       "\"values\":{\"server\":\"127.0.0.1:7575\",\"why\":\"" +
                                       text + "\",\"seconds\":\"3\"}}"));
}

TEST_F(BridgeRuntime, AKnockWhileASessionIsActiveChangesNothing) {
  context_.cells->set_current_server("a");
  std::atomic<bool> logged_in{false};
  core::NotifyOne finish;
  RuntimeOptions options;
  options.session = [&](std::string, std::string, SessionParts parts,
                        std::uint16_t) -> asio::awaitable<core::Result<void>> {
    parts.signals->session_active = true;
    logged_in = true;
    co_await finish.wait();
    parts.signals->session_active = false;
    co_return core::Result<void>{};
  };
  options.max_passes = 1;
  options.clock = clock_;
  options.start_watcher = false;
  auto done = io_.spawn(run_bridge_runtime(RuntimeTaskParts(context_), 3240, options));
  ASSERT_TRUE(eventually([&] { return logged_in.load(); }));
  context_.signals->knock.notify_one();
  finish.notify_one();
  ASSERT_TRUE(wait_result(done));
  EXPECT_EQ(context_.signals->retry_pauses.load(), 0u);  // the attempt was not given up
  EXPECT_TRUE(clock_->sleeps().empty());
}

// The start puts back what an earlier session left on the displays, and that waits on the display
// system (here: its state held locked by another program). It waits on the blocking pool: the
// runtime's one worker goes on with other tasks, and the first connection starts after the restore.
TEST_F(BridgeRuntime, TheStartsDisplayRestoreWaitsOffTheWorker) {
  const auto emulated = testkit::emulated_pc({.data = context_.places.data});
  const auto lock_path = testkit::emulated_display_state_path(emulated).concat(".lock");
  std::filesystem::create_directories(lock_path.parent_path());
  int held = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  IoThread one_worker;
  std::atomic<bool> connecting{false};
  RuntimeOptions options;
  options.displays.platform = emulated;
  options.session = [&](std::string, std::string, SessionParts, std::uint16_t) -> asio::awaitable<core::Result<void>> {
    connecting = true;
    co_return core::Result<void>{};
  };
  options.max_passes = 1;
  options.clock = clock_;
  options.start_watcher = false;
  auto done = one_worker.spawn(run_bridge_runtime(RuntimeTaskParts(context_), 3240, options));
  auto other = one_worker.spawn([]() -> asio::awaitable<int> { co_return 7; }());
  bool other_ran = testkit::eventually_ready(other);
  bool connected_early = connecting.load();  // the restore lists the displays, which waits for the lock
  ::close(held);
  ASSERT_TRUE(other_ran);
  EXPECT_EQ(other.get(), 7);
  EXPECT_FALSE(connected_early);
  ASSERT_TRUE(wait_result(done));
  EXPECT_TRUE(connecting.load());
}

// The reason in the status's words, and the page's key for its kind, from the errno the error
// carries: its words are never read. The page words the known kinds itself and puts the program's
// reason in the last one's words.
TEST(FailureReason, FromTheErrnoTheErrorCarries) {
  struct Case {
    core::Error error;
    const char* reason;
    const char* key;
  };
  const Case cases[] = {
      {{core::Errc::io, "conectando a h:1", {"Conexión rehusada"}, ECONNREFUSED},
       "conexión rechazada (¿servidor parado?)",
       "main.status.retry.refused"},
      {{core::Errc::io, "cifrado: Io(\"La conexión ha expirado\")", {}, ETIMEDOUT},
       "no responde",
       "main.status.retry.noAnswer"},
      {{core::Errc::timeout, "conectando a h:1", {"conectando: sin respuesta en 10 s"}, ETIMEDOUT},
       "no responde",
       "main.status.retry.noAnswer"},
      {{core::Errc::io, "x", {"No route to host"}, EHOSTUNREACH},
       "equipo inalcanzable",
       "main.status.retry.unreachable"},
      {{core::Errc::io, "x", {"La red es inaccesible"}, ENETUNREACH},
       "equipo inalcanzable",
       "main.status.retry.unreachable"},
      // Words that once chose a reason choose none without the errno.
      {{core::Errc::io, "conectando a h:1", {"Connection refused"}}, "Connection refused", "main.status.retry.other"},
      {{core::Errc::io, "x", {"os error 10060: timed out"}}, "os error 10060: timed out", "main.status.retry.other"},
      // Another errno is the program's reason, in its words.
      {{core::Errc::io, "conectando a h:1", {"Permiso denegado"}, EACCES},
       "Permiso denegado",
       "main.status.retry.other"},
      {{core::Errc::invalid, "árbol de descriptores", {"valor 7 no válido para `device`"}},
       "valor 7 no válido para `device`",
       "main.status.retry.other"},
      {{core::Errc::invalid, "registro de dispositivo ilegible", {}},
       "registro de dispositivo ilegible",
       "main.status.retry.other"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.detail);
    EXPECT_EQ(failure_reason(c.error), c.reason);
    auto line = retry_status_line("h:1", c.error, 6);
    EXPECT_EQ(line.text, fmt::format("Sin conexión con h:1: {}. Reintentando en 6 s…", c.reason));
    EXPECT_EQ(line.key, c.key);
    using Values = std::vector<std::pair<std::string_view, std::string>>;
    Values values{{"server", "h:1"}, {"why", c.reason}, {"seconds", "6"}};
    // Where the page says the reason in the last one's words, the errno's own key goes along, so it
    // words the system's reason in its own language.
    if (c.error.system_error != 0 && line.key == std::string_view("main.status.retry.other"))
      values.emplace_back("whyKey", core::system_reason_key(c.error.system_error));
    EXPECT_EQ(line.values, values);
  }
}

// A wrapped error keeps its cause's errno and page key, so a reason survives the layers between.
TEST(FailureReason, AWrappedCauseKeepsItsErrno) {
  core::Error refused{core::Errc::io, "Conexión rehusada", {}, ECONNREFUSED};
  auto wrapped = wrap_error(core::Errc::io, "ejecutando", refused);
  EXPECT_EQ(wrapped.system_error, ECONNREFUSED);
  EXPECT_EQ(retry_status_line("h:1", wrapped, 3).key, "main.status.retry.refused");
  core::Error unnamed{core::Errc::io, "Could not resolve host: h", {}, 0, "sys.net.resolve"};
  auto line = retry_status_line("h:1", wrap_error(core::Errc::io, "ejecutando", unnamed), 3);
  EXPECT_EQ(line.key, "main.status.retry.other");
  ASSERT_FALSE(line.values.empty());
  EXPECT_EQ(line.values.back(), (std::pair<std::string_view, std::string>{"whyKey", "sys.net.resolve"}));
}

TEST(NextRememberedServer, NeedsTwoUsableEntries) {
  EXPECT_EQ(next_remembered_server({"a:1"}, "a:1"), std::nullopt);
  EXPECT_EQ(next_remembered_server({"a:1", "  "}, "a:1"), std::nullopt);
  EXPECT_EQ(next_remembered_server({"a:1", "b:1", "a:1"}, "a:1"), std::optional<std::string>("b:1"));
  // Entries a hand edit left that no connection could use do not count.
  EXPECT_EQ(next_remembered_server({"a:1", "hello world", "127.0.0.1:99999", "127.0.0.1"}, "a:1"), std::nullopt);
}

TEST(PcName, TheGivenNameElseTheHostName) {
  std::string host;
  std::getline(std::ifstream("/proc/sys/kernel/hostname"), host);
  EXPECT_EQ(read_pc_name("ESCRITORIO"), "ESCRITORIO");
  EXPECT_EQ(read_pc_name("\xFF"), host);
  EXPECT_EQ(read_pc_name(std::nullopt), host);
}

}  // namespace
}  // namespace larkspool::client_vh
