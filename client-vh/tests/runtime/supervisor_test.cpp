#include "client-vh/runtime/supervisor.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "client-vh/context/cells.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/runtime_workers.h"
#include "client-vh/runtime/server_switching.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/async/channel.h"
#include "core/log/panic.h"
#include "platform/process/thread.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"

namespace larkspool::client_vh {
namespace {

using namespace std::chrono_literals;

asio::awaitable<void> wait_for_ever() {
  asio::steady_timer never(co_await asio::this_coro::executor, 24h);
  co_await never.async_wait(asio::use_awaitable);
}

// The supervisor ends through its stop alone, as the program's does: the bridge runtime's start
// number `last` runs as handed, then notifies the stop and waits for it, so no start follows it.
void stop_at_start(SupervisorTasks& tasks, int last) {
  if (!tasks.stop) tasks.stop = std::make_shared<core::NotifyOne>();
  tasks.bridge_runtime = [start = std::move(tasks.bridge_runtime), stop = tasks.stop, last,
                          starts = std::make_shared<int>(0)](
                             RuntimeTaskParts parts, std::uint16_t port) -> asio::awaitable<core::Result<void>> {
    const bool is_last = ++*starts == last;
    // Named before it is awaited (core/async/coroutine_rules.h).
    auto run = start(std::move(parts), port);
    auto ended = co_await std::move(run);
    if (!is_last) co_return ended;
    stop->notify_one();
    co_await wait_for_ever();
    co_return ended;
  };
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = std::filesystem::temp_directory_path() / ("sup-" + std::to_string(::getpid()));
    std::filesystem::create_directories(data_);
  }
  void TearDown() override { std::filesystem::remove_all(data_); }

  // Runs the supervisor on this thread and the tasks on a "puente-io" worker.
  void run(SupervisorTasks tasks, std::shared_ptr<core::BlockingPool> pool = nullptr) {
    if (!pool) pool = std::make_shared<core::BlockingPool>(4, log_.log());
    give_shared_parts(tasks);
    asio::io_context workers;
    auto guard = asio::make_work_guard(workers);
    std::thread worker([&] {
      name_this_thread("puente-io");
      workers.run();
    });
    asio::io_context own;
    auto done = asio::co_spawn(own,
                               bridge_supervisor(RuntimeExecutors{workers.get_executor(), workers.get_executor()},
                                                 std::move(pool), 3240, std::move(tasks)),
                               asio::use_future);
    own.run();
    guard.reset();
    workers.stop();
    worker.join();
    done.get();
  }

  // The parts a test hands, with the sink it reads for the log.
  SupervisorTasks handed_tasks() const { return SupervisorTasks{.log = log_.log()}; }

  // What the program always hands the supervisor, where the test has not.
  void give_shared_parts(SupervisorTasks& tasks) {
    if (!tasks.settings) tasks.settings = settings_;
    if (!tasks.cells) tasks.cells = std::make_shared<client_vh::SwitchCells>();
    if (!tasks.window_shown) tasks.window_shown = std::make_shared<std::atomic<bool>>(true);
    if (!tasks.window_open) tasks.window_open = std::make_shared<std::atomic<bool>>(true);
    tasks.places = test_file_places(places_);
  }

  // Whether the supervisor wrote a line that matches.
  bool logged(const std::regex& pattern) const {
    for (const auto& line : log_.lines())
      if (std::regex_search(line, pattern)) return true;
    return false;
  }

