// The host's life on a real runtime in a temp data folder, on loopback with free ports: its slot, a
// settings store, a log the life and the host it starts write to, the page events it sends, two
// worker threads, and a teardown that stops the host before the runtime winds down. The bridge's
// host task is tested on the same runtime and slot (HostRuntimeFixture).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "core/async/blocking_pool.h"
#include "core/settings/settings_store.h"
#include "core/tests/temp_data_env.h"
#include "platform/options.h"
#include "stream-host/controls/host_slot.h"
#include "stream-host/life/host_life.h"
#include "stream-host/state/running/host_handle.h"
#include "stream-host/tests/life/loopback_life.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/process/spawn_checked.h"
#include "testkit/process_options.h"

namespace larkspool::stream_host::testing {

// The running host whole, for the tests that look inside it: the slot holds only its controls,
// which are the life's handle itself.
inline std::shared_ptr<HostHandle> running_host(HostSlot& slot) {
  return std::dynamic_pointer_cast<HostHandle>(running_host_controls(slot));
}

// What a test of the host's life needs, whoever runs the life (the life itself, the bridge's
// host task): two workers on a runtime of its own, the slot the life is driven by, the desktop's
// sessions on the test's parts, and a teardown that stops the host before the runtime winds down.
class HostRuntimeFixture : public ::testing::Test {
 protected:
  // `home_prefix` names the temp folder, so a leftover one says which tests made it.
  explicit HostRuntimeFixture(std::string_view home_prefix) : temp_(home_prefix) {}

  // Once the derived fixture has set up what the workers' tasks read.
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Stop the host first: its tasks' frames must not outlive the runtime half-way.
    if (running_host_controls(*slot_)) {
      switch_off();
      EXPECT_TRUE(testkit::eventually([&] { return running_host_controls(*slot_) == nullptr; }));
      wait_status(has("\"on\":false"));
    }
    // With the workers gone nothing runs the life, so it may be cancelled from here; this thread
    // then runs the runtime until all has wound down.
    io_.stop();
    for (auto& thread : threads_) thread.join();
    stop_task_.emit(asio::cancellation_type::terminal);
    guard_.reset();
    io_.restart();
    io_.run_for(testkit::wait_guard);
    EXPECT_TRUE(io_.stopped()) << "the runtime still had work once the host's life had ended";
  }

  // The test's own sessions, else the desktop's on the parts as the test has set them up by now
  // (its X display, sound, displays).
  SessionRunner sessions_to_hand() { return own_sessions_ ? sessions_.noting(own_sessions_) : sessions_.sessions(); }

  // On a strand of its own, as the program runs it: a first-wins wait may finish on the other worker
  // while the thread that started it is still setting up its cancellation.
  void spawn_life(asio::awaitable<void> life) {
    task_ = testkit::spawn_checked(asio::make_strand(io_), std::move(life), stop_task_.slot());
  }

  void restart(bool enabled, bool requested) {
    slot_->enabled.store(enabled);
    slot_->restart_requested.store(requested);
    slot_->restart.notify_one();
  }
  void switch_off() { restart(false, false); }

  // The latest "host" text once it satisfies `want`.
  std::string wait_status(const std::function<bool(const std::string&)>& want) {
    std::string last;
    if (testkit::eventually([&] {
          last = cached_host_json(*slot_).value_or("");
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
  // The runtime outlives the slot and whatever the derived fixture holds: parked waiters of the
  // slot belong to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  asio::cancellation_signal stop_task_;
  std::future<void> task_;
  // The test's own data folder and seal key, handed to the host it starts.
  core::test_support::TempPlaces temp_;
  const std::filesystem::path home_ = temp_.root();
  // The lines of the life and the host it starts.
  testkit::CapturedLog log_;
  // The derived fixture may hand the life one of its own.
  std::shared_ptr<HostSlot> slot_ = std::make_shared<HostSlot>();
  // Sessions a test runs in place of the desktop's, which the host then hands its commands.
  SessionRunner own_sessions_;
};

// The life itself, on parts of its own: a settings store, a blocking pool, and the page events
// it sends.
class HostLifeFixture : public HostRuntimeFixture {
 protected:
  explicit HostLifeFixture(std::string_view home_prefix) : HostRuntimeFixture(home_prefix) {}

  void SetUp() override {
    platform_.config_home = (temp_.root() / "config").string();
    platform_.home = (temp_.root() / "home").string();
    platform_.data = data_;
    use_loopback_ports(options_, sessions_, data_, platform_);
    HostRuntimeFixture::SetUp();
  }

  void run_life() {
    options_.start.sessions = sessions_to_hand();
    HostLifeParts parts{
        .slot = slot_,
        .tell_page =
            [told = told_](const char* event, std::string json) {
              std::lock_guard lock(told->mutex);
              told->events.emplace_back(event, std::move(json));
            },
        .request_served = {},
        .settings = settings_,
        .blocking_pool = pool_,
        .data = data_,
        .seal = platform_,
        .log = log_.log(),
    };
    spawn_life(run_host_life(std::move(parts), options_));
  }

  // The life's log, which the host it starts writes to as well.
  bool logged(std::string_view text) const { return log_.wait_for(text); }
  bool log_has(std::string_view text) const { return log_.contains(text); }

  // The page events the life sent, in order.
  struct Told {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> events;
  };

  const core::DataPlaces data_ = temp_.places();
  platform::PlatformOptions platform_ = testkit::environment_platform_options();
  std::shared_ptr<core::SettingsStore> settings_ = std::make_shared<core::SettingsStore>(data_, log_.log());
  std::shared_ptr<core::BlockingPool> pool_ = std::make_shared<core::BlockingPool>(32, log_.log());
  std::shared_ptr<Told> told_ = std::make_shared<Told>();
  HostLifeOptions options_;
};

// The host's cases: a stop gives the sessions a short while before it cuts them.
class HostLife : public HostLifeFixture {
 protected:
  HostLife() : HostLifeFixture("host-life") {}

  void SetUp() override {
    HostLifeFixture::SetUp();
    options_.shutdown_wait = std::chrono::milliseconds(300);
  }
};

}  // namespace larkspool::stream_host::testing
