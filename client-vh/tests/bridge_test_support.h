// What the bridge runtime's tests share: a runtime thread, the stand-in usbip program on PATH,
// log and state waits with generous guards (never timing assertions), free loopback ports.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "client-vh/context/bridge_context.h"
#include "core/log/log.h"
#include "core/tests/temp_data_env.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/ports.h"
#include "testkit/process/spawn_checked.h"

namespace larkspool::client_vh::test_support {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for pred; false when the guard passes first or a task panicked (the test then fails on
// its own).
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds guard = testkit::wait_guard) {
  return testkit::eventually(pred, guard);
}

// Whether a line the code under test wrote to `log` matches the pattern.
inline bool has_log_line(const testkit::CapturedLog& log, const std::string& pattern) {
  std::regex re(pattern);
  for (const auto& line : log.lines())
    if (std::regex_search(line, re)) return true;
  return false;
}

inline bool eventually_logged(const testkit::CapturedLog& log, const std::string& pattern,
                              std::chrono::milliseconds guard = testkit::wait_guard) {
  return eventually([&] { return has_log_line(log, pattern); }, guard);
}

// Regex-escapes a literal text.
inline std::string literal(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Runtime workers of its own; tasks are spawned onto it, and a task's panic fails the test at
// once. With more than one worker (the program runs two) each spawned task gets a strand of its
// own, as the program's supervisor gives the bridge runtime.
class IoThread {
 public:
  explicit IoThread(unsigned workers = 1) : guard_(asio::make_work_guard(io_)), thread_([this] { run(); }) {
    for (unsigned i = 1; i < workers; ++i) extra_.emplace_back([this] { io_.run(); });
  }
  ~IoThread() { stop(); }
  // The runtime stops only once the context's tool runs have ended: one still going would complete
  // into a runtime that is gone.
  void watch_tool_runs(const BridgeContext& context) { watched_.push_back(context.signals); }
  void stop() {
    for (const auto& signals : watched_) eventually([&] { return signals->usbip_tool_runs.load() == 0; }, 30s);
    guard_.reset();
    io_.stop();
    if (thread_.joinable()) thread_.join();
    for (auto& t : extra_)
      if (t.joinable()) t.join();
  }
  asio::io_context& io() { return io_; }
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    if (extra_.empty()) return testkit::spawn_checked(io_, std::move(task));
    return testkit::spawn_checked(asio::make_strand(io_), std::move(task));
  }
  // A task that cancel_all() ends (a runtime that would run for ever).
  template <class T>
  std::future<T> spawn_cancellable(asio::awaitable<T> task) {
    signals_.push_back(std::make_unique<asio::cancellation_signal>());
    strands_.push_back(asio::make_strand(io_.get_executor()));
    return testkit::spawn_checked(strands_.back(), std::move(task), signals_.back()->slot());
  }
  // Cancels those tasks, each on its own strand, and waits until the signals are given.
  void cancel_all() {
    std::vector<std::promise<void>> done(signals_.size());
    for (std::size_t i = 0; i < signals_.size(); ++i)
      asio::post(strands_[i], [&, i] {
        signals_[i]->emit(asio::cancellation_type::terminal);
        done[i].set_value();
      });
    for (auto& d : done) d.get_future().wait();
  }
  // Waits until the runtime has run all it could: every wake-up sent to it before the call and
  // everything that followed from those on this thread. What waits for a socket or a clock stays
  // waiting. After it, "nothing was sent" is a fact, not a guess.
  void settle() {
    // Only one worker can be seen idle: with more, another may be running at that moment.
    if (!extra_.empty()) throw std::logic_error("settle() needs a runtime of one worker");
    std::promise<std::uint64_t> marked;
    asio::post(io_, [&] {
      std::lock_guard lock(idle_mutex_);
      marked.set_value(idle_rounds_);
    });
    auto at = marked.get_future().get();
    std::unique_lock lock(idle_mutex_);
    idle_.wait(lock, [&] { return idle_rounds_ > at; });
  }

 private:
  // Runs what is ready, counts each moment nothing is, then blocks for the next handler.
  void run() {
    while (!io_.stopped()) {
      if (io_.poll() > 0) continue;
      {
        std::lock_guard lock(idle_mutex_);
        ++idle_rounds_;
      }
      idle_.notify_all();
      io_.run_one();
    }
  }

  asio::io_context io_;
  std::vector<std::shared_ptr<BridgeSignals>> watched_;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals_;
  std::vector<asio::strand<asio::io_context::executor_type>> strands_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  std::uint64_t idle_rounds_ = 0;
  std::thread thread_;
  std::vector<std::thread> extra_;
};

template <class T>
T wait_result(std::future<T>& future, std::chrono::milliseconds guard = testkit::wait_guard) {
  if (future.wait_for(guard) != std::future_status::ready) throw std::runtime_error("task did not end");
  return future.get();
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The stand-in usbip program in a folder of its own, with its state folder beside it (where the
// stand-in looks for it). A bridge finds it first on the search path its context hands it.
class StandInUsbip {
 public:
  explicit StandInUsbip(const fs::path& root) : root_(root / "usbip") {
    fs::create_directories(root_ / "bin");
    fs::copy_file(USBIP_STANDIN_SCRIPT, program(), fs::copy_options::overwrite_existing);
    fs::permissions(program(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  }
  // The context's bridge looks for usbip here first, as on the PATH the program's start read.
  void serve(BridgeContext& context) const { context.places.platform.search_path = (root_ / "bin").string(); }
  BridgeContext served(BridgeContext context) const {
    serve(context);
    return context;
  }
  fs::path program() const { return root_ / "bin" / "usbip"; }
  fs::path state() const { return root_ / "state"; }
  std::string calls() const { return read_file(state() / "calls"); }
  void set(const std::string& name, const std::string& text) const { write_file(state() / name, text); }
  bool attached(unsigned port) const { return fs::exists(state() / ("port." + std::to_string(port))); }

 private:
  fs::path root_;
};

}  // namespace larkspool::client_vh::test_support