  std::filesystem::path data_;
  testkit::CapturedLog log_;
  core::test_support::TempPlaces places_;  // the bridge's files, the test's own
  // The settings the supervisor is handed, in the test's own folder.
  std::shared_ptr<core::SettingsStore> settings_ = std::make_shared<core::SettingsStore>(
      [this] { return std::optional(data_ / "config.ini"); }, log_.log());
};

// The parts a start hands the supervisor name its log: a record that leaves it out, as a forgotten
// field would, does not compile.
template <class T>
concept MadeWithoutALog = requires {
  T{.settings = nullptr, .cells = nullptr};
};
template <class T>
concept MadeWithALog = requires(core::Log log) {
  T{.settings = nullptr, .cells = nullptr, .log = log};
};
static_assert(!MadeWithoutALog<SupervisorTasks> && MadeWithALog<SupervisorTasks>);

// A line of a log the test handed in.
bool has_line(const testkit::CapturedLog& log, const std::regex& pattern) {
  for (const auto& line : log.lines())
    if (std::regex_search(line, pattern)) return true;
  return false;
}

TEST_F(SupervisorTest, RestartsAfterEveryKindOfEndWithItsLogLine) {
  int starts = 0;
  SupervisorTasks tasks = handed_tasks();
  tasks.restart_delay = 1ms;
  tasks.bridge_runtime = [&](RuntimeTaskParts, std::uint16_t port) -> asio::awaitable<core::Result<void>> {
    EXPECT_EQ(port, 3240);
    switch (starts++) {
      case 0:
        co_return core::Result<void>(
            std::unexpected(core::Error{core::Errc::refused, "sin servidor", {"conexión rehusada"}}));
      case 1: core::panic("se rompió");
      default: co_return core::Result<void>{};
    }
  };
  // The fourth start, after a clean end, stops the supervisor.
  stop_at_start(tasks, 4);
  run(std::move(tasks));
  EXPECT_EQ(starts, 4);
  EXPECT_TRUE(logged(std::regex(
      R"(puente: el bucle principal terminó: Err\(sin servidor\n\nCaused by:\n    conexión rehusada\); reintento en 3 s$)")));
  EXPECT_TRUE(logged(std::regex(
      R"(puente: el bucle principal cayó \(task [0-9]+ panicked with message "se rompió"\); reintento en 3 s$)")));
  // The panic itself, where it happened, on the supervisor's log.
  EXPECT_TRUE(logged(std::regex(R"(PÁNICO en el hilo puente-io: .*supervisor_test\.cpp:[0-9]+:[0-9]+\nse rompió$)")));
  EXPECT_TRUE(logged(std::regex(R"(puente: el bucle principal terminó: Ok\(\(\)\); reintento en 3 s$)")));
}

TEST_F(SupervisorTest, StartsPermanentTasksOnceAndSaysWhatIsMissing) {
  int ui_starts = 0;
  bool host_enabled = true;
  std::FILE* f = std::fopen((data_ / "config.ini").c_str(), "w");
  std::fputs("host_enabled=0\n", f);
  std::fclose(f);

  SupervisorTasks tasks = handed_tasks();
  tasks.restart_delay = 1ms;
  tasks.ui_server = [&](PageParts) -> asio::awaitable<void> {
    ++ui_starts;
    co_return;
  };
  auto pool = std::make_shared<core::BlockingPool>(4, log_.log());
  bool pool_handed_in = false;
  bool settings_handed_in = false;
  tasks.bridge_runtime = [&](RuntimeTaskParts bridge, std::uint16_t) -> asio::awaitable<core::Result<void>> {
    host_enabled = bridge.devices.host_slot->enabled.load();
    pool_handed_in = bridge.blocking_pool == pool;
    settings_handed_in = bridge.settings == settings_;
    co_return core::Result<void>{};
  };
  stop_at_start(tasks, 2);
  run(std::move(tasks), pool);
  EXPECT_TRUE(pool_handed_in);  // the bridge thread's pool, with its start hook, serves every task
  EXPECT_TRUE(settings_handed_in);
  EXPECT_EQ(ui_starts, 1);
  EXPECT_FALSE(host_enabled);
}

TEST_F(SupervisorTest, TheRuntimeRunsOnAStrandOfTheWorkers) {
  // The session's first-wins waits cancel the losing branch from the winner's thread: with two
  // workers the branches must never run at the same moment.
  bool on_strand = false;
  SupervisorTasks tasks = handed_tasks();
  tasks.bridge_runtime = [&](RuntimeTaskParts, std::uint16_t) -> asio::awaitable<core::Result<void>> {
    auto executor = co_await asio::this_coro::executor;
    auto* strand = executor.target<asio::strand<asio::any_io_executor>>();
    on_strand = strand != nullptr && strand->running_in_this_thread();
    co_return core::Result<void>{};
  };
  stop_at_start(tasks, 1);
  run(std::move(tasks));
  EXPECT_TRUE(on_strand);
}

TEST_F(SupervisorTest, EachPermanentTaskRunsOnAStrandOfItsOwn) {
  // The UI server, the updater and the streaming host each wait first-wins and spawn tasks of
  // their own on the two workers: each needs its strand, and none the others'.
  using Strand = asio::strand<asio::any_io_executor>;
  auto channel = core::mpsc_channel<std::optional<Strand>>();
  auto& seen_rx = channel.second;
  auto report = [tx = channel.first]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto* strand = executor.target<Strand>();
    tx.send(strand != nullptr && strand->running_in_this_thread() ? std::optional<Strand>(*strand) : std::nullopt);
  };
  SupervisorTasks tasks = handed_tasks();
  give_shared_parts(tasks);
  tasks.ui_server = [&](PageParts) { return report(); };
  tasks.updater = [&](UpdaterTaskParts) { return report(); };
  tasks.streaming_host = [&](HostTaskParts) { return report(); };
  // The runtime ends once the three have said where they run. The strands are compared and let go
  // inside it: a strand kept past the workers' context outlives its implementation.
  std::size_t reported = 0;
  bool all_on_strands = false;
  bool all_apart = false;
  tasks.bridge_runtime = [&](RuntimeTaskParts, std::uint16_t) -> asio::awaitable<core::Result<void>> {
    std::vector<std::optional<Strand>> seen;
    while (seen.size() < 3)
      if (auto item = co_await seen_rx.recv()) seen.push_back(*item);
    reported = seen.size();
    all_on_strands = std::all_of(seen.begin(), seen.end(), [](const auto& strand) { return strand.has_value(); });
    all_apart = all_on_strands && *seen[0] != *seen[1] && *seen[1] != *seen[2] && *seen[0] != *seen[2];
    co_return core::Result<void>{};
  };
  stop_at_start(tasks, 1);
  run(std::move(tasks));
  EXPECT_EQ(reported, 3u);
  EXPECT_TRUE(all_on_strands);
  EXPECT_TRUE(all_apart);
}

