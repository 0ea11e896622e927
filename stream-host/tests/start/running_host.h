// The streaming host as the program runs it (its listeners and the real session runtime, without the
// desktop's capture, sound, input and displays), on an io_context of its own, for tests that drive
// it from outside.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "core/async/blocking_pool.h"
#include "stream-host/session/session.h"
#include "stream-host/session/session_host.h"
#include "stream-host/start/host_start.h"
#include "testkit/eventually.h"

namespace larkspool::stream_host::testing {

// The PIN the person at the PC types for every pairing.
constexpr std::string_view running_host_pin = "2468";

// Started by the constructor (failure() says why it did not start), stopped by the destructor.
class RunningHost {
 public:
  // The host's lines go to `log`.
  RunningHost(StartOptions options, core::Log log) : pool_(std::make_shared<core::BlockingPool>(2, log)) {
    // The pool the program's start hands the host, unless the test gives its own.
    if (!options.blocking_pool) options.blocking_pool = pool_;
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    // The session runtime with its services left empty: these tests reach the host over the network
    // alone, and no desktop of theirs is there to capture.
    options.sessions = [this](SessionRuntimeArgs args) {
      session_host_given_.set_value(args.host);
      SessionPorts ports{args.rtsp_port, args.video_port, args.control_port, args.audio_port};
      SessionRuntimeOptions options{.log = args.log};
      return session_runtime_task(std::move(args.host), std::move(args.commands), args.host_events, std::nullopt, ports,
                                  args.local_ip, std::move(options));
    };
    auto run = [options = std::move(options), log = std::move(log)]() -> asio::awaitable<std::optional<StartResult>> {
      auto starting = start_streaming_host(options, log);
      co_return co_await std::move(starting);
    };
    // On a strand, as the program starts the host from its own task.
    auto started = asio::co_spawn(asio::make_strand(io_), run(), asio::use_future).get();
    if (!started || !*started) {
      failure_ = started ? started->error().key + ": " + started->error().detail : "no answer";
      return;
    }
    host_.emplace(std::move(**started));
    asio::co_spawn(io_, type_pins(std::move(host_->pin_requests)), asio::detached);
  }

  ~RunningHost() {
    if (host_) {
      asio::co_spawn(
          io_,
          [this]() -> asio::awaitable<void> {
            for (auto& task : host_->tasks) {
              task->abort();
              co_await task->join();
            }
            host_->handle->shut_down();
            if (host_->session_runtime) co_await host_->session_runtime->join();
          },
          asio::use_future)
          .get();
    }
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  const std::string& failure() const { return failure_; }
  HostHandle& handle() { return *host_->handle; }
  // What the start handed the sessions: the host's configuration and paired clients among them.
  const SessionHost& session_host() {
    if (session_host_.wait_for(testkit::wait_guard) != std::future_status::ready)
      throw std::runtime_error("the sessions never started");
    return *session_host_.get();
  }

  // Waits for the session runtime to take a launch.
  bool wait_launched(std::chrono::seconds limit) {
    auto waiting = asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<bool> {
          while (auto event = co_await host_->host_events.recv()) {
            if (std::holds_alternative<stream_contract::HostEvent::Launched>(event->value)) co_return true;
          }
          co_return false;
        },
        asio::use_future);
    return waiting.wait_for(limit) == std::future_status::ready && waiting.get();
  }

 private:
  // The person at the PC types the PIN the client shows.
  static asio::awaitable<void> type_pins(core::MpscReceiver<PinRequest> requests) {
    while (auto request = co_await requests.recv()) request->reply.send(std::string(running_host_pin));
  }

  // Outlives the host's tasks, which the destructor ends first.
  std::shared_ptr<core::BlockingPool> pool_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::promise<std::shared_ptr<const SessionHost>> session_host_given_;
  std::shared_future<std::shared_ptr<const SessionHost>> session_host_ = session_host_given_.get_future().share();
  std::optional<StartedHost> host_;
  std::string failure_;
};

}  // namespace larkspool::stream_host::testing
