// The streaming host task on a real runtime in a temp data folder, on loopback with free ports: the
// shared state, a log the task and the host it starts write to, two worker threads, and a teardown
// that stops the host before the runtime winds down.
#pragma once

#include "client-vh/runtime/bridge_parts.h"
#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/runtime/loopback_host_options.h"
#include "client-vh/tests/runtime/running_host.h"
#include "client-vh/tests/test_bridge_context.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/ports.h"
#include "testkit/process/spawn_checked.h"

namespace larkspool::client_vh::test_support {

class HostTaskFixture : public ::testing::Test {
 protected:
  // `home_prefix` names the temp folder, so a leftover one says which tests made it.
  explicit HostTaskFixture(std::string_view home_prefix) : temp_(home_prefix) {}

  void SetUp() override {
    use_loopback_ports(options_, sessions_, context_.places);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Stop the host first: its tasks' frames must not outlive the runtime half-way.
    if (running_host_controls(*context_.host_slot)) {
      switch_off();
      EXPECT_TRUE(testkit::eventually([&] { return running_host_controls(*context_.host_slot) == nullptr; }));
      wait_status(has("\"on\":false"));
    }
    // With the workers gone nothing runs the host task, so it may be cancelled from here; this
    // thread then runs the runtime until all has wound down.
    io_.stop();
    for (auto& thread : threads_) thread.join();
    stop_task_.emit(asio::cancellation_type::terminal);
    guard_.reset();
    io_.restart();
    io_.run_for(testkit::wait_guard);
    EXPECT_TRUE(io_.stopped()) << "the runtime still had work once the host task had ended";
  }

  // On a strand of its own, as the program runs it: a first-wins wait may finish on the other worker
  // while the thread that started it is still setting up its cancellation.
  void run_task() {
    // The test's own sessions, else the desktop's on the parts as the test has set them up by now
    // (its X display, sound, displays).
    options_.start.sessions = own_sessions_ ? sessions_.noting(own_sessions_) : sessions_.sessions();
    task_ = testkit::spawn_checked(asio::make_strand(io_),
                                   streaming_host_task_with(host_task_parts(context_), options_), stop_task_.slot());
  }

  // What the running host's start handed its sessions (its configuration and session figures);
  // none when no start ran them.
  std::shared_ptr<const stream_host::SessionHost> handed_host() {
    std::shared_ptr<const stream_host::SessionHost> handed;
    EXPECT_TRUE(testkit::eventually([&] { return (handed = sessions_.handed()) != nullptr; }));
    return handed;
  }

  void restart(bool enabled, bool requested) {
    context_.host_slot->enabled.store(enabled);
    context_.host_slot->restart_requested.store(requested);
    context_.host_slot->restart.notify_one();
  }
  void switch_off() { restart(false, false); }

  // The latest "host" text once it satisfies `want`.
  std::string wait_status(const std::function<bool(const std::string&)>& want) {
    std::string last;
    if (testkit::eventually([&] {
          last = cached_host_json(*context_.host_slot).value_or("");
          return want(last);
        }))
      return last;
    ADD_FAILURE() << "status never arrived; last: " << last;
    return last;
  }
  static std::function<bool(const std::string&)> has(std::string text) {
    return [text](const std::string& json) { return json.find(text) != std::string::npos; };
  }

  // The attempt number the PIN box shows once the status shows `device` from `from` waiting for
  // its PIN; 0 when it never does.
  std::uint64_t wait_pin_prompt(const std::string& device, const std::string& from = "127.0.0.1") {
    const std::regex prompt(R"re("device":"([^"]*)","attempt":(\d+),"from":"([^"]*)")re");
    std::uint64_t attempt = 0;
    wait_status([&](const std::string& json) {
      for (std::sregex_iterator it(json.begin(), json.end(), prompt), end; it != end; ++it) {
        const auto& found = *it;
        if (found[1] != device || found[3] != from) continue;
        attempt = std::stoull(found[2]);
        return true;
      }
      return false;
    });
    return attempt;
  }

  // Outlives the runtime: its sessions' jobs hand their results back into it.
  DesktopSessionOwned sessions_;
  // The runtime outlives the context: parked waiters of the host slot belong to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  asio::cancellation_signal stop_task_;
  std::future<void> task_;
  // The test's own data folder and seal key, handed to the bridge and the host it starts.
  core::test_support::TempPlaces temp_;
  const std::filesystem::path home_ = temp_.root();
  // The lines of the host task, the host it starts and the bridge's parts the test runs.
  testkit::CapturedLog log_;
  BridgeContext context_ = test_bridge_context(true, temp_, log_.log());
  HostTaskOptions options_;
  // Sessions a test runs in place of the desktop's, which the host then hands its commands.
  stream_host::SessionRunner own_sessions_;
};

}  // namespace larkspool::client_vh::test_support
