// The rendezvous server filled by a crowd, in the program's own network namespace (root): 2,048
// IPv4 addresses (of nine /24s) and 256 IPv6 /64s (one /48), 32 connections each, holding every
// place it can (4 unproven, 8 PCs of their own identities that answer every call, 8 callers of
// the crowd's registered PCs per address) and connecting again 1 to 2 s after the server ends or
// refuses one. The crowd runs in child processes of its own, so its descriptors leave the
// server's whole; the server's bound is the descriptor limit less what this process holds
// besides. Measured, with the server's own limits otherwise: how long real calls take to reach,
// and be answered by, a real PC that registered before the crowd came; how long a real PC (an
// RSA 2048 key, the host's kind) takes to register while the crowd holds every place; how long
// real calls take to reach that one (each should stay within 5 s); and, while the crowd fills and
// then, how long a question posted to the server's thread waits for it.
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <new>
#include <sstream>
#include <thread>
#include <tuple>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "rendezvous-server/door/descriptor_limit.h"
#include "rendezvous-server/rendezvous_server.h"
#include "testkit/net/own_network.h"
#include "testkit/rendezvous/crowd.h"
#include "testkit/rendezvous/test_caller.h"
#include "testkit/rendezvous/test_pc.h"

namespace {

namespace rs = larkspool::rendezvous_server;
namespace tk = larkspool::testkit;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t v4_addresses = 2048;
constexpr std::size_t v6_addresses = 256;

constexpr std::size_t crowd_processes = 6;
// How long the crowd fills before the real peers come, and the real calls made to each PC.
constexpr int fill_seconds = 60;
constexpr int calls_each = 3;

// What each crowd process holds now, where the bench reads it.
struct CrowdCounts {
  std::atomic<std::size_t> open{0};
  std::atomic<std::size_t> registered{0};
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> attempts{0};
};

// Crowd processes, made before any thread: each waits for the server's port on its pipe, runs its
// share of the sources and ends when the pipe closes.
struct CrowdProcesses {
  std::vector<pid_t> children;
  std::vector<int> pipes;
  CrowdCounts* counts = nullptr;

