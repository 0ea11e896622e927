// The pairing service on real loopback listeners, for the cases that drive it with the GameStream
// test client, curl and openssl s_client: the started host, its events, commands and PIN requests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/read.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "core/clocks/unix_clock.h"
#include "core/tests/temp_data_env.h"
#include "stream-host/service/display_list.h"
#include "stream-host/session/session_host.h"
#include "stream-host/start/host_start.h"
#include "stream-host/state/apps/app_store.h"
#include "stream-host/state/identity.h"
#include "stream-host/tests/service/serverinfo_lines.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/net/open_files.h"
#include "testkit/net/ports.h"
#include "testkit/net/socket_queues.h"
#include "testkit/process/run_command.h"
#include "testkit/process/spawn_checked.h"
#include "testkit/process_options.h"

namespace larkspool::stream_host::live_host {

namespace fs = std::filesystem;
using testing::reply_lines;
using testing::serverinfo_lines;
using testkit::GameStreamClient;
using testkit::PairMode;

using testkit::run_command;

class LiveHost : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // Each test a data folder of its own, handed to the host: the stores a test fills never reach
    // the next one.
    options_.settings = std::make_shared<core::SettingsStore>(home_.places(), core::program_log());
    options_.data = home_.places();
    options_.seal = testkit::environment_platform_options();
    options_.blocking_pool = std::make_shared<core::BlockingPool>(2, core::program_log());
    options_.http_port = testkit::free_port();
    options_.https_port = testkit::free_port();
    options_.rtsp_port = 47999;
    options_.local_ip = asio::ip::make_address("127.0.0.1");
    options_.nvhttp.routes.pin_wait = std::chrono::seconds(20);
    options_.nvhttp.routes.admission_wait = std::chrono::seconds(20);
    // The emulated PC in this test's data folder, as the program's start hands its own.
    options_.nvhttp.routes.displays = system_display_source(testkit::emulated_pc({.data = home_.places()}));
    customize(options_);
    auto result = start(options_);
    ASSERT_TRUE(result.has_value()) << result.error().key << ": " << result.error().detail;
    host_.emplace(std::move(*result));
    collectors_.push_back(testkit::spawn_checked(io_, collect_server_events(std::move(host_->server_events))));
    collectors_.push_back(testkit::spawn_checked(io_, answer_pins(std::move(host_->pin_requests))));
  }

  void TearDown() override {
    if (host_) stop();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  virtual void customize(StartOptions&) {}

  StartResult start(StartOptions options) {
    // The commands the host sends its sessions are what these tests read.
    options.sessions = [this](SessionRuntimeArgs args) { return record_commands(std::move(args)); };
    // co_spawn hands back default-constructible values only.
    auto run = [options = std::move(options)]() -> asio::awaitable<std::optional<StartResult>> {
      auto starting = start_streaming_host(options, core::program_log());
      co_return co_await std::move(starting);
    };
    return std::move(*asio::co_spawn(io_, run(), asio::use_future).get());
  }

  void stop() {
    auto host = std::move(*host_);
    host_.reset();
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          for (auto& task : host.tasks) {
            task->abort();
            co_await task->join();
          }
          host.handle->shut_down();
          if (host.session_runtime) co_await host.session_runtime->join();
        },
        asio::use_future)
        .get();
  }

  asio::awaitable<void> record_commands(SessionRuntimeArgs args) {
    {
      std::lock_guard lock(mutex_);
      session_host_ = args.host;
    }
    changed_.notify_all();
    while (auto command = co_await args.commands.recv()) {
      if (std::holds_alternative<SessionCommand::Shutdown>(command->value)) co_return;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(*command));
      }
      changed_.notify_all();
    }
  }

  asio::awaitable<void> collect_server_events(ServerEventReceiver events) {
    while (auto event = co_await events.recv()) {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*event));
      changed_.notify_all();
    }
  }

  // The person at the PC types the PIN the test chose for the next request, or, while the test
  // holds PINs, leaves the request waiting.
  asio::awaitable<void> answer_pins(PinRequestReceiver requests) {
    while (auto request = co_await requests.recv()) {
      std::string pin;
      {
        std::lock_guard lock(mutex_);
        pin_names_.push_back(request->device_name);
        if (hold_pins_) {
          held_pins_.push_back(std::move(*request));
          changed_.notify_all();
          continue;
        }
        pin = typed_pin_;
      }
      request->reply.send(pin);
    }
  }

  // Waits for what the host reports (events, PIN requests, session commands) to satisfy `done`,
  // at most `limit`.
  template <class Done>
  bool wait_for_report(std::chrono::steady_clock::duration limit, Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, done);
  }

  bool has_note_containing(const std::string& part) const {
    return std::any_of(events_.begin(), events_.end(), [&](const ServerEvent& e) {
      auto* note = std::get_if<ServerEvent::Note>(&e.value);
      return note != nullptr && note->text.find(part) != std::string::npos;
    });
  }

  template <class T>
  std::size_t count_events() {
    std::lock_guard lock(mutex_);
    return std::count_if(events_.begin(), events_.end(),
                         [](const ServerEvent& e) { return std::holds_alternative<T>(e.value); });
  }

  // Waits until the collector holds at least n events of that kind.
  template <class T>
  bool collected(std::size_t n) {
    return wait_for_report(testkit::wait_guard, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), [](const ServerEvent& e) {
               return std::holds_alternative<T>(e.value);
             })) >= n;
    });
  }

  // Events reach the collector through one channel in the order they are sent. One more request
  // is served and its event awaited: what a finished exchange had sent by then is in.
  void settle_events() {
    auto marker = fmt::format("SETTLE{}", ++settles_);
    auto reply = plain_request(http(), fmt::format("GET /serverinfo?uniqueid={} HTTP/1.1\r\n\r\n", marker));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(wait_for_report(testkit::wait_guard, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const ServerEvent& e) {
        auto* served = std::get_if<ServerEvent::RequestServed>(&e.value);
        return served != nullptr && served->uniqueid == marker;
      });
    })) << "the marker request was never reported";
  }

  GameStreamClient paired_client(const std::string& uniqueid, std::map<std::string, std::string> extra = {}) {
    auto client = GameStreamClient::create(uniqueid, "Phone " + uniqueid);
    EXPECT_TRUE(client.has_value());
    client->set_pair_parameters(std::move(extra));
    {
      std::lock_guard lock(mutex_);
      typed_pin_ = "5310";
    }
    auto attempt = client->start_pairing(http(), PairMode::Pin, "5310");
    if (!attempt) {
      ADD_FAILURE() << attempt.error().detail;
      return std::move(*client);
    }
    auto outcome = client->finish_pairing(http(), *attempt);
    EXPECT_TRUE(outcome.paired) << outcome.stage << " " << outcome.status.code;
    return std::move(*client);
  }

  void set_trusted(const std::string& uniqueid) { ASSERT_TRUE(host_->handle->set_client_trust(uniqueid, true)); }

  // One request on its own connection, the whole response read.
  static std::string plain_request(std::uint16_t port, std::string_view request) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(socket, asio::buffer(request));
    std::string response;
    asio::error_code ec;
    asio::read(socket, asio::dynamic_buffer(response), ec);
    return response;
  }

  // What a paired client sees that others do not: its pairing, the MAC and the public address.
  std::vector<std::string> paired_lines() {
    return {"<PairStatus>1", "<mac>" + session_host().config->mac, "<LsPublicIp>" + host_->handle->public_address()};
  }

  std::uint16_t http() const { return *options_.http_port; }
  std::uint16_t https() const { return *options_.https_port; }
  // What the start handed the sessions: the host's configuration, paired clients and input switches.
  const SessionHost& session_host() {
    if (!wait_for_report(testkit::wait_guard, [&] { return session_host_ != nullptr; }))
      throw std::runtime_error("the sessions never started");
    std::lock_guard lock(mutex_);
    return *session_host_;
  }
  const HostConfig& config() { return *session_host().config; }
  // Who the host is, as its identity file holds it.
  HostIdentity identity() {
    auto loaded = load_or_create_host_identity(host_state_dir(*options_.data), *options_.seal, core::program_log());
    if (!loaded) throw std::runtime_error("the host's identity cannot be read");
    return std::move(*loaded);
  }
  // The attempt of the admission listed for that client; 0 when none is listed.
  std::uint64_t listed_attempt(std::string_view uniqueid, std::string_view from = {}) {
    for (const auto& v : host_->handle->waiting_admissions())
      if (v.uniqueid == uniqueid && (from.empty() || v.from == from)) return v.attempt;
    return 0;
  }

  core::test_support::TempPlaces home_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  StartOptions options_;
  std::optional<StartedHost> host_;
  std::vector<std::future<void>> collectors_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int settles_ = 0;
  std::vector<ServerEvent> events_;
  std::vector<SessionCommand> commands_;
  std::string typed_pin_;
  std::vector<std::string> pin_names_;
  bool hold_pins_ = false;
  std::vector<PinRequest> held_pins_;
  std::shared_ptr<const SessionHost> session_host_;
};

}  // namespace larkspool::stream_host::live_host