TEST_F(SupervisorTest, TheBridgeHasAWorkerOfItsOwnAndTheOtherTasksShareTheOther) {
  // Every URB goes through the bridge runtime's sockets: its worker serves nothing else, and it
  // never hands its events to another thread.
  RuntimeWorkers workers(log_.log(), [] { name_this_thread("puente-io"); });
  auto channel = core::mpsc_channel<std::pair<std::thread::id, bool>>();
  auto& seen_rx = channel.second;
  auto report = [tx = channel.first, &workers]() -> asio::awaitable<void> {
    tx.send({std::this_thread::get_id(), workers.services_context().get_executor().running_in_this_thread()});
    co_return;
  };
  SupervisorTasks tasks = handed_tasks();
  give_shared_parts(tasks);
  tasks.ui_server = [&](PageParts) { return report(); };
  tasks.updater = [&](UpdaterTaskParts) { return report(); };
  tasks.streaming_host = [&](HostTaskParts) { return report(); };
  std::vector<std::pair<std::thread::id, bool>> others;
  std::thread::id bridge_thread;
  bool bridge_on_its_context = false;
  std::string bridge_thread_name;
  tasks.bridge_runtime = [&](RuntimeTaskParts, std::uint16_t) -> asio::awaitable<core::Result<void>> {
    bridge_thread = std::this_thread::get_id();
    bridge_on_its_context = workers.bridge_context().get_executor().running_in_this_thread();
    bridge_thread_name = platform::current_thread_name();
    while (others.size() < 3)
      if (auto item = co_await seen_rx.recv()) others.push_back(*item);
    co_return core::Result<void>{};
  };
  stop_at_start(tasks, 1);
  asio::io_context own;
  auto done = asio::co_spawn(own,
                             bridge_supervisor(workers.executors(), std::make_shared<core::BlockingPool>(4, log_.log()),
                                               3240, std::move(tasks)),
                             asio::use_future);
  own.run();
  done.get();
  EXPECT_TRUE(bridge_on_its_context);
  EXPECT_EQ(bridge_thread_name, "puente-io");
  ASSERT_EQ(others.size(), 3u);
  for (const auto& [thread, on_services] : others) {
    EXPECT_TRUE(on_services);
    EXPECT_NE(thread, bridge_thread);
    EXPECT_EQ(thread, others[0].first);
  }
}

// Sets its flag when the task's frame goes, however the task ended.
struct EndMark {
  std::atomic<bool>& ended;
  ~EndMark() { ended.store(true); }
};

struct StopCase {
  const char* name;
  bool bridge_returns;  // true: the stop finds the bridge waiting to start again
};
const StopCase stop_cases[] = {{"WhileTheBridgeRuns", false}, {"WhileTheBridgeWaitsToStartAgain", true}};

