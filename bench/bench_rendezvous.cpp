// The rendezvous server under a newline flood: cutting lines alone, and a call's way to its PC
// while flooding callers (each sending bare newlines at 1 MB/s, calling again whenever it is
// dropped) keep the server's one thread busy; the server thread's CPU share is reported.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <benchmark/benchmark.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "rendezvous-server/door/line_buffer.h"
#include "rendezvous-server/rendezvous_server.h"
#include "testkit/rendezvous/test_caller.h"
#include "testkit/rendezvous/test_pc.h"

namespace {

namespace rs = larkspool::rendezvous_server;
namespace tk = larkspool::testkit;
using namespace std::chrono_literals;

void BM_LineBufferBareNewlines(benchmark::State& state) {
  std::string chunk(16384, '\n');
  for (auto _ : state) {
    rs::LineBuffer buffer(64 * 1024);
    std::size_t lines = 0;
    for (int i = 0; i < 64; ++i) {
      buffer.append(chunk.data(), chunk.size());
      std::string_view line;
      while (buffer.take(line) == rs::LineBuffer::Take::Line) ++lines;
    }
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64 * 16384);
}
BENCHMARK(BM_LineBufferBareNewlines);

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  timespec spent{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &spent) != 0) return 0;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

// Args: flooding callers; 1 with the budget of lines that ask for nothing, 0 without it (each
// line still read, cut and looked at).
void BM_CallUnderNewlineFlood(benchmark::State& state) {
  asio::io_context io(1);
  rs::ServerOptions options{rs::ServerLimits{}, [](std::string) {}};
  // Every caller here comes from 127.0.0.1, and the flooders' calls must leave room for the one measured.
  options.limits.max_connections_per_address = 4096;
  options.limits.max_unproven_per_address = 4096;
  options.limits.max_callers_per_address = 4096;
  options.limits.max_calls_per_pc = 4096;
  if (state.range(1) == 0) options.limits.max_idle_lines = SIZE_MAX;
  auto server = rs::RendezvousServer::start(io, {asio::ip::make_address("127.0.0.1"), 0}, options);
  if (!server) {
    state.SkipWithError("no server");
    return;
  }
  auto port = (*server)->local_endpoint().port();
  std::thread runner([&] { io.run(); });
  auto key = tk::make_pc_key();
  auto pc = tk::TestPc::connect(port);
  if (!key || !pc || !(*pc)->register_as("PC-BENCH", *key)) {
    state.SkipWithError("the PC did not register");
  }

  std::atomic<bool> flooding = true;
  std::vector<std::thread> flooders;
  for (int i = 0; i < state.range(0); ++i) {
    flooders.emplace_back([&] {
      const std::string burst(10'000, '\n');
      while (flooding) {
        auto caller = tk::TestCaller::connect(port);
        if (!caller || !(*caller)->call(key->tag, "flood")) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
        // 1 MB/s: a 10 kB burst every 10 ms until the server drops the caller.
        while (flooding && !(*caller)->ended()) {
          (void)(*caller)->send_some(burst);
          std::this_thread::sleep_for(10ms);
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);

  double cpu_before = thread_cpu_seconds(runner.native_handle());
  auto wall_before = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Knocks of the flooders come too: the one awaited names this caller.
    auto caller = tk::TestCaller::connect(port);
    auto seen = (*pc)->lines().size();
    (void)(*caller)->call(key->tag, "measured");
    for (;;) {
      auto lines = (*pc)->lines();
      bool found = false;
      for (std::size_t i = seen; i < lines.size() && !found; ++i) {
        found = lines[i].find("\"name\":\"measured\"") != std::string::npos;
      }
      if (found) break;
      std::this_thread::yield();
    }
  }
  auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  state.counters["server_cpu_share"] = (thread_cpu_seconds(runner.native_handle()) - cpu_before) / wall;

  flooding = false;
  for (auto& thread : flooders) thread.join();
  pc->reset();
  std::promise<void> stopped;
  asio::post(io, [&] {
    (*server)->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  io.stop();
  runner.join();
}
BENCHMARK(BM_CallUnderNewlineFlood)
    ->Args({0, 1})
    ->Args({24, 1})
    ->Args({1, 0})
    ->Args({24, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
