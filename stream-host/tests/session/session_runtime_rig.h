// The session runtime on loopback for the session cases: the runtime with its host events and input
// records, a stand-in video pipeline, and raw datagrams to its ports.
#pragma once

#include "stream-host/session/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>

#include "stream-audio/audio_endpoints.h"
#include "stream-encode/tests/stream_probe.h"
#include "stream-host/session/audio_capture.h"
#include "stream-host/session/control/control_cipher.h"
#include "stream-host/session/sound_routing.h"
#include "stream-host/session/video_loop.h"
#include "stream-host/session/video_thread.h"
#include "stream-host/start/host_parts.h"
#include "stream-host/tests/temp_home.h"
#include "testkit/desktop/private_pulse.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/audio_receiver.h"
#include "testkit/gamestream/gamestream_session_client.h"
#include "testkit/gamestream/video_receiver.h"
#include "testkit/log/captured_log.h"
#include "testkit/net/socket_queues.h"
#include "testkit/process/spawn_checked.h"

namespace larkspool::stream_host::session_rig {

using namespace std::chrono_literals;
namespace tk = testkit;

inline const ControlKey session_key{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

// What a video pipeline would do to the stream's shared record, without frames.
struct FakeVideo {
  std::mutex mutex;
  std::condition_variable changed;
  std::shared_ptr<stream_contract::StreamShared> shared;
  int runs = 0;

  std::function<void(VideoParams)> body() {
    return [this](VideoParams params) {
      {
        std::lock_guard lock(mutex);
        shared = params.shared;
        ++runs;
      }
      changed.notify_all();
      params.shared->lifecycle.pointer_geometry.set(
          stream_contract::PointerGeometry{0, 0, 1, 1, 1, 1, 1920, 1080, 0, 0});
      params.shared->lifecycle.setup_done.exchange(1);
      params.shared->lifecycle.hdr_metadata.set(stream_contract::HdrMetadata{});
      params.shared->lifecycle.hdr_metadata_ready.exchange(1);
      params.shared->counters.first_frame_sent_ms.store(12);
      while (params.shared->lifecycle.stop.load() == 0) std::this_thread::sleep_for(2ms);
    };
  }
  std::shared_ptr<stream_contract::StreamShared> wait(int run,
                                                      std::chrono::milliseconds timeout = testkit::wait_guard) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, timeout, [&] { return runs >= run; });
    return shared;
  }
};

// For a runtime whose lines no test reads.
inline SessionRuntimeOptions program_logged() { return {.log = core::program_log()}; }

// A session runtime on 127.0.0.1 with free ports, its host events and input records.
class RuntimeOnLoopback {
 public:
  explicit RuntimeOnLoopback(SessionRuntimeOptions options, HostConfig config = {}) {
    auto [pin_tx, pin_rx] = core::mpsc_channel<PinRequest>();
    auto [command_tx, command_rx] = core::mpsc_channel<SessionCommand>();
    pin_rx_.emplace(std::move(pin_rx));
    commands_.emplace(command_tx);
    PairedClients paired;
    paired.by_unique_id["phone-1"] = PairedClient{"Móvil de prueba", "3082", false, 0, 0, ""};
    host_ = std::make_shared<SessionHost>(session_parts(make_host_parts(
        HostIdentity{}, std::move(config), std::move(pin_tx), command_tx, std::move(paired), AppStore{}, options.log)));
    auto [event_tx, event_rx] = core::mpsc_channel<stream_contract::HostEvent>();
    events_.emplace(std::move(event_rx));
    auto [input_tx, input_rx] = core::mpsc_channel<stream_contract::InputEvent>();
    input_.emplace(std::move(input_rx));
    std::promise<SessionPorts> bound;
    auto bound_future = bound.get_future();
    options.on_bound = [&bound](const SessionPorts& ports) { bound.set_value(ports); };
    result_ = testkit::spawn_checked(
        io_, run_stream_session(host_, std::move(command_rx), std::move(event_tx), std::move(input_tx),
                                SessionPorts{0, 0, 0, 0}, asio::ip::make_address("127.0.0.1"), std::move(options)));
    for (int i = 0; i < 2; ++i) {
      threads_.emplace_back([this] {
        io_.run();
        std::lock_guard lock(idle_mutex_);
        ++idle_threads_;
        idle_.notify_all();
      });
    }
    if (!testkit::eventually_ready(bound_future)) throw std::runtime_error("runtime did not bind");
    ports_ = bound_future.get();
  }