// A stop cancels the bridge runtime (no restart), lets the streaming host end on its own path and
// cancels the other tasks; the supervisor completes only once all of them have.
TEST_F(SupervisorTest, AStopEndsEveryTaskAndTheHostLeavesInOrder) {
  for (const auto& c : stop_cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    std::atomic<bool> ui_ended{false}, updater_ended{false}, bridge_ended{false}, host_ended{false};
    bool host_saw_stopping = false;
    int bridge_starts = 0;
    std::vector<std::string> steps;
    SupervisorTasks tasks = handed_tasks();
    tasks.stop = std::make_shared<core::NotifyOne>();
    tasks.stop_step = [&](const std::string& what) { steps.push_back(what); };
    tasks.restart_delay = 24h;
    tasks.ui_server = [&](PageParts) -> asio::awaitable<void> {
      EndMark mark{ui_ended};
      co_await wait_for_ever();
    };
    tasks.updater = [&](UpdaterTaskParts) -> asio::awaitable<void> {
      EndMark mark{updater_ended};
      co_await wait_for_ever();
    };
    tasks.streaming_host = [&](HostTaskParts host) -> asio::awaitable<void> {
      EndMark mark{host_ended};
      while (!host.host_slot->stopping.load()) co_await host.host_slot->restart.wait();
      host_saw_stopping = true;
    };
    tasks.bridge_runtime = [&, stop = tasks.stop, returns = c.bridge_returns](
                               RuntimeTaskParts, std::uint16_t) -> asio::awaitable<core::Result<void>> {
      EndMark mark{bridge_ended};
      ++bridge_starts;
      stop->notify_one();
      if (!returns) co_await wait_for_ever();
      co_return core::Result<void>{};
    };
    run(std::move(tasks));
    EXPECT_TRUE(ui_ended && updater_ended && bridge_ended && host_ended);
    EXPECT_TRUE(host_saw_stopping);
    EXPECT_EQ(bridge_starts, 1);
    // What a late stop would name, step by step.
    EXPECT_EQ(steps, (std::vector<std::string>{"el host de streaming (cierra su sesión y devuelve pantallas y sonido)",
                                               "la interfaz local", "el actualizador"}));
    EXPECT_TRUE(logged(std::regex("puente: tareas terminadas")));
    EXPECT_EQ(logged(std::regex("cayó")), false);
  }
}

TEST(RuntimeWorkersTest, AThrowingHandlerLeavesItsWorkerServingAndTheWorkersStopOnRequest) {
  testkit::CapturedLog log;
  auto workers = std::make_unique<RuntimeWorkers>(log.log());
  for (asio::io_context* context : {&workers->bridge_context(), &workers->services_context()}) {
    asio::post(*context, [] { throw std::runtime_error("manejador roto"); });
    std::promise<void> served;
    asio::post(*context, [&] { served.set_value(); });
    EXPECT_EQ(served.get_future().wait_for(20s), std::future_status::ready);
  }
  EXPECT_TRUE(has_line(log, std::regex(R"(^PÁNICO en el hilo .*\nmanejador roto$)")));
  workers.reset();  // joins both workers, which must end although their contexts still hold work
}

