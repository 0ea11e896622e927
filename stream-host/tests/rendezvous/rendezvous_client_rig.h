// The rendezvous client against the fake rendezvous server on loopback, on a manual clock, for the
// rendezvous client cases.
#pragma once

#include "stream-host/rendezvous/rendezvous_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "stream-host/rendezvous/message_handling.h"
#include "stream-host/rendezvous/rendezvous_host.h"
#include "stream-host/rendezvous/rendezvous_limits.h"
#include "stream-host/state/task_handle.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/eventually.h"
#include "testkit/log/captured_log.h"
#include "testkit/manual_clock.h"
#include "testkit/net/packet_capture.h"
#include "testkit/process/run_command.h"
#include "testkit/process_options.h"
#include "testkit/rendezvous/fake_rendezvous.h"

namespace larkspool::stream_host::rendezvous_rig {

using namespace std::chrono_literals;
using testkit::eventually;
using testkit::FakeRendezvous;
using testkit::FakeRendezvousOptions;
using testkit::ManualClock;
using testkit::RendezvousMode;

using testkit::run_command;

// Strips line ends and spaces from the back only, so leading ones stay. The empty() test comes
// first because back() on an empty string is undefined, and text made up of nothing else ends as
// "".
inline std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The fixture runs the client on two threads of io_ while the test body drives the fake, the clock
// and the checks from its own thread. A test calls start_fake(), changes config_ if it needs to,
// then calls start_client(), which copies config_, identity_ and endpoint_. A change to config_
// after that no longer reaches the running client. Log lines and status reports come back through
// log_ and statuses_.
class RendezvousClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threads start before there is any work, and guard_ keeps run() from returning until the
    // client is spawned.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    auto identity = load_or_create_host_identity(folder_.path(), testkit::environment_platform_options(),
                                                 core::program_log());
    ASSERT_TRUE(identity.has_value());
    identity_ = std::move(*identity);
    config_.local_ip = asio::ip::make_address("127.0.0.1");
    config_.http_port = 17001;
    config_.https_port = 17002;
    config_.rtsp_port = 17003;
    config_.video_port = 17004;
    config_.control_port = 17005;
    config_.audio_port = 17006;
    config_.remote_enabled = true;
  }

  // The order matters. The task is aborted and joined while the threads still run io_, since
  // join() is a coroutine that needs them. Then the guard goes, io_ stops and the threads are
  // joined, because destroying a std::thread that is still joinable ends the process.
  void TearDown() override {
    if (task_) {
      task_->abort();
      asio::co_spawn(io_, task_->join(), asio::use_future).get();
    }
    host_.reset();
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  void start_fake(FakeRendezvousOptions options = {}) {
    auto fake = FakeRendezvous::start(std::move(options));
    ASSERT_TRUE(fake.has_value());
    fake_ = std::move(*fake);
    endpoint_ = rendezvous_endpoint_from(fake_->endpoint().c_str());
  }

  void start_client() {
    // The host is built afresh from copies, with an empty relay map and an empty media socket
    // slot.
    host_ = std::make_shared<RendezvousHost>(RendezvousHost{
        .identity = std::make_shared<const HostIdentity>(identity_),
        .config = std::make_shared<const HostConfig>(config_),
        .relays = std::make_shared<RelayMap>(),
        .media_sockets = std::make_shared<MediaSocketsSlot>(),
        .public_address = std::make_shared<PublicAddress>(std::make_shared<ServerNotices>()),
        .local_addresses = std::make_shared<LocalAddresses>(LocalAddressFacts{config_.local_ip, config_.mac, "", {}},
                                                            std::make_shared<ServerNotices>()),
    });
    RendezvousOptions options{.clock = clock_};
    // The observer is called from the client's side while the test thread reads, so statuses_ is
    // touched under mutex_.
    options.observer = [this](const RemoteStatus& status) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(status);
    };
    options.endpoint = endpoint_;
    task_ = TaskHandle::spawn(io_.get_executor(), rendezvous_client(host_, log_.log(), std::move(options)), log_.log());
  }

  std::vector<std::string> log() const { return log_.lines(); }
  std::size_t count_log(std::string_view line) {
    auto lines = log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  bool wait_log(std::string_view line, std::size_t times = 1) {
    return eventually([&] { return count_log(line) >= times; });
  }
  // Reports of a kind carrying `text` (the address, the reason).
  std::size_t count_status(RemoteStatus::Kind kind, std::string_view text = {}) {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(statuses_.begin(), statuses_.end(), [&](const RemoteStatus& status) {
      // Both fields must match exactly, so the default empty text counts just the reports that
      // carry no text, not every report of the kind.
      return status.kind == kind && status.text == text;
    }));
  }
  // The count runs from the start of the test, so waiting for the second report of a kind takes
  // times = 2.
  bool wait_status(RemoteStatus::Kind kind, std::string_view text = {}, std::size_t times = 1) {
    return eventually([&] { return count_status(kind, text) >= times; });
  }
  // Lines of the newest connection, parsed by the test.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& line : fake_->lines()) out.push_back(line.text);
    return out;
  }

  // Declared first and so destroyed last, after the guard, host and task that refer to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  testing::TempFolder folder_;
  HostIdentity identity_;
  HostConfig config_;
  // Shared with the client through its options: its waits pass when a test advances this clock,
  // not with real time.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<FakeRendezvous> fake_;
  RendezvousEndpoint endpoint_;  // the fake's, once it runs
  std::shared_ptr<RendezvousHost> host_;
  std::shared_ptr<TaskHandle> task_;
  testkit::CapturedLog log_;
  std::mutex mutex_;
  std::vector<RemoteStatus> statuses_;
};

inline constexpr std::string_view connecting_line = "fuera de casa: conectando con el punto de encuentro\u2026";

}  // namespace larkspool::stream_host::rendezvous_rig
