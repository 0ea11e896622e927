// The phone coming back while strangers knock, in the program's own network namespace (root): the
// streaming host and the bridge runtime as the program runs them, on its two workers and the real
// clock, the pinned phone at 127.0.0.1:7575, and strangers at other loopback addresses, each with a
// listener of its own on the phone's ports (silent, or a phone of its own the PC never pinned)
// asking the host for /serverinfo every 0.5 s. The phone goes away and comes back; measured: how
// long after its return the bridge has it logged in again (the bridge's own retries at 3 and 9 s
// after it went set that time: 5 s for a phone gone 4 s, 3 s for one gone 22 s), with and without the
// strangers, and the knock lines the log has by then.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "client-vh/runtime/bridge_parts.h"
#include "client-vh/runtime/bridge_runtime.h"
#include "client-vh/runtime/runtime_workers.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/runtime/loopback_host_options.h"
#include "client-vh/tests/test_bridge_context.h"
#include "core/settings/settings.h"
#include "core/tests/temp_data_env.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/own_network.h"
#include "testkit/net/ports.h"
#include "testkit/phone/fake_knocker.h"
#include "testkit/phone/fake_phone.h"

namespace {

using namespace larkspool;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t phone_port = 7575;

testkit::FakePhoneConfig phone_config() {
  testkit::FakePhoneConfig config;
  config.host = "127.0.0.1";
  config.port = phone_port;
  config.server_id = "móvil";
  core::Key32 key{};
  key.fill(0x42);
  config.static_private = key;
  return config;
}

bool logged_in(const testkit::FakePhone& phone, std::chrono::milliseconds guard) {
  return phone.wait_until(
      [](const auto& sessions) {
        return !sessions.empty() && sessions.back().login.has_value() && !sessions.back().ended;
      },
      guard);
}

// The program's host task and bridge runtime, in a data folder of their own.
class Program {
 public:
  Program() {
    core::UserSettings settings;
    settings.server = fmt::format("127.0.0.1:{}", phone_port);
    settings.servers = {settings.server};
    (void)context_.settings->save(settings);
    context_.cells->set_current_server(settings.server);
    client_vh::HostTaskOptions host;
    host.start.http_port = http_port_;
    host.start.https_port = testkit::free_port();
    host.start.rtsp_port = testkit::free_port();
    host.start.video_port = 0;
    host.start.control_port = 0;
    host.start.audio_port = 0;
    host.start.local_ip = asio::ip::make_address("127.0.0.1");
    host.start.sessions = stream_host::desktop_sessions(sessions_.parts());
    host_ = asio::co_spawn(workers_.services_context(),
                           client_vh::streaming_host_task_with(client_vh::host_task_parts(context_), host),
                           asio::bind_cancellation_slot(stop_host_.slot(), asio::use_future));
    client_vh::RuntimeOptions options;
    options.start_watcher = false;
    runtime_ = asio::co_spawn(
        workers_.bridge_context(),
        client_vh::run_bridge_runtime(client_vh::RuntimeTaskParts(context_), testkit::free_port(), options),
        asio::bind_cancellation_slot(stop_runtime_.slot(), asio::use_future));
  }
  ~Program() {
    context_.host_slot->enabled.store(false);
    context_.host_slot->restart.notify_one();
    for (auto end = Clock::now() + 30s; client_vh::running_host_controls(*context_.host_slot) && Clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    std::promise<void> a, b;
    asio::post(workers_.bridge_context(), [&] {
      stop_runtime_.emit(asio::cancellation_type::terminal);
      a.set_value();
    });
    asio::post(workers_.services_context(), [&] {
      stop_host_.emit(asio::cancellation_type::terminal);
      b.set_value();
    });
    a.get_future().wait();
    b.get_future().wait();
    runtime_.wait_for(30s);
    host_.wait_for(30s);
  }
  std::uint16_t http_port() const { return http_port_; }
  bool host_on() const {
    return client_vh::cached_host_json(*context_.host_slot).value_or("").starts_with("{\"on\":true,");
  }
  // The knock lines the host and the bridge have written so far, folded as the program's log folds them.
  std::size_t knock_lines() const { return log_.count("a la puerta"); }

 private:
  core::test_support::TempPlaces env_;
  testkit::CapturedLog log_;  // the lines the program's log would hold
  client_vh::RuntimeWorkers workers_{log_.log()};
  client_vh::BridgeContext context_ = client_vh::test_bridge_context(true, env_, log_.log());
  // What the host's sessions would use, as the program owns it; no session runs here.
  client_vh::test_support::DesktopSessionOwned sessions_;
  std::uint16_t http_port_ = testkit::free_port();
  asio::cancellation_signal stop_host_, stop_runtime_;
  std::future<void> host_;
  std::future<core::Result<void>> runtime_;
};

// Args: silent knockers, stranger knockers, how long the phone is gone (ms).
void BM_PhoneBackWhileStrangersKnock(benchmark::State& state) {
  if (!testkit::own_network()) {
    state.SkipWithError("needs root: a private network namespace");
    return;
  }
  const auto silent = static_cast<int>(state.range(0));
  const auto strangers = static_cast<int>(state.range(1));
  const std::chrono::milliseconds away(state.range(2));
  double from_return = 0, from_gone = 0, tried = 0, lines = 0;
  for (auto _ : state) {
    Program program;
    auto phone = std::make_unique<testkit::FakePhone>(phone_config());
    for (auto end = Clock::now() + 60s; !program.host_on() && Clock::now() < end;) std::this_thread::sleep_for(10ms);
    if (!program.host_on() || !logged_in(*phone, 60s)) {
      state.SkipWithError("the host or the first contact with the phone did not come");
      break;
    }
    std::vector<std::unique_ptr<testkit::FakeKnocker>> knockers;
    for (int i = 0; i < silent + strangers; ++i)
      knockers.push_back(std::make_unique<testkit::FakeKnocker>(
          fmt::format("127.0.0.{}", 10 + i), phone_port,
          i < silent ? testkit::KnockerListener::silent : testkit::KnockerListener::stranger));
    std::atomic<bool> knocking{true};
    std::thread knock([&] {
      for (auto next = Clock::now(); knocking; next += 500ms) {
        for (auto& knocker : knockers) (void)knocker->knock(program.http_port());
        std::this_thread::sleep_until(next + 500ms);
      }
    });
    std::this_thread::sleep_for(2s);  // knocks while the phone is there

    const auto gone = Clock::now();
    phone.reset();
    std::this_thread::sleep_until(gone + away);
    const auto back = Clock::now();
    phone = std::make_unique<testkit::FakePhone>(phone_config());
    const bool again = logged_in(*phone, 60s);
    const auto at = Clock::now();
    knocking = false;
    knock.join();
    if (!again) {
      state.SkipWithError("the phone was not back within 60 s");
      break;
    }
    from_return = std::chrono::duration<double>(at - back).count();
    from_gone = std::chrono::duration<double>(at - gone).count();
    tried = 0;
    for (auto& knocker : knockers) tried += static_cast<double>(knocker->connections());
    lines = static_cast<double>(program.knock_lines());
    state.SetIterationTime(from_return);
  }
  state.counters["back_after_return_s"] = from_return;
  state.counters["back_after_gone_s"] = from_gone;
  state.counters["knocker_tries"] = tried;
  state.counters["knock_lines"] = lines;
}
BENCHMARK(BM_PhoneBackWhileStrangersKnock)
    ->ArgNames({"silent", "strangers", "away_ms"})
    ->Args({0, 0, 4000})
    ->Args({30, 0, 4000})
    ->Args({0, 30, 4000})
    ->Args({15, 15, 4000})
    ->Args({0, 0, 1000})
    ->Args({15, 15, 1000})
    // Half a minute of knocks: the log lines they leave.
    ->Args({0, 0, 22000})
    ->Args({0, 30, 22000})
    ->Args({15, 15, 22000})
    ->Iterations(1)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