// The system refuses the second worker: the first is stopped and joined, and a panic ends the
// bridge thread alone (a joinable worker left behind would end the whole process).
TEST(RuntimeWorkersTest, ASecondWorkerThatCannotBeMadeEndsOnlyTheCaller) {
  int made = 0;
  auto refuse_second = [&](std::function<void()> body) {
    if (++made == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
  testkit::CapturedLog log;
  std::thread bridge([&] {
    name_this_thread("puente");
    core::run_guarded(log.log(), [&] { RuntimeWorkers workers(log.log(), {}, refuse_second); });
  });
  bridge.join();
  EXPECT_EQ(made, 2);
  EXPECT_TRUE(has_line(log, std::regex(R"(PÁNICO en el hilo puente: .*\nruntime del puente: )")));
}

// The settings store, the cells and the window's flags are the program's: a supervisor missing one
// refuses to start rather than make its own.
TEST_F(SupervisorTest, RefusesToStartWithoutWhatIsAlwaysGiven) {
  const std::pair<const char*, void (*)(SupervisorTasks&)> missing[] = {
      {"settings", [](SupervisorTasks& t) { t.settings = nullptr; }},
      {"cells", [](SupervisorTasks& t) { t.cells = nullptr; }},
      {"window_shown", [](SupervisorTasks& t) { t.window_shown = nullptr; }},
      {"window_open", [](SupervisorTasks& t) { t.window_open = nullptr; }},
      {"stop", [](SupervisorTasks& t) { t.stop = nullptr; }},
  };
  for (const auto& [name, take_out] : missing) {
    SCOPED_TRACE(name);
    bool started = false;
    SupervisorTasks tasks = handed_tasks();
    give_shared_parts(tasks);
    tasks.ui_server = [&](PageParts) -> asio::awaitable<void> {
      started = true;
      co_return;
    };
    tasks.bridge_runtime = [&](RuntimeTaskParts, std::uint16_t) -> asio::awaitable<core::Result<void>> {
      started = true;
      co_return core::Result<void>{};
    };
    stop_at_start(tasks, 1);
    take_out(tasks);
    asio::io_context own;
    auto done = asio::co_spawn(
        own,
        bridge_supervisor(RuntimeExecutors{own.get_executor(), own.get_executor()},
                          std::make_shared<core::BlockingPool>(1, log_.log()), 3240, std::move(tasks)),
        asio::use_future);
    // A supervisor that started without its stop would never end.
    own.run_for(testkit::wait_guard);
    ASSERT_TRUE(testkit::eventually_ready(done));
    EXPECT_THROW(done.get(), std::invalid_argument);
    EXPECT_FALSE(started);
  }
}

TEST_F(SupervisorTest, ContextSurvivesRestarts) {
  int starts = 0;
  SupervisorTasks tasks = handed_tasks();
  tasks.restart_delay = 1ms;
  tasks.bridge_runtime = [&](RuntimeTaskParts context, std::uint16_t) -> asio::awaitable<core::Result<void>> {
    if (starts++ == 0) {
      context.info->set(std::string("{\"addr\":\"x\"}"));
    } else {
      EXPECT_EQ(context.info->get().value(), std::optional<std::string>("{\"addr\":\"x\"}"));
    }
    co_return core::Result<void>{};
  };
  stop_at_start(tasks, 2);
  run(std::move(tasks));
  EXPECT_EQ(starts, 2);
}

// Each start of the bridge runtime brings its watcher of the preferred phone, and its end, a
// stop's included, takes that watcher with it: however often the runtime starts again, no watcher
// of an earlier start is left sleeping on the clock.
TEST_F(SupervisorTest, EachRuntimeEndsItsWatcherWithItself) {
  auto clock = std::make_shared<testkit::ManualClock>();
  auto watcher_sleeps = std::make_shared<core::NotifyOne>();
  clock->on_sleep = [watcher_sleeps](core::AwaitingClock::duration length, std::size_t) {
    if (length != watcher_period) return true;  // the runtime's pauses run out at once
    watcher_sleeps->notify_one();
    return false;  // the watcher's time never comes
  };
  int starts = 0;
  std::vector<bool> earlier_watcher_asleep;
  SupervisorTasks tasks = handed_tasks();
  tasks.stop = std::make_shared<core::NotifyOne>();
  tasks.restart_delay = 1ms;
  tasks.bridge_runtime = [&, stop = tasks.stop](RuntimeTaskParts parts,
                                                std::uint16_t port) -> asio::awaitable<core::Result<void>> {
    earlier_watcher_asleep.push_back(clock->next_wake().has_value());
    const bool last = ++starts == 3;
    RuntimeOptions options;
    options.clock = clock;
    options.max_passes = 1;
    // Once this start's watcher sleeps, the pass fails and the runtime ends; the last one is stopped.
    options.session = [watcher_sleeps, stop, last](std::string, std::string, SessionParts,
                                                   std::uint16_t) -> asio::awaitable<core::Result<void>> {
      co_await watcher_sleeps->wait();
      if (last) {
        stop->notify_one();
        co_await wait_for_ever();
      }
      co_return core::fail(core::Errc::refused, "no contesta");
    };
    // Named before it is awaited (core/async/coroutine_rules.h).
    auto runtime = run_bridge_runtime(std::move(parts), port, std::move(options));
    co_return co_await std::move(runtime);
  };
  run(std::move(tasks));
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(earlier_watcher_asleep, (std::vector<bool>{false, false, false}));
  auto sleeps = clock->sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), watcher_period), 3);
  EXPECT_FALSE(clock->next_wake().has_value());  // the stopped start's watcher is gone too
}

}  // namespace
}  // namespace larkspool::client_vh