  ~RuntimeOnLoopback() {
    if (!stopped_) (void)shutdown();  // a case that cares how it stopped calls shutdown itself
    // The runtime's own tasks wind down after it returned; the context runs out of work then.
    {
      std::unique_lock lock(idle_mutex_);
      EXPECT_TRUE(idle_.wait_for(lock, testkit::wait_guard, [&] { return idle_threads_ == threads_.size(); }))
          << "the runtime still had work after it returned";
    }
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  core::Result<void> shutdown() {
    stopped_ = true;
    commands_->send(SessionCommand{SessionCommand::Shutdown{}});
    if (!testkit::eventually_ready(result_)) return core::fail(core::Errc::timeout, "no shutdown");
    return result_.get();
  }

  void launch(std::optional<AppEntry> app = std::nullopt, std::optional<std::string> client_ip = "127.0.0.1",
              std::uint32_t rikeyid = 0) {
    send_launch(hold_launch(std::move(app), std::move(client_ip), rikeyid));
  }
  // As the launch route does first: the record goes into the running-session slot. The runtime
  // hears of it once it is sent.
  LaunchRecord hold_launch(std::optional<AppEntry> app = std::nullopt,
                           std::optional<std::string> client_ip = "127.0.0.1", std::uint32_t rikeyid = 0) {
    LaunchRecord record;
    record.uniqueid = "phone-1";
    record.rikey = session_key;
    record.rikeyid = rikeyid;
    record.serial = launches_ + 1;  // as the launch route numbers them
    record.appid = app ? app->id : 1;
    record.app = std::move(app);
    if (client_ip) record.client_address = asio::ip::make_address(*client_ip);
    host_->launch->running.set(record);
    return record;
  }
  void send_launch(LaunchRecord record) {
    commands_->send(SessionCommand{SessionCommand::Launch{std::move(record)}});
    ++launches_;
  }
  void cancel() {
    host_->launch->running.set(std::nullopt);
    commands_->send(SessionCommand{SessionCommand::Cancel{}});
  }
  void command(SessionCommand command) { commands_->send(std::move(command)); }

  // The first event not yet taken that matches, waiting for it; every event seen is kept.
  template <class E>
  std::optional<E> wait_event(std::function<bool(const E&)> match = {}) {
    std::optional<E> found;
    testkit::eventually([&] {
      while (receive_one()) {
      }
      for (std::size_t i = 0; i < seen_.size(); ++i) {
        if (taken_[i]) continue;
        if (auto* e = std::get_if<E>(&seen_[i].value); e && (!match || match(*e))) {
          taken_[i] = true;
          found = *e;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<stream_contract::HostEvent::Log> wait_log(std::string text) {
    return wait_event<stream_contract::HostEvent::Log>(
        [text](const stream_contract::HostEvent::Log& l) { return l.text.starts_with(text); });
  }
  std::optional<stream_contract::HostEvent::Ended> wait_ended() {
    return wait_event<stream_contract::HostEvent::Ended>();
  }
  // Every event received so far, without waiting.
  const std::vector<stream_contract::HostEvent>& drain() {
    while (receive_one()) {
    }
    return seen_;
  }
  // Every event the runtime ever sent: it is shut down first.
  const std::vector<stream_contract::HostEvent>& all_events() {
    EXPECT_TRUE(shutdown().has_value());
    return drain();
  }

  std::optional<stream_contract::InputEvent> wait_input() {
    std::optional<stream_contract::InputEvent> event;
    testkit::eventually([&] { return (event = input_->try_recv()).has_value(); });
    return event;
  }

  const SessionPorts& ports() const { return ports_; }
  SessionHost& host() { return *host_; }

  // Every launch sent so far has been taken by the runtime: one Launched event each, taken by a
  // wait or not.
  bool wait_launches_taken() {
    return testkit::eventually([&] {
      while (receive_one()) {
      }
      auto launched = std::count_if(seen_.begin(), seen_.end(), [](const stream_contract::HostEvent& event) {
        return std::holds_alternative<stream_contract::HostEvent::Launched>(event.value);
      });
      return static_cast<std::size_t>(launched) >= launches_;
    });
  }

  // The negotiation a client makes once its launch went through, once the runtime has taken the
  // launch (a SETUP sent earlier would wait for it).
  struct Negotiated {
    std::string video_ping;
    std::string audio_ping;
    std::uint32_t connect_data = 0;
  };
  Negotiated negotiate(const tk::AnnounceParams& params = {}, bool announce = true) {
    Negotiated n;
    EXPECT_TRUE(wait_launches_taken());
    auto video = tk::rtsp_request(ports_.rtsp, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 3);
    auto audio = tk::rtsp_request(ports_.rtsp, "SETUP", "rtsp://127.0.0.1/streamid=audio/0/0", 4);
    auto control = tk::rtsp_request(ports_.rtsp, "SETUP", "rtsp://127.0.0.1/streamid=control/13/0", 5);
    EXPECT_TRUE(video && audio && control);
    if (!video || !audio || !control) return n;
    EXPECT_EQ(video->status, 200);
    EXPECT_EQ(audio->status, 200);
    EXPECT_EQ(control->status, 200);
    n.video_ping = video->header("X-SS-Ping-Payload").value_or("");
    n.audio_ping = audio->header("X-SS-Ping-Payload").value_or("");
    n.connect_data = static_cast<std::uint32_t>(std::stoul(control->header("X-SS-Connect-Data").value_or("0")));
    if (announce) {
      auto announced = tk::rtsp_request(ports_.rtsp, "ANNOUNCE", "rtsp://127.0.0.1", 6, {}, tk::announce_body(params));
      EXPECT_TRUE(announced && announced->status == 200);
    }
    return n;
  }

 private:
  asio::io_context io_;
  std::vector<std::thread> threads_;
  std::shared_ptr<SessionHost> host_;
  std::optional<core::MpscReceiver<PinRequest>> pin_rx_;
  std::optional<SessionCommandSender> commands_;
  std::optional<stream_contract::HostEventReceiver> events_;
  std::optional<stream_contract::InputEventReceiver> input_;
  std::future<core::Result<void>> result_;
  SessionPorts ports_;
  std::mutex idle_mutex_;
  std::condition_variable idle_;
  std::size_t idle_threads_ = 0;
  bool receive_one() {
    auto event = events_->try_recv();
    if (!event) return false;
    seen_.push_back(std::move(*event));
    taken_.push_back(false);
    return true;
  }

  std::vector<stream_contract::HostEvent> seen_;
  std::vector<bool> taken_;
  std::size_t launches_ = 0;
  bool stopped_ = false;
};

// One UDP datagram from source_ip to 127.0.0.1:port, from a fresh socket; its local port comes back.
inline std::uint16_t send_udp(std::uint16_t port, std::string_view bytes, const char* source_ip = "127.0.0.1",
                              int* keep_fd = nullptr) {
  int fd = keep_fd && *keep_fd >= 0 ? *keep_fd : ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!keep_fd || *keep_fd < 0) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, source_ip, &source.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  sockaddr_in local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  if (keep_fd) {
    *keep_fd = fd;
  } else {
    ::close(fd);
  }
  return ntohs(local.sin_port);
}

// The runtime reads a port's next datagram only once it has handled the one before. One more
// that asks for nothing is sent and waited for until the socket holds nothing unread: every
// datagram sent there before has been handled.
inline void settle_datagrams(std::uint16_t port) {
  send_udp(port, "nada");
  EXPECT_TRUE(testkit::eventually([&] { return testkit::udp_unread(port) == std::size_t{0}; }));
}

inline AppEntry sleep_entry() {
  return AppEntry{.id = 5,
                  .title = "Dormir",
                  .target = "/bin/sleep",
                  .args = "30",
                  .session_follows_app = true,
                  .close_with_session = true};
}

}  // namespace larkspool::stream_host::session_rig