  CrowdProcesses(const std::vector<std::string>& sources) {
    void* shared = ::mmap(nullptr, sizeof(CrowdCounts) * crowd_processes, PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    counts = new (shared) CrowdCounts[crowd_processes];
    for (std::size_t i = 0; i < crowd_processes; ++i) {
      int fds[2];
      if (::pipe(fds) != 0) return;
      pid_t child = ::fork();
      if (child == 0) {
        ::close(fds[1]);
        for (int fd : pipes) ::close(fd);
        run_child(fds[0], i, sources);
        ::_exit(0);
      }
      ::close(fds[0]);
      children.push_back(child);
      pipes.push_back(fds[1]);
    }
  }
  void start(std::uint16_t port) {
    for (int fd : pipes) (void)::write(fd, &port, sizeof port);
  }
  std::size_t sum(std::atomic<std::size_t> CrowdCounts::*member) const {
    std::size_t total = 0;
    for (std::size_t i = 0; i < crowd_processes; ++i) total += (counts[i].*member).load();
    return total;
  }
  ~CrowdProcesses() {
    for (int fd : pipes) ::close(fd);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
  }

  void run_child(int pipe, std::size_t index, const std::vector<std::string>& sources) {
    std::uint16_t port = 0;
    if (::read(pipe, &port, sizeof port) != sizeof port) return;
    std::vector<std::string> mine;
    for (std::size_t i = index; i < sources.size(); i += crowd_processes) mine.push_back(sources[i]);
    rs::raise_descriptor_limit();
    tk::CrowdPlan plan{mine, 12, 12, 8, true};
    plan.call_registered = true;
    auto crowd = tk::RendezvousCrowd::start(port, plan);
    if (!crowd) return;
    auto& mine_counts = counts[index];
    for (;;) {
      pollfd wait{pipe, POLLIN, 0};
      if (::poll(&wait, 1, 200) != 0) break;  // closed: the bench is done
      mine_counts.open = crowd->open();
      mine_counts.registered = crowd->registered();
      mine_counts.answered = crowd->answered();
      mine_counts.attempts = crowd->attempts();
    }
  }
};

std::shared_ptr<EVP_PKEY> rsa_2048() { return {EVP_RSA_gen(2048), EVP_PKEY_free}; }

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The descriptors this process holds now.
std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Connections the listeners of this network dropped because their queue was full (the system's
// count, of the bench's own network).
std::size_t listen_overflows() {
  std::ifstream netstat("/proc/self/net/netstat");
  std::string names, values;
  while (std::getline(netstat, names) && std::getline(netstat, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::stoul(value);
  }
  return 0;
}

// The connections waiting in the accept queue of the listener on `port` now (the system's count,
// of the bench's own network); the server listens on IPv6 for both families.
std::size_t accept_queue(std::uint16_t port) {
  std::ifstream table("/proc/self/net/tcp6");
  std::string line;
  std::getline(table, line);
  auto local_port = fmt::format(":{:04X}", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    // A listener: its receive count is its accept queue.
    if (state == "0A" && local.ends_with(local_port))
      return std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
  }
  return 0;
}

// How long thread `tid` of this process has run, and waited for a CPU while it could run (the
// scheduler's count, in seconds).
std::pair<double, double> thread_times(pid_t tid) {
  std::ifstream stat(fmt::format("/proc/self/task/{}/schedstat", tid));
  double ran = 0, waited = 0;
  stat >> ran >> waited;
  return {ran / 1e9, waited / 1e9};
}

// A real call from `source` to `pc`, answered: seconds to connect, to the knock at the PC and to
// the answer at the caller (all from the start); -1 where it did not come.
struct CallTimes {
  double connected = -1, knocked = -1, answered = -1;
};
CallTimes call_times(std::uint16_t port, tk::TestPc& pc, const tk::PcKey& key, std::string_view source) {
  CallTimes times;
  auto seen = pc.lines().size();
  auto start = Clock::now();
  auto caller = tk::TestCaller::connect(port, 0, source);
  if (!caller) return times;
  times.connected = seconds_since(start);
  if (!(*caller)->call(key.tag, "Real")) return times;
  auto knock = pc.wait_for("knock", seen);
  if (!knock) return times;
  times.knocked = seconds_since(start);
  pc.send_line(fmt::format(R"({{"t":"answer","token":"{}","accept":true,"ident":"{}","candidates":[]}})",
                           tk::json_text_member(*knock, "token"), key.tag));
  if (!(*caller)->wait_for("answer")) return times;
  times.answered = seconds_since(start);
  return times;
}

void BM_RealPcsAndCallsInAFullCrowd(benchmark::State& state) {
  auto v6 = tk::crowd_v6_sources("fd00:0:0:{:x}::1", v6_addresses);
  if (!tk::own_network() || !tk::add_loopback_v6(v6)) {
    state.SkipWithError("needs root: a private network namespace with IPv6 addresses");
    return;
  }
  auto sources = tk::crowd_v4_sources(2, v4_addresses);
  sources.insert(sources.end(), v6.begin(), v6.end());
  CrowdProcesses crowd(sources);
  if (crowd.children.size() != crowd_processes) {
    state.SkipWithError("no crowd processes");
    return;
  }
  rs::raise_descriptor_limit();
  std::vector<std::string> log;
  std::mutex log_mutex;
  asio::io_context io(1);
  // The server shares this process's descriptors with the bench's own and its real peers: its
  // bound is what the machine allows less those.
  rs::ServerLimits limits;
  auto room = rs::connection_room(limits.bytes_per_place);
  limits.max_connections = room.connections - std::min(room.connections - 1, open_descriptors() + 16);
  // The log's folded counts by kind (each with the first line of its window): how often the crowd
  // was refused, and how often one of its connections gave its place to another.
  std::map<std::string, std::size_t> tally;
  rs::ServerOptions options{limits, [&](std::string line) {
                              std::lock_guard lock(log_mutex);
                              static constexpr std::string_view more = " more like this within ";
                              if (auto at = line.find(more); at != std::string::npos) {
                                auto count_at = line.rfind(' ', at - 1) + 1;
                                auto kind_at = line.find(": ", at);
                                if (kind_at != std::string::npos)
                                  tally[line.substr(kind_at + 2)] += 1 +
                                                                     std::stoul(line.substr(count_at, at - count_at));
                              }
                              if (log.size() < 4) log.push_back(std::move(line));
                            }};
  auto server = rs::RendezvousServer::start(io, {asio::ip::make_address("::"), 0}, options);
  if (!server) {
    state.SkipWithError("no server");
    return;
  }
  std::atomic<pid_t> server_tid{0};
  std::thread runner([&] {
    server_tid = ::gettid();
    io.run();
  });
  // The connections the server holds, and how long a question posted to its thread waited.
  auto held = [&] {
    std::promise<std::size_t> count;
    auto asked = Clock::now();
    asio::post(io, [&] { count.set_value((*server)->connections()); });
    auto n = count.get_future().get();
    return std::pair(n, seconds_since(asked));
  };
  auto port = (*server)->local_endpoint().port();
  auto fitted = limits.fitted(limits.max_connections);

  // The PC that was there first.
  auto first_key = tk::make_pc_key_of(rsa_2048());
  auto first = tk::TestPc::connect(port, 0, "127.0.0.1");
  if (!first_key || !first || !(*first)->register_as("PC-FIRST", *first_key)) {
    state.SkipWithError("the first PC did not register");
    return;
  }

  crowd.start(port);
  std::fprintf(stderr, "places: %zu PCs (%zu calls each), %zu unproven, %zu connections in all\n", fitted.max_pcs,
               fitted.max_calls_per_pc, fitted.max_unproven, fitted.max_connections);
  std::fprintf(stderr, "the first PC is registered; the crowd comes\n");
  // The crowd takes what it can (the attack this answers took every place in 25 s); it is watched
  // filling, and the server's answer to a question posted to it timed.
  double slowest_answer = 0;
  // The server's thread over the last stretch: the share of it on a CPU and waiting for one.
  auto last_times = thread_times(server_tid);
  auto last_at = Clock::now();
  auto thread_shares = [&] {
    auto now = thread_times(server_tid);
    auto wall = seconds_since(last_at);
    std::pair shares((now.first - last_times.first) / wall, (now.second - last_times.second) / wall);
    last_times = now;
    last_at = Clock::now();
    return shares;
  };
  for (int second = 10; second <= fill_seconds; second += 10) {
    std::this_thread::sleep_for(10s);
    auto [n, waited] = held();
    slowest_answer = std::max(slowest_answer, waited);
    auto [ran, queued] = thread_shares();
    std::fprintf(stderr,
                 "%3d s: the server holds %zu connections (answered in %.3f s; its thread ran %.0f%% of the time "
                 "and waited for a CPU %.0f%%); %zu wait to be accepted; the crowd: %zu open, %zu PCs, %zu calls, "
                 "%zu connects\n",
                 second, n, waited, 100 * ran, 100 * queued, accept_queue(port), crowd.sum(&CrowdCounts::open),
                 crowd.sum(&CrowdCounts::registered), crowd.sum(&CrowdCounts::answered),
                 crowd.sum(&CrowdCounts::attempts));
  }

  auto late_key = tk::make_pc_key_of(rsa_2048());
  std::vector<CallTimes> first_calls, late_calls;
  double late_connect = -1, late_register = -1;
  std::size_t held_before = 0, crowd_pcs = 0, crowd_calls = 0, overflows = 0, waiting_before = 0;
  double ran_share = 0, queued_share = 0;
  for (auto _ : state) {
    held_before = held().first;
    waiting_before = accept_queue(port);
    thread_shares();
    crowd_pcs = crowd.sum(&CrowdCounts::registered);
    crowd_calls = crowd.sum(&CrowdCounts::answered);
    auto overflows_before = listen_overflows();
    for (int i = 0; i < calls_each; ++i)
      first_calls.push_back(call_times(port, **first, *first_key, fmt::format("127.0.0.{}", 10 + i)));
    auto start = Clock::now();
    auto late = tk::TestPc::connect(port, 0, "127.0.0.2");
    late_connect = seconds_since(start);
    if (!late || !(*late)->register_as("PC-LATE", *late_key)) {
      state.SkipWithError("the late PC did not register");
      break;
    }
    late_register = seconds_since(start);
    for (int i = 0; i < calls_each; ++i)
      late_calls.push_back(call_times(port, **late, *late_key, fmt::format("127.0.0.{}", 20 + i)));
    overflows = listen_overflows() - overflows_before;
    auto [n, waited] = held();
    slowest_answer = std::max(slowest_answer, waited);
    std::tie(ran_share, queued_share) = thread_shares();
    state.SetIterationTime(seconds_since(start));
  }
  auto slowest = [](const std::vector<CallTimes>& calls) {
    double most = 0;
    for (const auto& c : calls) most = c.answered < 0 ? 1e9 : std::max(most, c.answered);
    return most;
  };
  state.counters["crowd_connections"] = static_cast<double>(held_before);
  state.counters["crowd_pcs"] = static_cast<double>(crowd_pcs);
  state.counters["crowd_calls"] = static_cast<double>(crowd_calls);
  state.counters["crowd_attempts"] = static_cast<double>(crowd.sum(&CrowdCounts::attempts));
  state.counters["first_pc_call_s"] = slowest(first_calls);
  state.counters["late_pc_register_s"] = late_register;
  state.counters["late_pc_call_s"] = slowest(late_calls);
  state.counters["server_answer_s"] = slowest_answer;
  state.counters["listen_overflows"] = static_cast<double>(overflows);
  state.counters["accept_queue"] = static_cast<double>(waiting_before);
  state.counters["server_thread_ran"] = ran_share;
  state.counters["server_thread_queued"] = queued_share;
  {
    std::lock_guard lock(log_mutex);
    for (const auto& line : log) std::fprintf(stderr, "%s\n", line.c_str());
  }
  auto show = [](const char* who, const std::vector<CallTimes>& calls) {
    for (const auto& c : calls)
      std::fprintf(stderr, "%s: connected in %.3f s, knock at the PC in %.3f s, answered in %.3f s\n", who, c.connected,
                   c.knocked, c.answered);
  };
  show("a call to the first PC", first_calls);
  std::fprintf(stderr, "the late PC: connected in %.3f s, registered in %.3f s\n", late_connect, late_register);
  show("a call to the late PC", late_calls);
  std::fprintf(stderr,
               "first PC: its slowest call answered in %.3f s; late PC: registered in %.3f s, its slowest call "
               "answered in %.3f s (crowd: %zu connections, %zu PCs, %zu calls; %zu connections dropped by a full "
               "listen queue meanwhile; slowest answer of the server's thread %.3f s)\n",
               slowest(first_calls), late_register, slowest(late_calls), held_before, crowd_pcs, crowd_calls, overflows,
               slowest_answer);
  std::fprintf(stderr,
               "while the real peers came: %zu connections waited to be accepted; the server's thread ran %.0f%% of "
               "the time and waited for a CPU %.0f%%\n",
               waiting_before, 100 * ran_share, 100 * queued_share);

  std::promise<void> stopped;
  asio::post(io, [&] {
    (*server)->stop();
    stopped.set_value();
  });
  stopped.get_future().wait();
  io.stop();
  runner.join();
  {
    std::lock_guard lock(log_mutex);
    std::vector<std::pair<std::size_t, std::string>> kinds;
    for (const auto& [kind, n] : tally) kinds.emplace_back(n, kind);
    std::sort(kinds.rbegin(), kinds.rend());
    std::fprintf(stderr, "the server's log over the run (the last counts written as it stopped), by kind:\n");
    for (std::size_t i = 0; i < kinds.size() && i < 8; ++i)
      std::fprintf(stderr, "%9zu %s\n", kinds[i].first, kinds[i].second.c_str());
  }
}
BENCHMARK(BM_RealPcsAndCallsInAFullCrowd)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
