// The session runtime on loopback sockets, driven by the GameStream test client: RTSP, the real
// ENet library as the client's control peer, sealed control frames, input, launch and teardown.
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

namespace larkspool::stream_host {
namespace {

using namespace std::chrono_literals;
namespace tk = testkit;

const ControlKey session_key{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};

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
SessionRuntimeOptions program_logged() { return {.log = core::program_log()}; }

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
std::uint16_t send_udp(std::uint16_t port, std::string_view bytes, const char* source_ip = "127.0.0.1",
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
void settle_datagrams(std::uint16_t port) {
  send_udp(port, "nada");
  EXPECT_TRUE(testkit::eventually([&] { return testkit::udp_unread(port) == std::size_t{0}; }));
}

AppEntry sleep_entry() {
  return AppEntry{.id = 5,
                  .title = "Dormir",
                  .target = "/bin/sleep",
                  .args = "30",
                  .session_follows_app = true,
                  .close_with_session = true};
}

TEST(SessionRuntime, RtspBeforeLaunch) {
  RuntimeOnLoopback host(program_logged());
  auto options = tk::rtsp_request(host.ports().rtsp, "OPTIONS", "rtsp://127.0.0.1", 1);
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->status, 200);
  EXPECT_EQ(options->header("Public"), "OPTIONS, DESCRIBE, SETUP, ANNOUNCE, PLAY");
  auto describe = tk::rtsp_request(host.ports().rtsp, "DESCRIBE", "rtsp://127.0.0.1", 2);
  ASSERT_TRUE(describe.has_value());
  // HEVC and reference-picture invalidation are offered by default.
  EXPECT_EQ(describe->body.size(), 307u);
  EXPECT_EQ(describe->header("Content-Length"), "307");
  EXPECT_NE(describe->body.find("a=x-nv-video[0].refPicInvalidation:1\n"), std::string::npos);
  auto setup = tk::rtsp_request(host.ports().rtsp, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 3);
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->status, 503);
  EXPECT_EQ(tk::rtsp_request(host.ports().rtsp, "PLAY", "rtsp://127.0.0.1", 4)->status, 200);
  EXPECT_TRUE(host.shutdown().has_value());
  EXPECT_FALSE(host.host().media_sockets->get().value().has_value());
}

TEST(SessionRuntime, DescribeWithoutHevc) {
  HostConfig config;
  config.codec_modes = 0x1;
  RuntimeOnLoopback host(program_logged(), config);
  auto describe = tk::rtsp_request(host.ports().rtsp, "DESCRIBE", "rtsp://127.0.0.1", 1);
  ASSERT_TRUE(describe.has_value());
  EXPECT_EQ(describe->body.size(), 279u);
}

TEST(SessionRuntime, RtspServesOnlyTheLaunchingClient) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  auto raw = tk::rtsp_exchange_from("127.0.0.2", host.ports().rtsp, "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(*raw, "");  // closed unanswered
  auto own = tk::rtsp_request(host.ports().rtsp, "OPTIONS", "rtsp://h", 1);
  EXPECT_EQ(own->status, 200);
}

// One peer's idle connections hold no more than its share of the RTSP server: 500 of them, and
// another address is still answered, before the launch and during the session.
TEST(SessionRuntime, FiveHundredIdleRtspConnectionsOfOnePeerLeaveRoomForOthers) {
  RuntimeOnLoopback host(program_logged());
  auto port = host.ports().rtsp;
  for (bool launched : {false, true}) {
    SCOPED_TRACE(launched ? "during the session" : "before the launch");
    if (launched) {
      host.launch();  // from 127.0.0.1, the address that is answered below
      ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
    }
    asio::io_context io;
    std::vector<asio::ip::tcp::socket> idle;
    for (int i = 0; i < 500; ++i) {
      idle.emplace_back(io);
      idle.back().open(asio::ip::tcp::v4());
      idle.back().bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.2"), 0));
      idle.back().connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    }
    auto started = std::chrono::steady_clock::now();
    auto options = tk::rtsp_request(port, "OPTIONS", "rtsp://127.0.0.1", 1);
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_TRUE(options.has_value()) << options.error().detail;
    EXPECT_EQ(options->status, 200);
    // The last of them is past any share: closed unanswered, not left waiting.
    std::string bytes;
    asio::error_code ec;
    asio::read(idle.back(), asio::dynamic_buffer(bytes), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(bytes.empty());
    std::printf("rtsp %s: answered beside 500 idle connections in %lld ms\n",
                launched ? "during the session" : "before the launch", static_cast<long long>(waited.count()));
  }
}

TEST(SessionRuntime, StreamingSessionEndsWithCancel) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.second_tick = 200ms;
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));

  host.launch(sleep_entry());
  auto launched = host.wait_event<stream_contract::HostEvent::Launched>();
  ASSERT_TRUE(launched.has_value());
  EXPECT_EQ(launched->client, "Móvil de prueba");
  auto started = host.wait_event<stream_contract::HostEvent::AppStarted>();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->app_id, 5u);
  pid_t sleep_pid = static_cast<pid_t>(started->pid);
  EXPECT_EQ(::kill(sleep_pid, 0), 0);

  // SETUP for each stream, then a refused and an accepted ANNOUNCE, then PLAY.
  auto port = host.ports().rtsp;
  auto video_setup = tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 3);
  ASSERT_TRUE(video_setup.has_value());
  EXPECT_EQ(video_setup->status, 200);
  EXPECT_EQ(video_setup->header("Transport"), "server_port=" + std::to_string(host.ports().video));
  EXPECT_EQ(video_setup->header("Session"), "DEADBEEFCAFE;timeout = 90");
  auto video_ping = video_setup->header("X-SS-Ping-Payload").value_or("");
  EXPECT_EQ(video_ping.size(), 16u);
  auto audio_setup = tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=audio/0/0", 4);
  EXPECT_EQ(audio_setup->header("Transport"), "server_port=" + std::to_string(host.ports().audio));
  auto audio_ping = audio_setup->header("X-SS-Ping-Payload").value_or("");
  EXPECT_NE(audio_ping, video_ping);
  auto control_setup = tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=control/13/0", 5);
  EXPECT_EQ(control_setup->header("Transport"), "server_port=" + std::to_string(host.ports().control));
  auto connect_data = static_cast<std::uint32_t>(std::stoul(control_setup->header("X-SS-Connect-Data").value()));
  EXPECT_EQ(connect_data & 1, 1u);

  tk::AnnounceParams params;
  params.telemetry = true;
  auto refused = tk::rtsp_request(port, "ANNOUNCE", "rtsp://127.0.0.1", 6, {},
                                  tk::announce_body(params, {"x-nv-video[0].maxFPS"}));
  EXPECT_EQ(refused->status, 400);
  auto announce = tk::rtsp_request(port, "ANNOUNCE", "rtsp://127.0.0.1", 7, {}, tk::announce_body(params));
  EXPECT_EQ(announce->status, 200);
  EXPECT_EQ(tk::rtsp_request(port, "PLAY", "rtsp://127.0.0.1", 8)->status, 200);
  auto announced = host.wait_event<stream_contract::HostEvent::Announced>();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->width, 1280u);
  EXPECT_EQ(announced->audio_channels, 2u);
  auto shared = video.wait(1);
  ASSERT_NE(shared, nullptr);
  EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::VideoReady>());
  EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::FirstFrame>());

  // Pings: the video payload with extra bytes counts; the audio payload on the video port does not;
  // another device's ping is ignored.
  send_udp(host.ports().video, audio_ping);
  send_udp(host.ports().video, video_ping, "127.0.0.2");
  auto video_port = send_udp(host.ports().video, video_ping + "xyz");
  auto target = host.wait_event<stream_contract::HostEvent::VideoTarget>();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->address.port(), video_port);
  EXPECT_EQ(shared->requests.client_video_addr.get()->port(), video_port);

  // The control peer: a wrong connect data is refused, the right one connects.
  auto wrong = tk::ControlPeer::connect(host.ports().control, connect_data ^ 0x10, testkit::wait_guard);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, core::Errc::refused);
  auto peer = tk::ControlPeer::connect(host.ports().control, connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);

  // Answered: the sealed HDR notice (once per stream) and the telemetry report each second.
  auto hdr = peer->wait_message_of(0x010E, testkit::wait_guard);
  ASSERT_TRUE(hdr.has_value());
  EXPECT_TRUE(hdr->sequence.has_value());
  EXPECT_EQ(hdr->payload.size(), 27u);
  EXPECT_EQ(hdr->payload[0], 0);
  EXPECT_TRUE(host.wait_log("HDR: avisado al aparato por el control (0x010e, apagado)"));
  auto telemetry = peer->wait_message_of(0x0CD1, testkit::wait_guard);
  ASSERT_TRUE(telemetry.has_value());
  EXPECT_EQ(telemetry->payload.size(), 48u);
  EXPECT_GT(*telemetry->sequence, *hdr->sequence);
  EXPECT_EQ(peer->unopened_frames(), 0u);

  // Input: one sealed keyboard and one mouse message, each one record.
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto key = host.wait_input();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, stream_contract::key_event(0x41, true));
  auto mouse_packet = peer->send_message(tk::relative_mouse_message(-3, 7));
  ASSERT_TRUE(mouse_packet.has_value());
  auto mouse = host.wait_input();
  ASSERT_TRUE(mouse.has_value());
  EXPECT_EQ(*mouse, stream_contract::relative_move_event(-3, 7));
  // The same sealed frame again is a replay: dropped.
  ASSERT_TRUE(peer->send_packet(*mouse_packet).has_value());
  ASSERT_TRUE(peer->send_message(tk::mouse_button_message(1, true)).has_value());
  auto next = host.wait_input();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(*next, stream_contract::mouse_button_event(0, true));
  // Plain text while the client announced encryption is refused too.
  ASSERT_TRUE(peer->send_packet(tk::key_message(0x42, true)).has_value());
  ASSERT_TRUE(peer->send_message(tk::absolute_mouse_message(640, 360, 1280, 720)).has_value());
  auto absolute = host.wait_input();
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(*absolute, stream_contract::absolute_pixels_event(960, 540));

  // Key-frame and invalidation requests reach the stream.
  shared->requests.key_frame_wanted.exchange(0);
  ASSERT_TRUE(peer->send_message(tk::key_frame_request()).has_value());
  ASSERT_TRUE(peer->send_message(tk::invalidation_request(10, 12)).has_value());
  EXPECT_TRUE(testkit::eventually([&] {
    peer->serve_for(5ms);  // the client's side of ENet runs while it waits
    return shared->requests.invalidation.get().pending != 0;
  }));
  EXPECT_EQ(shared->requests.key_frame_wanted.load(), 1);
  EXPECT_TRUE(shared->requests.key_frame_asked_at.get().has_value());
  EXPECT_EQ(shared->requests.invalidation.get(), (stream_contract::Invalidation{1, 10, 12}));
  auto stats = host.wait_event<stream_contract::HostEvent::Stats>(
      [](const stream_contract::HostEvent::Stats& s) { return s.rfi == 1; });
  ASSERT_TRUE(stats.has_value());
  // Each report carries when the host read its counters, so rates never depend on its arrival.
  EXPECT_GT(stats->at_ms, 0u);
  auto later = host.wait_event<stream_contract::HostEvent::Stats>(
      [&](const stream_contract::HostEvent::Stats& s) { return s.at_ms > stats->at_ms; });
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(later->frames, stats->frames);
  EXPECT_TRUE(host.host().figures->record.get()->active);
  EXPECT_TRUE(host.host().figures->record.get()->last_input.has_value());

  // Cancel: the sealed termination message, then an ENet disconnect; the program is gone.
  host.cancel();
  auto termination = peer->wait_message_of(0x0109, testkit::wait_guard);
  ASSERT_TRUE(termination.has_value());
  EXPECT_TRUE(termination->sequence.has_value());
  EXPECT_EQ(termination->payload, (Bytes{0x80, 0x03, 0x00, 0x23}));
  EXPECT_TRUE(peer->wait_disconnect(testkit::wait_guard));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::Cancelled);
  EXPECT_NE(::kill(sleep_pid, 0), 0);
  EXPECT_FALSE(host.host().launch->running.get().value().has_value());
  EXPECT_FALSE(host.host().figures->record.get()->active);
  EXPECT_EQ(shared->lifecycle.stop.load(), 1);
  // The session is over for the RTSP server too.
  EXPECT_EQ(tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 9)->status, 503);
}

// With the real sound routing and audio thread on a private PulseAudio: the stream moves the PC's
// sound to the virtual sink, and the session's end puts it back.
TEST(SessionRuntime, TheTeardownPutsThePcSoundBack) {
  auto pulse = tk::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE((*pulse)->add_null_sink({"steam", "Steam Streaming Speakers"}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  auto default_sink = [&] { return (*pulse)->pactl({"get-default-sink"}).value_or(""); };
  testing::TempFolder host_folder;
  auto witness = default_output_witness(host_folder.path());

  SessionRuntimeOptions options{.log = core::program_log()};
  FakeVideo video;
  options.services.media.video = video.body();
  options.services.route_sound = pc_sound_router((*pulse)->sound_server(), witness);
  options.services.media.audio = audio_capture_on((*pulse)->sound_server());
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  host.negotiate();
  auto sound = host.wait_event<stream_contract::HostEvent::HostAudio>();
  ASSERT_TRUE(sound.has_value());
  EXPECT_EQ(sound->sound, stream_contract::PcSound::Muted);
  EXPECT_EQ(default_sink(), "steam\n");
  EXPECT_EQ(stream_audio::read_audio_witness(witness), (std::pair<std::string, std::string>{"steam", "speakers"}));

  host.cancel();
  ASSERT_TRUE(host.wait_ended());
  EXPECT_EQ(default_sink(), "speakers\n");
  EXPECT_FALSE(std::filesystem::exists(witness));
}

// A launch over a live session whose sound went to the host's own sink (the PC's only output is an
// ordinary s16le sink): the sink stays the default output throughout, is not made again, and the
// new session's end puts the speakers back. With "Mute the PC" off no session moves the output.
TEST(SessionRuntime, ALaunchOverALiveSessionKeepsTheHostsOwnSink) {
  auto pulse = tk::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces", 2, "s16le"}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  const std::string own(platform::stream_sink_name);
  auto default_sink = [&] { return (*pulse)->pactl({"get-default-sink"}).value_or(""); };
  auto modules = [&] { return (*pulse)->pactl({"list", "short", "modules"}).value_or(""); };
  testing::TempFolder host_folder;
  auto witness = default_output_witness(host_folder.path());

  for (bool mute_the_pc : {true, false}) {
    SCOPED_TRACE(mute_the_pc ? "Mute the PC on" : "Mute the PC off");
    SessionRuntimeOptions options{.log = core::program_log()};
    FakeVideo video;
    options.services.media.video = video.body();
    options.services.route_sound = pc_sound_router((*pulse)->sound_server(), witness);
    options.services.media.audio = audio_capture_on((*pulse)->sound_server());
    HostConfig config;
    config.audio_virtual_sink = mute_the_pc;
    RuntimeOnLoopback host(std::move(options), std::move(config));
    auto watch = (*pulse)->watch_default();
    ASSERT_TRUE(watch) << watch.error().detail;
    host.launch();
    ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
    host.negotiate();
    auto sound = host.wait_event<stream_contract::HostEvent::HostAudio>();
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(sound->sound, mute_the_pc ? stream_contract::PcSound::Muted : stream_contract::PcSound::Playing);
    EXPECT_EQ(default_sink(), (mute_the_pc ? own : std::string("speakers")) + "\n");
    auto loaded = modules();

    host.launch();
    auto ended = host.wait_ended();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->reason, stream_contract::EndReason::Replaced);
    ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
    host.negotiate();
    sound = host.wait_event<stream_contract::HostEvent::HostAudio>();
    ASSERT_TRUE(sound.has_value());
    EXPECT_EQ(sound->sound, mute_the_pc ? stream_contract::PcSound::Muted : stream_contract::PcSound::Playing);
    EXPECT_EQ(modules(), loaded);  // the sink was neither unloaded nor made again
    if (mute_the_pc) {
      EXPECT_EQ(stream_audio::read_audio_witness(witness), (std::pair<std::string, std::string>{own, "speakers"}));
      EXPECT_TRUE(
          host.wait_log("audio: el sink virtual «Larkspool: sonido del PC hacia el cliente de streaming» "
                        "venía puesto de una sesión anterior"));
    }

    host.cancel();
    ASSERT_TRUE(host.wait_ended());
    EXPECT_EQ(default_sink(), "speakers\n");
    EXPECT_EQ((*pulse)->pactl({"list", "short", "sinks"}).value_or("").find(own), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(witness));
    // The speakers only before the first stream and after the last one.
    auto seen = (*watch)->seen();
    EXPECT_EQ(seen.defaults, mute_the_pc ? (std::vector<std::string>{"speakers", own, "speakers"})
                                         : (std::vector<std::string>{"speakers"}));
    if (!mute_the_pc) {
      EXPECT_EQ(seen.changes, 0);
    }
  }
}

struct SessionAudioCase {
  std::uint32_t channels;
  bool encrypted;
};

class SessionAudio : public ::testing::TestWithParam<SessionAudioCase> {};

// A client whose ANNOUNCE sets feature bit 0x20 gets every audio payload sealed under the launch's
// key and key id; it opens and decodes each one to the tones the PC plays, one per channel, at
// one packet per 5 ms of sound. Without the bit the same stream goes out plain, as before.
TEST_P(SessionAudio, TheClientsFeatureBitDecidesWhetherThePayloadsAreSealed) {
  const auto [channels, encrypted] = GetParam();
  auto pulse = tk::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces", channels}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  const std::vector<double> tones = channels == 2 ? std::vector<double>{440, 660}
                                                  : std::vector<double>{300, 400, 500, 600, 700, 800};
  testing::TempFolder folder;
  auto file = folder.path() / "tones.wav";
  std::vector<std::string> sox = {"sox", "-n", "-r",          "48000", "-c", std::to_string(channels),
                                  "-b",  "16", file.string(), "synth", "30"};
  for (double hz : tones) sox.insert(sox.end(), {"sine", std::to_string(static_cast<int>(hz))});
  sox.insert(sox.end(), {"vol", "0.4"});
  auto made = (*pulse)->run(sox);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().detail);
  auto player = std::async(std::launch::async, [&] {
    (void)(*pulse)->run({"paplay", "--device=speakers", file.string()}, std::chrono::seconds(60));
  });

  SessionRuntimeOptions options{.log = core::program_log()};
  FakeVideo video;
  options.services.media.video = video.body();
  options.services.media.audio = audio_capture_on((*pulse)->sound_server());
  RuntimeOnLoopback host(std::move(options));
  constexpr std::uint32_t key_id = 0xFFFFFF80;  // key id + sequence wraps after 128 packets
  host.launch(std::nullopt, "127.0.0.1", key_id);
  tk::AnnounceParams params;
  params.audio_channels = channels;
  params.channel_mask = channels == 2 ? 0x3 : 0x3F;
  params.feature_flags = encrypted ? 0x27 : 0x07;
  auto negotiated = host.negotiate(params);
  std::optional<tk::AudioDecryption> decryption;
  if (encrypted) decryption = tk::AudioDecryption{session_key, key_id};
  auto receiver = tk::AudioReceiver::open(channels, decryption);
  ASSERT_TRUE(receiver) << receiver.error().detail;
  ASSERT_TRUE((*receiver)->ping(host.ports().audio, negotiated.audio_ping));
  auto target = host.wait_event<stream_contract::HostEvent::AudioTarget>();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->address.port(), (*receiver)->port());
  auto capturing = fmt::format("sonido: se captura «Altavoces (la de por omisión)» · {} canal(es) · trama 5 ms{}",
                               channels, encrypted ? " · cifrado (lo pidió el aparato)" : "");
  EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::Log>(
      [&](const stream_contract::HostEvent::Log& l) { return l.text == capturing; }));

  // Each channel's tone, clean over 100 ms somewhere past the wrap of the IV word. A loaded
  // machine may drop samples of the capture, which breaks a tone's phase where it happens, so the
  // sound is read until every channel has had a whole window; a wrong key or IV never gives one.
  constexpr std::size_t window = 4800, wrap_packet = 128, packet_frames = 240;
  tk::ReceivedAudio got;
  std::vector<double> best(channels, 0);
  std::size_t next = 0;
  bool clean = testkit::eventually(
      [&] {
        got = (*receiver)->snapshot();
        if (got.sequences.empty()) return false;
        std::size_t loud = 0;
        while (loud < got.pcm.size() && std::abs(got.pcm[loud]) < 300) ++loud;
        std::size_t first = got.sequences.front();
        std::size_t past_wrap = first < wrap_packet ? (wrap_packet - first) * packet_frames : 0;
        next = std::max({next, loud / channels + window, past_wrap});
        for (; next + window <= got.pcm.size() / channels; next += window / 2)
          for (std::uint32_t c = 0; c < channels; ++c)
            best[c] = std::max(best[c], tk::tone_share(got.pcm, channels, c, next, window, tones[c]));
        return std::ranges::all_of(best, [](double b) { return b > 0.8; });
      },
      std::chrono::seconds(60));
  for (std::uint32_t c = 0; c < channels; ++c) EXPECT_GT(best[c], 0.8) << "channel " << c;
  ASSERT_TRUE(clean);
  EXPECT_EQ(got.unopened, 0u);
  EXPECT_EQ(got.decode_failures, 0u);
  EXPECT_GT(got.parity_datagrams, 0u);
  // Every packet is 5 ms of sound, numbered without gaps.
  EXPECT_EQ(got.pcm.size(), got.data_datagrams * packet_frames * channels);
  for (std::size_t i = 1; i < got.sequences.size(); ++i) {
    ASSERT_EQ(static_cast<std::uint16_t>(got.sequences[i - 1] + 1), got.sequences[i]) << i;
    ASSERT_EQ(got.timestamps[i - 1] + 5, got.timestamps[i]) << i;
  }

  host.cancel();
  EXPECT_TRUE(host.wait_ended());
  (*pulse)->kill();
}

INSTANTIATE_TEST_SUITE_P(StereoAndSurround, SessionAudio,
                         ::testing::Values(SessionAudioCase{2, true}, SessionAudioCase{2, false},
                                           SessionAudioCase{6, true}, SessionAudioCase{6, false}),
                         [](const ::testing::TestParamInfo<SessionAudioCase>& info) {
                           return fmt::format("{}Channels{}", info.param.channels,
                                              info.param.encrypted ? "Sealed" : "Plain");
                         });

TEST(SessionRuntime, WithoutAPipelineTheSessionSaysSo) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  host.negotiate();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  EXPECT_TRUE(host.wait_log("vídeo: esta sesión va sin tubería de vídeo"));
  auto notice = host.wait_event<stream_contract::HostEvent::Notice>(
      [](const stream_contract::HostEvent::Notice& n) { return n.key == "encode.error.unavailable"; });
  EXPECT_TRUE(notice.has_value());
  for (const auto& event : host.all_events()) {
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::VideoReady>(event.value));
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::FirstFrame>(event.value));
  }
}

TEST(SessionRuntime, SilencePausesAndTheControlTimeoutEndsTheSession) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.pause_after = 1s;
  options.timings.enet.peer_timeout = 2s;
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  auto negotiated = host.negotiate();
  auto shared = video.wait(1);
  ASSERT_NE(shared, nullptr);
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  // Then nothing more from the client: the video is paused, and the user reads why.
  ASSERT_TRUE(testkit::eventually([&] { return shared->lifecycle.paused.load() == 1; }));
  EXPECT_TRUE(host.wait_log("sesión en pausa: 1 s sin señal del cliente; se deja de capturar y enviar"));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::ClientTimedOut);
}

TEST(SessionRuntime, ControlDatagramsEndThePause) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.pause_after = 1s;
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  auto negotiated = host.negotiate();
  auto shared = video.wait(1);
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(testkit::eventually([&] { return shared->lifecycle.paused.load() == 1; }));
  shared->requests.key_frame_wanted.exchange(0);
  peer->serve_for(200ms);  // its acknowledgements and pings are heard
  // Resumed with a key frame asked for, so the picture comes back whole.
  EXPECT_TRUE(testkit::eventually(
      [&] { return shared->lifecycle.paused.load() == 0 && shared->requests.key_frame_wanted.load() == 1; }));
  EXPECT_TRUE(host.wait_log("sesión reanudada: vuelve la señal del cliente"));
}

TEST(SessionRuntime, ClientDisconnectEndsTheSession) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  auto negotiated = host.negotiate();
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  peer->disconnect();
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::ClientLeft);
}

// An ENet DISCONNECT as anyone can send it: the peer word (with a sent time), then the command.
Bytes disconnect_datagram(std::uint16_t peer_word) {
  auto word = static_cast<std::uint16_t>(peer_word | 0x8000);
  return Bytes{
      static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word), 0, 0, 0x84, 0xFF, 0, 2, 0, 0, 0, 0};
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// 20,000 random datagrams on each of the session's UDP ports, from the client's own address and
// from another, in rounds the runtime reads wholly: the session stays up and takes its client's
// input afterwards.
TEST(SessionRuntime, TwentyThousandRandomDatagramsOnEachPortLeaveTheSessionUp) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  auto negotiated = host.negotiate();
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  std::mt19937 random(25);
  for (std::uint16_t port : {host.ports().video, host.ports().audio, host.ports().control}) {
    SCOPED_TRACE(port);
    int own = -1;
    int other = -1;
    std::string datagram;
    for (int i = 0; i < 20000; ++i) {
      datagram.resize(random() % 1500);
      for (auto& c : datagram) c = static_cast<char>(random());
      send_udp(port, datagram, (i % 4) == 0 ? "127.0.0.2" : "127.0.0.1", (i % 4) == 0 ? &other : &own);
      if (i % 500 == 499) {
        settle_datagrams(port);
        peer->serve_for(5ms);  // the client's acknowledgements and pings keep its link alive
      }
    }
    ::close(own);
    ::close(other);
  }
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto key = host.wait_input();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, stream_contract::key_event(0x41, true));
  for (const auto& event : host.drain())
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::Ended>(event.value));
}

TEST(SessionRuntime, OnlyTheClientsOwnDisconnectEndsTheSession) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  auto negotiated = host.negotiate();
  auto control = host.ports().control;
  // Before the connect, from the client's address: ignored, and the client still gets in.
  send_udp(control, as_text(disconnect_datagram(0x0FFF)));
  send_udp(control, as_text(disconnect_datagram(0x0000)));
  auto peer = tk::ControlPeer::connect(control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  // The ids the host handed this connection, as the real library took them.
  const std::uint16_t ids = peer->header_ids();
  ASSERT_NE(ids & 0x0FFF, 0x0FFF);
  const auto other_session = static_cast<std::uint16_t>(ids ^ 0x1000);
  const auto other_peer = static_cast<std::uint16_t>((((ids & 0x0FFF) + 1) % 0x0FFF) | (ids & 0x3000));
  // After it: from another port of the client's address even with the right ids, and from the
  // client's own socket with a session id or a peer id the host never gave.
  send_udp(control, as_text(disconnect_datagram(ids)));
  for (std::uint16_t word : {other_session, other_peer, std::uint16_t{0x1FFF}, std::uint16_t{0x0FFF}}) {
    ASSERT_TRUE(peer->send_datagram(disconnect_datagram(word)).has_value());
  }
  // The strays were handled before this message: the session is still there to take it.
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto key = host.wait_input();
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(*key, stream_contract::key_event(0x41, true));
  for (const auto& event : host.drain())
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::Ended>(event.value));
  // The client's own disconnect ends it.
  peer->disconnect();
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::ClientLeft);
}

// The page turned the pointer off while no session ran: the launch has it off already and says so,
// and the client's first message brings no news of a change.
TEST(SessionRuntime, ALaunchTakesTheInputSwitchesAsTheyAreNow) {
  RuntimeOnLoopback host(program_logged());
  host.host().input_switches->set(stream_contract::InputAllow{.mouse = false, .keyboard = true, .gamepad = true});
  host.launch();
  auto negotiated = host.negotiate();
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  ASSERT_TRUE(peer->send_message(tk::relative_mouse_message(-3, 7)).has_value());
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto first = host.wait_input();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, stream_contract::key_event(0x41, true));  // the move before it was dropped
  std::size_t said_at_launch = 0;
  for (const auto& event : host.drain()) {
    auto* log = std::get_if<stream_contract::HostEvent::Log>(&event.value);
    if (!log) continue;
    if (log->text == "entrada del cliente: ratón desactivado(s) por ajuste del PC") ++said_at_launch;
    EXPECT_FALSE(log->text.starts_with("entrada del cliente: cambian los ajustes")) << log->text;
  }
  EXPECT_EQ(said_at_launch, 1u);
}

// The page turns the pointer off while a client streams: the session takes it as the change
// arrives, with no message of the client's in between, says so once, and the client's very next
// move is dropped.
TEST(SessionRuntime, ASwitchSetWhileASessionRunsHoldsForTheVeryNextInput) {
  RuntimeOnLoopback host(program_logged());
  host.launch();
  auto negotiated = host.negotiate();
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  host.host().input_switches->set(stream_contract::InputAllow{.mouse = false, .keyboard = true, .gamepad = true});
  const std::string change = "entrada del cliente: cambian los ajustes en plena sesión; ratón no, teclado sí, mando sí";
  ASSERT_TRUE(host.wait_log(change));
  ASSERT_TRUE(peer->send_message(tk::relative_mouse_message(-3, 7)).has_value());
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto first = host.wait_input();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, stream_contract::key_event(0x41, true));  // the move before it was dropped
  std::size_t said = 0;
  for (const auto& event : host.drain()) {
    auto* log = std::get_if<stream_contract::HostEvent::Log>(&event.value);
    if (log && log->text.starts_with("entrada del cliente: cambian los ajustes")) ++said;
  }
  EXPECT_EQ(said, 1u);
}

// A launch that replaces the running session while the runtime is still ending it (its
// application shrugs off the polite stop, so the end takes the grace period): a SETUP sent
// meanwhile waits for the new session and gets its payloads, never the ending one's. Another
// device's SETUP gets nothing.
TEST(SessionRuntime, ASetupWaitsForTheLaunchOnItsWay) {
  testing::TempFolder folder;
  auto script = folder.path() / "terco.sh";
  testing::write_all(script, "#!/bin/sh\ntrap '' TERM\nexec sleep 30\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  RuntimeOnLoopback host(program_logged());
  host.launch(AppEntry{
      .id = 6, .title = "Terco", .target = script.string(), .session_follows_app = true, .close_with_session = true});
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::AppStarted>());
  auto first = host.negotiate({}, false);

  host.launch(sleep_entry());
  auto port = host.ports().rtsp;
  auto stranger = std::async(std::launch::async, [port] {
    return tk::rtsp_exchange_from("127.0.0.2", port,
                                  "SETUP rtsp://127.0.0.1/streamid=video/0/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
  });
  auto setup = tk::rtsp_request(port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 3);
  ASSERT_TRUE(setup.has_value()) << setup.error().detail;
  EXPECT_EQ(setup->status, 200);
  auto ping = setup->header("X-SS-Ping-Payload").value_or("");
  EXPECT_EQ(ping.size(), 16u);
  EXPECT_NE(ping, first.video_ping);
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::Replaced);
  auto seen = stranger.get();
  ASSERT_TRUE(seen.has_value()) << seen.error().detail;
  EXPECT_EQ(*seen, "");  // closed unanswered

  // The payload is the new session's: its ping is taken.
  auto from = send_udp(host.ports().video, ping);
  auto target = host.wait_event<stream_contract::HostEvent::VideoTarget>();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->address.port(), from);
}

// A SETUP read while its launch is on its way is answered as soon as what ends its wait comes:
// the launch's session as the runtime takes the launch, the launch's cancellation, or the
// runtime's stop, which leaves no wait behind. The launch wait is far past the test's guard.
TEST(SessionRuntime, ASetupWaitingForALaunchIsAnsweredWhenTheWaitEnds) {
  struct Case {
    const char* what;
    std::function<void(RuntimeOnLoopback&, LaunchRecord)> end_wait;
    int status;
  };
  const Case cases[] = {
      {"the launch's session comes",
       [](RuntimeOnLoopback& host, LaunchRecord record) { host.send_launch(std::move(record)); }, 200},
      {"the launch is cancelled", [](RuntimeOnLoopback& host, LaunchRecord) { host.cancel(); }, 503},
      {"the runtime stops", [](RuntimeOnLoopback& host, LaunchRecord) { EXPECT_TRUE(host.shutdown().has_value()); },
       503},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SessionRuntimeOptions options{.log = core::program_log()};
    options.timings.rtsp.launch_wait = 24h;
    RuntimeOnLoopback host(std::move(options));
    auto record = host.hold_launch();
    auto setup = tk::rtsp_call_from("127.0.0.1", host.ports().rtsp,
                                    "SETUP rtsp://127.0.0.1/streamid=video/0/0 RTSP/1.0\r\nCSeq: 3\r\n\r\n");
    ASSERT_TRUE(setup.has_value()) << setup.error().detail;
    ASSERT_TRUE(tk::eventually([&] { return setup->read_by_server(); }));
    c.end_wait(host, record);
    auto text = setup->reply(tk::wait_guard);
    ASSERT_TRUE(text.has_value()) << text.error().detail;
    auto reply = tk::parse_rtsp_reply(*text);
    ASSERT_TRUE(reply.has_value()) << *text;
    EXPECT_EQ(reply->status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->header("X-SS-Ping-Payload").value_or("").size(), 16u);
    }
  }
}

TEST(SessionRuntime, ApplicationExitEndsAFollowingSessionSayingHowItEnded) {
  RuntimeOnLoopback host(program_logged());
  host.launch(
      AppEntry{.id = 6,
               .title = "Corto",
               .target = "/bin/sh",
               .args = "-c 'echo \"no encuentro los datos\"; printf \"\\n\\tfalta: partida.sav\\n\" >&2; exit 3'",
               .session_follows_app = true});
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::AppStarted>());
  auto outcome = host.wait_event<stream_contract::HostEvent::AppEnded>();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->app_id, 6u);
  EXPECT_EQ(outcome->title, "Corto");
  EXPECT_EQ(outcome->exit_status, 3u);
  EXPECT_EQ(outcome->last_lines, (std::vector<std::string>{"no encuentro los datos", "falta: partida.sav"}));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::AppExited);
}

TEST(SessionRuntime, FailedLaunchEndsTheNewSessionAtOnce) {
  SessionRuntimeOptions options{.log = core::program_log()};
  std::atomic<int> prepared{0};
  options.services.prepare_displays = [&prepared](
                                          DisplayRequest, std::optional<AppEntry>, std::shared_ptr<const HostConfig>,
                                          stream_contract::HostEventSender) -> asio::awaitable<DisplayPrepOutcome> {
    ++prepared;
    co_return DisplayPrepOutcome{};
  };
  RuntimeOnLoopback host(std::move(options));
  host.launch(AppEntry{.id = 4, .title = "Roto", .target = "/nonexistent/juego.exe"});
  auto notice = host.wait_event<stream_contract::HostEvent::Notice>();
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->key, "host.apps.error.spawn");
  EXPECT_TRUE(notice->detail.starts_with("no se pudo arrancar la aplicación: launch 'Roto': spawn failed: "))
      << notice->detail;
  // The page's reason names the application and the path, for the page to say in its language.
  EXPECT_EQ(notice->why,
            (core::PageReason{"host.launch.why.missing", {{"title", "Roto"}, {"path", "/nonexistent/juego.exe"}}}));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::AppExited);
  for (const auto& event : host.all_events())
    EXPECT_FALSE(std::holds_alternative<stream_contract::HostEvent::AppStarted>(event.value));
  EXPECT_EQ(prepared.load(), 0);
}

TEST(SessionRuntime, ALaunchReplacesTheRunningSession) {
  RuntimeOnLoopback host(program_logged());
  host.launch(sleep_entry());
  auto first = host.wait_event<stream_contract::HostEvent::AppStarted>();
  ASSERT_TRUE(first.has_value());
  host.launch();
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::Replaced);
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  EXPECT_NE(::kill(static_cast<pid_t>(first->pid), 0), 0);
  // The replacing launch's record stays for the server information.
  EXPECT_TRUE(host.host().launch->running.get().value().has_value());
}

TEST(SessionRuntime, AMediaThreadTheSystemRefusesEndsOnlyThatSession) {
  struct Case {
    std::string_view refused;  // the thread the system refuses
    std::string_view text;     // how the notice's detail (the log's words) begins
    std::string_view key;
  };
  for (const Case& c :
       {Case{video_thread_name, "la captura de pantalla dio un error: hilo de vídeo: ", "capture.error.system"},
        Case{audio_thread_name, "el sistema de sonido dio un error: hilo de audio: ", "audio.error.system"}}) {
    SCOPED_TRACE(c.refused);
    SessionRuntimeOptions options{.log = core::program_log()};
    FakeVideo video;
    options.services.media.video = video.body();
    options.services.media.audio = [](AudioParams) {};
    options.services.start_thread = [refused = std::string(c.refused)](std::string name, std::function<void()> body,
                                                                       core::Log log) -> core::Result<MediaThread> {
      if (name == refused) return core::fail(core::Errc::io, "Resource temporarily unavailable");
      return MediaThread::start(std::move(name), std::move(body), std::move(log));
    };
    RuntimeOnLoopback host(std::move(options));
    host.launch();
    auto negotiated = host.negotiate({}, false);
    auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
    ASSERT_TRUE(peer.has_value());
    ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
    peer->use_key(session_key);
    ASSERT_EQ(tk::rtsp_request(host.ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", 9, {}, tk::announce_body({}))->status,
              200);
    auto notice = host.wait_event<stream_contract::HostEvent::Notice>(
        [](const stream_contract::HostEvent::Notice& n) { return n.key.ends_with(".system"); });
    ASSERT_TRUE(notice.has_value());
    EXPECT_EQ(notice->key, c.key);
    EXPECT_TRUE(notice->detail.starts_with(c.text)) << notice->detail;
    auto ended = host.wait_ended();
    ASSERT_TRUE(ended.has_value());
    EXPECT_EQ(ended->reason, stream_contract::EndReason::PipelineFailed);
    auto termination = peer->wait_message_of(0x0109, testkit::wait_guard);
    ASSERT_TRUE(termination.has_value());
    EXPECT_EQ(termination->payload, (Bytes{0x80, 0x0E, 0x94, 0x03}));
    // The runtime goes on: the next launch is served.
    host.launch();
    EXPECT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  }
}

// A small grey picture whose capture is lost after its run's first two pictures, as when the
// output comes back with another size each time.
class LosingFrontEnd final : public stream_contract::VideoFrontEnd {
 public:
  LosingFrontEnd() {
    facts_.width = facts_.height = facts_.capture_width = facts_.capture_height = 64;
    facts_.display = "prueba";
  }
  core::Expected<Capture, stream_contract::VideoError> capture() override {
    if (captures_++ >= 2) return std::unexpected(stream_contract::video_rebuild("la salida volvió con otro tamaño"));
    return Capture::NewImage;
  }
  bool has_image() const override { return true; }
  void compose(std::size_t) override {}
  stream_contract::PictureView picture(std::size_t) const override {
    return {false, 64, 64, luma_.data(), 64, chroma_.data(), 64};
  }
  const stream_contract::FrontEndFacts& facts() const override { return facts_; }

 private:
  std::uint32_t captures_ = 0;
  stream_contract::FrontEndFacts facts_;
  std::vector<std::byte> luma_ = std::vector<std::byte>(64 * 64, std::byte{100});
  std::vector<std::byte> chroma_ = std::vector<std::byte>(64 * 32, std::byte{128});
};

// The real video thread, loop and encoder in a session whose capture keeps getting lost: six
// rebuilds, each starting with a key frame at the client, then the stream fails and the client
// is told so with the code 80 0E 94 03.
TEST(SessionRuntime, ACaptureLostEveryRunEndsTheStreamAfterSixRebuilds) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.services.media.video = [](VideoParams params) {
    stream_contract::VideoFrontEndFactory factory = [](const stream_contract::StreamParameters&,
                                                       stream_contract::StreamShared& shared,
                                                       const stream_contract::HostEventSender&, core::ThreadClock&)
        -> core::Expected<std::unique_ptr<stream_contract::VideoFrontEnd>, stream_contract::VideoError> {
      // What the capture side's set-up publishes.
      shared.lifecycle.hdr_metadata_ready.store(1);
      shared.lifecycle.setup_done.store(1);
      return std::make_unique<LosingFrontEnd>();
    };
    run_video_with_rebuilds(std::move(params), [&](const VideoParams& run) {
      return run_video_pipeline(run, factory, steady_loop_clock());
    });
  };
  RuntimeOnLoopback host(std::move(options));
  auto receiver = tk::VideoReceiver::open();
  ASSERT_TRUE(receiver.has_value());
  host.launch();
  auto negotiated = host.negotiate({}, false);
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  peer->use_key(session_key);
  (*receiver)->ping(host.ports().video, negotiated.video_ping);
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::VideoTarget>());
  ASSERT_EQ(tk::rtsp_request(host.ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", 9, {}, tk::announce_body({}))->status,
            200);

  auto notice = host.wait_event<stream_contract::HostEvent::Notice>(
      [](const stream_contract::HostEvent::Notice& n) { return n.key == "capture.error.accessLost"; });
  ASSERT_TRUE(notice.has_value());
  EXPECT_EQ(notice->detail,
            "se perdió el acceso a la pantalla: la salida volvió con otro tamaño; rehecha 6 veces seguidas sin "
            "conseguir imagen");
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::PipelineFailed);
  auto termination = peer->wait_message_of(0x0109, testkit::wait_guard);
  ASSERT_TRUE(termination.has_value());
  EXPECT_EQ(termination->payload, (Bytes{0x80, 0x0E, 0x94, 0x03}));

  std::vector<std::string> rebuilds;
  for (const auto& event : host.all_events())
    if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event.value);
        log && log->text.find("(vez ") != std::string::npos)
      rebuilds.push_back(log->text);
  ASSERT_EQ(rebuilds.size(), 6u);
  for (std::size_t i = 0; i < rebuilds.size(); ++i)
    EXPECT_EQ(rebuilds[i], fmt::format("vídeo: la salida volvió con otro tamaño; se rehacen captura, compositor y "
                                       "codificador sin cortar la sesión (vez {})",
                                       i + 1));
  // Seven runs of two frames at the client: each opens with a key frame numbered 1.
  EXPECT_TRUE(testkit::eventually([&] { return (*receiver)->arrivals().size() >= 14; }));
  auto arrivals = (*receiver)->arrivals();
  ASSERT_EQ(arrivals.size(), 14u);
  for (std::size_t i = 0; i < arrivals.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(arrivals[i].run, i / 2);
    EXPECT_EQ(arrivals[i].index, i % 2 + 1);
    EXPECT_EQ(arrivals[i].type, i % 2 == 0 ? 2 : 1);
  }
}

// The test's hand on the host's pace, so a loss report reaches the host while the pictures it kept
// from before the loss still cover it, however slow the machine. From `limit` on, and at a hold
// until the host has a loss report in hand, a picture waits: its slot passes with no frame.
struct Pace {
  std::mutex mutex;
  std::uint32_t limit = 0xFFFFFFFF;
  std::deque<std::uint32_t> holds;  // in order

  bool may_compose(std::uint32_t picture, stream_contract::StreamShared& shared) {
    std::lock_guard lock(mutex);
    if (picture >= limit) return false;
    if (!holds.empty() && picture >= holds.front()) {
      if (shared.requests.invalidation.get().pending == 0) return false;
      holds.pop_front();
    }
    return true;
  }
  void set(std::uint32_t new_limit, std::deque<std::uint32_t> new_holds = {}) {
    std::lock_guard lock(mutex);
    limit = new_limit;
    holds = std::move(new_holds);
  }
};

// A 320×192 picture that moves every frame, from the encoder tests: picture n is the n-th composed,
// frame n + 1 at the client.
class MovingFrontEnd final : public stream_contract::VideoFrontEnd {
 public:
  static constexpr std::uint32_t width = 320, height = 192;
  MovingFrontEnd(std::shared_ptr<Pace> pace, stream_contract::StreamShared& shared)
      : pace_(std::move(pace)), shared_(shared), picture_(width, height, false) {
    facts_.width = facts_.capture_width = width;
    facts_.height = facts_.capture_height = height;
    facts_.display = "prueba";
  }
  core::Expected<Capture, stream_contract::VideoError> capture() override {
    return pace_->may_compose(composed_, shared_) ? Capture::NewImage : Capture::Lost;
  }
  bool has_image() const override { return true; }
  void compose(std::size_t) override { view_ = picture_.frame(composed_++); }
  stream_contract::PictureView picture(std::size_t) const override { return view_; }
  const stream_contract::FrontEndFacts& facts() const override { return facts_; }

 private:
  std::shared_ptr<Pace> pace_;
  stream_contract::StreamShared& shared_;
  stream_contract::FrontEndFacts facts_;
  stream_encode::testing::MovingPicture picture_;
  stream_contract::PictureView view_;
  std::uint32_t composed_ = 0;
};

// A stream of moving pictures to a client on a network that loses whole frames, more than the
// parity restores: the client reports each loss on the control channel (0x0301), keeps what it had
// before the loss and drops what comes until the answer. Frames after a loss are numbered from
// `start`, the frame index of a frame-number wrap after the opening key frames: the frame numbers
// restart at a key frame and wrap every 32 pictures here, and ffmpeg's concealment of the skipped
// pictures loses count across a wrap, so each burst begins three pictures after a wrap.
class LossyStream {
 public:
  static constexpr std::uint32_t wrap = 32;

  void open(std::function<bool(std::uint32_t start, std::uint32_t index)> lose) {
    SessionRuntimeOptions options{.log = core::program_log()};
    options.services.media.video = [pace = pace_](VideoParams params) {
      stream_contract::VideoFrontEndFactory factory =
          [pace](const stream_contract::StreamParameters&, stream_contract::StreamShared& shared,
                 const stream_contract::HostEventSender&, core::ThreadClock&)
          -> core::Expected<std::unique_ptr<stream_contract::VideoFrontEnd>, stream_contract::VideoError> {
        shared.lifecycle.hdr_metadata_ready.store(1);
        shared.lifecycle.setup_done.store(1);
        return std::make_unique<MovingFrontEnd>(pace, shared);
      };
      run_video_with_rebuilds(std::move(params), [&](const VideoParams& run) {
        return run_video_pipeline(run, factory, steady_loop_clock());
      });
    };
    host_.emplace(std::move(options));
    auto receiver = tk::VideoReceiver::open_losing_frames([this, lose](std::uint32_t index) {
      std::uint32_t start = start_.load();
      return start != 0 && index >= start && lose(start, index);
    });
    ASSERT_TRUE(receiver.has_value());
    receiver_ = std::move(*receiver);
    // The opening frames, until the loss pattern is placed after them.
    pace_->set(21);
    host_->launch();
    tk::AnnounceParams announced;
    announced.width = MovingFrontEnd::width;
    announced.height = MovingFrontEnd::height;
    announced.fps = 20;
    announced.max_refs = 0;
    auto negotiated = host_->negotiate(announced, false);
    auto peer = tk::ControlPeer::connect(host_->ports().control, negotiated.connect_data);
    ASSERT_TRUE(peer.has_value());
    peer_.emplace(std::move(*peer));
    ASSERT_TRUE(host_->wait_event<stream_contract::HostEvent::ControlConnected>());
    peer_->use_key(session_key);
    receiver_->ping(host_->ports().video, negotiated.video_ping);
    ASSERT_TRUE(host_->wait_event<stream_contract::HostEvent::VideoTarget>());
    ASSERT_EQ(tk::rtsp_request(host_->ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", 9, {}, tk::announce_body(announced))
                  ->status,
              200);
    ASSERT_TRUE(wait_complete(21));
    for (const auto& f : receiver_->frames())
      if (f.type == 2) last_key_ = f.index;
    ASSERT_NE(last_key_, 0u);
    ASSERT_LT(last_key_, 20u);
    start_ = last_key_ + wrap;
  }

  std::uint32_t start() const { return start_.load(); }
  std::uint32_t last_key() const { return last_key_; }
  Pace& pace() { return *pace_; }

  bool complete(std::uint32_t index) const {
    for (const auto& f : receiver_->frames())
      if (f.index == index) return true;
    return false;
  }
  bool wait_complete(std::uint32_t index) {
    return testkit::eventually([&] {
      peer_->serve_for(2ms);
      return complete(index);
    });
  }
  bool report(std::uint32_t first, std::uint32_t last) {
    return peer_->send_message(tk::invalidation_request(first, last)).has_value();
  }
  // The first frame after `last` that is not an ordinary one.
  std::optional<tk::ReceivedFrame> answer_after(std::uint32_t last) {
    std::optional<tk::ReceivedFrame> answer;
    testkit::eventually([&] {
      peer_->serve_for(2ms);
      for (const auto& f : receiver_->frames())
        if (f.index > last && f.type != 1) {
          answer = f;
          return true;
        }
      return false;
    });
    return answer;
  }
  std::vector<tk::ReceivedFrame> finish(std::uint32_t through) {
    pace_->set(0xFFFFFFFF);
    EXPECT_TRUE(wait_complete(through));
    host_->cancel();
    EXPECT_TRUE(host_->wait_ended());
    return receiver_->frames();
  }

 private:
  std::shared_ptr<Pace> pace_ = std::make_shared<Pace>();
  std::atomic<std::uint32_t> start_{0};  // the receiver's thread reads it
  std::uint32_t last_key_ = 0;
  std::optional<RuntimeOnLoopback> host_;
  std::unique_ptr<tk::VideoReceiver> receiver_;
  std::optional<tk::ControlPeer> peer_;
};

// What ffmpeg decodes from the frames a client kept is what the host composed for each of them.
void expect_decodes_to_composed(const std::vector<tk::ReceivedFrame>& kept) {
  auto folder = std::filesystem::temp_directory_path() / fmt::format("larkspool-recovery-{}", ::getpid());
  std::filesystem::create_directories(folder);
  {
    std::ofstream out(folder / "kept.h264", std::ios::binary);
    for (const auto& f : kept) out.write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
  }
  auto decoded_file = folder / "kept.yuv";
  auto errors = stream_encode::testing::run_tool(
      "ffmpeg -hide_banner -nostats -v error -f h264 -i '" + (folder / "kept.h264").string() +
      "' -fps_mode passthrough -f rawvideo -y '" + decoded_file.string() + "'");
  EXPECT_EQ(errors, "");
  std::ifstream in(decoded_file, std::ios::binary);
  std::vector<char> yuv((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  const std::size_t picture_size = std::size_t(MovingFrontEnd::width) * MovingFrontEnd::height;
  ASSERT_EQ(yuv.size(), kept.size() * picture_size * 3 / 2);
  stream_encode::testing::MovingPicture source(MovingFrontEnd::width, MovingFrontEnd::height, false);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    auto view = source.frame(kept[i].index - 1);
    double difference = 0;
    for (std::size_t p = 0; p < picture_size; ++p)
      difference += std::abs(int(std::uint8_t(yuv[i * picture_size * 3 / 2 + p])) - int(std::uint8_t(view.luma[p])));
    EXPECT_LT(difference / double(picture_size), 4.0) << "frame " << kept[i].index;
  }
}

// Losses the client reports as soon as the frame after them is whole (the host holds the next
// picture until the report is in, as a fast client's report would be): every one is answered with
// a type-5 frame, the very next one, no key frame follows the opening ones, and every picture the
// client keeps decodes to what the host composed.
TEST(SessionRuntime, LostFramesAreAnsweredWithRecoveryFramesThatDecodeClean) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> after_wrap = {{3, 5}, {3, 4}, {3, 6}};
  LossyStream stream;
  ASSERT_NO_FATAL_FAILURE(stream.open([&](std::uint32_t start, std::uint32_t index) {
    std::uint32_t n = (index - start) / LossyStream::wrap;
    return n < after_wrap.size() && (index - start) % LossyStream::wrap >= after_wrap[n].first &&
           (index - start) % LossyStream::wrap <= after_wrap[n].second;
  }));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> bursts;
  std::deque<std::uint32_t> holds;
  for (std::size_t n = 0; n < after_wrap.size(); ++n) {
    std::uint32_t base = stream.start() + std::uint32_t(n) * LossyStream::wrap;
    bursts.emplace_back(base + after_wrap[n].first, base + after_wrap[n].second);
    holds.push_back(bursts.back().second + 1);  // the picture after frame last + 1 waits for the report
  }
  stream.pace().set(0xFFFFFFFF, holds);
  std::vector<std::uint32_t> recoveries;
  for (const auto& [first, last] : bursts) {
    // The client sees the loss when the frame after it is whole, and reports what it misses.
    ASSERT_TRUE(stream.wait_complete(last + 1));
    for (std::uint32_t index = first; index <= last; ++index) EXPECT_FALSE(stream.complete(index)) << index;
    ASSERT_TRUE(stream.report(first, last));
    auto answer = stream.answer_after(last);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->type, 5);
    EXPECT_EQ(answer->index, last + 2);
    recoveries.push_back(answer->index);
  }
  auto frames = stream.finish(recoveries.back() + 20);

  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front().index, 1u);
  EXPECT_EQ(frames.front().type, 2);
  std::vector<tk::ReceivedFrame> kept;
  std::size_t burst = 0;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.index);
    EXPECT_EQ(f.run, 0u);
    if (f.index > stream.last_key()) {
      EXPECT_NE(f.type, 2);
    }  // no key frame answers a loss
    if (f.type == 5) {
      EXPECT_NE(std::find(recoveries.begin(), recoveries.end(), f.index), recoveries.end());
    }
    // Between a loss and its answer the client drops what it gets: those frames need the lost ones.
    if (burst < bursts.size() && f.index >= bursts[burst].first) {
      if (f.index < recoveries[burst]) continue;
      ++burst;
    }
    kept.push_back(f);
  }
  EXPECT_EQ(burst, bursts.size());
  expect_decodes_to_composed(kept);
}

// A loss reported after the host has coded past every picture it kept from before it: nothing the
// client holds is left to recover from, so the answer is a key frame, and the client decodes clean
// from there.
TEST(SessionRuntime, ALateLossReportIsAnsweredWithAKeyFrame) {
  LossyStream stream;
  ASSERT_NO_FATAL_FAILURE(
      stream.open([&](std::uint32_t start, std::uint32_t index) { return index >= start + 3 && index <= start + 5; }));
  const std::uint32_t first = stream.start() + 3, last = stream.start() + 5;
  // Frames up to 24 past the loss, beyond the 16 pictures the host keeps, then a wait for the report.
  const std::uint32_t reported_at = last + 25;
  stream.pace().set(reported_at);
  ASSERT_TRUE(stream.wait_complete(reported_at));
  stream.pace().set(0xFFFFFFFF, {reported_at});
  ASSERT_TRUE(stream.report(first, last));
  auto answer = stream.answer_after(last);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->type, 2);
  EXPECT_EQ(answer->index, reported_at + 1);
  auto frames = stream.finish(answer->index + 20);

  std::vector<tk::ReceivedFrame> kept;
  for (const auto& f : frames) {
    SCOPED_TRACE(f.index);
    EXPECT_NE(f.type, 5);
    if (f.index < first || f.index >= answer->index) kept.push_back(f);
  }
  expect_decodes_to_composed(kept);
}

TEST(SessionRuntime, DisplayWorkIsOrderedAndAnnouncesWait) {
  struct Journal {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
    }
  };
  auto journal = std::make_shared<Journal>();
  SessionRuntimeOptions options{.log = core::program_log()};
  options.services.prepare_displays =
      [journal](DisplayRequest request, std::optional<AppEntry>, std::shared_ptr<const HostConfig>,
                stream_contract::HostEventSender) -> asio::awaitable<DisplayPrepOutcome> {
    journal->add("prepare " + request.client);
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    journal->add("prepared");
    // What the display side changed reaches its restore as it left it.
    co_return DisplayPrepOutcome{.capture_display = "VIRTUAL1", .changes = {.primary = "HDMI-1"}};
  };
  options.services.restore_displays = [journal](DisplayPrepOutcome outcome, std::shared_ptr<const HostConfig>,
                                                stream_contract::HostEventSender) -> asio::awaitable<void> {
    journal->add("restore " + outcome.capture_display.value_or("-") + " " + outcome.changes.primary.value_or("-"));
    asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
    co_await timer.async_wait(asio::use_awaitable);
    journal->add("restored");
  };
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));

  host.launch();
  host.negotiate();  // announced while the display is prepared: parked
  EXPECT_TRUE(host.wait_log("vídeo: el aparato ya ha anunciado; la tubería arranca en cuanto la pantalla esté lista"));
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  ASSERT_NE(video.wait(1), nullptr);

  host.cancel();
  ASSERT_TRUE(host.wait_ended());
  host.launch();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Launched>());
  EXPECT_TRUE(host.shutdown().has_value());
  std::lock_guard lock(journal->mutex);
  EXPECT_EQ(journal->entries,
            (std::vector<std::string>{"prepare Móvil de prueba", "prepared", "restore VIRTUAL1 HDMI-1", "restored",
                                      "prepare Móvil de prueba", "prepared", "restore VIRTUAL1 HDMI-1", "restored"}));
}

TEST(SessionRuntime, PingsNeedTheLaunchingClient) {
  RuntimeOnLoopback host(program_logged());
  host.launch(std::nullopt, std::nullopt);  // a launch that carried no client address
  auto negotiated = host.negotiate();
  // Before the control peer has connected no address can be trusted.
  send_udp(host.ports().video, negotiated.video_ping);
  settle_datagrams(host.ports().video);  // handled while no peer was connected
  auto peer = tk::ControlPeer::connect(host.ports().control, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value());
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::ControlConnected>());
  send_udp(host.ports().video, negotiated.video_ping, "127.0.0.2");
  // Video and audio from one socket: one notice for the session.
  int fd = -1;
  auto own_port = send_udp(host.ports().video, negotiated.video_ping, "127.0.0.1", &fd);
  // The first target is this one: neither ping before it was taken.
  auto target = host.wait_event<stream_contract::HostEvent::VideoTarget>();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->address, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), own_port));
  send_udp(host.ports().audio, negotiated.audio_ping, "127.0.0.1", &fd);
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::AudioTarget>());
  send_udp(host.ports().audio, negotiated.audio_ping, "127.0.0.1", &fd);
  auto notice = host.wait_event<stream_contract::HostEvent::Notice>(
      [](const stream_contract::HostEvent::Notice& n) { return n.key == "host.error.sharedStreamSocket"; });
  ASSERT_TRUE(notice.has_value());
  EXPECT_TRUE(
      notice->detail.starts_with("el puerto de vídeo lo tiene otra sesión: video and audio pinged from 127.0.0.1:"))
      << notice->detail;
  settle_datagrams(host.ports().audio);  // the repeated audio ping has been handled too
  ::close(fd);
  int shared_notices = 0;
  for (const auto& event : host.all_events()) {
    if (auto* n = std::get_if<stream_contract::HostEvent::Notice>(&event.value);
        n && n->key == "host.error.sharedStreamSocket") {
      ++shared_notices;
    }
  }
  EXPECT_EQ(shared_notices, 1);
}

TEST(SessionRuntime, BindFailsWhenThePortStaysTaken) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto taken = holder.local_endpoint().port();
  auto [pin_tx, pin_rx] = core::mpsc_channel<PinRequest>();
  auto [command_tx, command_rx] = core::mpsc_channel<SessionCommand>();
  auto [event_tx, event_rx] = core::mpsc_channel<stream_contract::HostEvent>();
  auto shared = std::make_shared<SessionHost>(session_parts(make_host_parts(
      HostIdentity{}, HostConfig{}, pin_tx, command_tx, PairedClients{}, AppStore{}, core::program_log())));
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.bind_retry = 10ms;
  auto result = asio::co_spawn(
      io,
      run_stream_session(shared, std::move(command_rx), event_tx, std::nullopt, SessionPorts{taken, 0, 0, 0},
                         asio::ip::make_address("127.0.0.1"), std::move(options)),
      asio::use_future);
  io.run();
  auto outcome = result.get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().code, core::Errc::exists);
}

}  // namespace
}  // namespace larkspool::stream_host

namespace larkspool::stream_host {
namespace {

TEST(SessionRuntime, RtspDropsSlowAndOversizedRequests) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.rtsp.read_deadline = 200ms;
  RuntimeOnLoopback host(std::move(options));
  auto port = host.ports().rtsp;
  auto slow = tk::rtsp_exchange(port, "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n");
  ASSERT_TRUE(slow.has_value());
  EXPECT_EQ(*slow, "");
  auto lf_only = tk::rtsp_exchange(port, "OPTIONS rtsp://h RTSP/1.0\nCSeq: 1\n\n");
  ASSERT_TRUE(lf_only.has_value());
  EXPECT_EQ(*lf_only, "");
  auto huge = tk::rtsp_exchange(port, "OPTIONS rtsp://h RTSP/1.0\r\nX: " + std::string(70000, 'a'));
  ASSERT_TRUE(huge.has_value());
  EXPECT_EQ(*huge, "");
  // Only the first request of a connection is answered.
  auto two = tk::rtsp_exchange(port,
                               "PLAY rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\nPLAY rtsp://h RTSP/1.0\r\nCSeq: 2\r\n\r\n");
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(*two, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
}

// Reads until the server closes the connection; none when it stays open past `limit`.
std::optional<std::string> read_until_closed(asio::ip::tcp::socket& socket, std::chrono::milliseconds limit) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd watch{socket.native_handle(), POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[512];
    auto n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
    if (n <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

TEST(SessionRuntime, RtspLimitsTheRequestTimeAndTheConnections) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.rtsp.read_deadline = 60s;  // no single read waits that long here
  options.timings.rtsp.request_limit = 3s;
  options.timings.rtsp.max_connections = 2;
  RuntimeOnLoopback host(std::move(options));
  auto port = host.ports().rtsp;
  const std::string complete = "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n";

  // Two requests begun and never finished take both places.
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back(io).connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(held.back(), asio::buffer(complete.substr(0, 10)));
  }
  // A client's whole request takes the place of the oldest, which is closed unanswered.
  auto served_over_them = tk::rtsp_exchange(port, complete, 20s);
  ASSERT_TRUE(served_over_them.has_value()) << served_over_them.error().detail;
  EXPECT_TRUE(served_over_them->starts_with("RTSP/1.0 200 OK\r\n")) << *served_over_them;
  auto pushed_out = read_until_closed(held[0], 20s);
  ASSERT_TRUE(pushed_out.has_value());
  EXPECT_EQ(*pushed_out, "");

  // However often a byte came, the request limit closes the other, long before a read deadline.
  auto closed = read_until_closed(held[1], 20s);
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(*closed, "");
  // Their places are free again.
  std::string served;
  for (auto deadline = std::chrono::steady_clock::now() + 5s;
       served.empty() && std::chrono::steady_clock::now() < deadline;) {
    served = tk::rtsp_exchange(port, complete, 5s).value_or("");
  }
  EXPECT_TRUE(served.starts_with("RTSP/1.0 200 OK\r\n")) << served;
}

// A crowd of connections that never say a thing, each from an address of its own so no share per
// address stops them, fills every place: a client still gets in at once, each time.
TEST(SessionRuntime, RtspSilentConnectionsGiveWayToClients) {
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.rtsp.read_deadline = 60s;
  options.timings.rtsp.request_limit = 60s;
  options.timings.rtsp.max_connections = 8;
  RuntimeOnLoopback host(std::move(options));
  auto port = host.ports().rtsp;
  const std::string complete = "OPTIONS rtsp://h RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  asio::io_context io;
  std::vector<asio::ip::tcp::socket> silent;
  for (int i = 0; i < 40; ++i) {
    auto& socket = silent.emplace_back(io);
    socket.open(asio::ip::tcp::v4());
    socket.bind({asio::ip::make_address("127.0.1." + std::to_string(i + 1)), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto answer = tk::rtsp_exchange(port, complete, 20s);
    ASSERT_TRUE(answer.has_value()) << answer.error().detail;
    EXPECT_TRUE(answer->starts_with("RTSP/1.0 200 OK\r\n")) << *answer;
  }
}

TEST(SessionRuntime, AStuckVideoThreadIsLeftBehind) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::promise<void>>();
  auto gone = left->get_future();
  SessionRuntimeOptions options{.log = core::program_log()};
  options.timings.join_limit = 200ms;
  options.services.media.video = [release, left](VideoParams params) {
    release->wait(false);  // ignores its stop flag until the test lets it go
    // Nothing may hold the runtime's sockets once the test's context is gone.
    params.socket.reset();
    left->set_value();
  };
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  host.negotiate();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  host.cancel();
  EXPECT_TRUE(host.wait_log("vídeo: el hilo de vídeo no se paró en 200 ms; se deja atrás y el cierre sigue"));
  auto ended = host.wait_ended();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->reason, stream_contract::EndReason::Cancelled);
  release->store(true);
  release->notify_all();
  EXPECT_TRUE(testkit::eventually_ready(gone));
}

// An ANNOUNCE asking for a picture no encoder here opens is answered 400 and starts nothing; the
// client may then announce a size that fits.
TEST(SessionRuntime, OversizedPicturesAreRefusedAtTheAnnounce) {
  SessionRuntimeOptions options{.log = core::program_log()};
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  host.negotiate({}, false);
  std::uint32_t cseq = 6;
  for (auto [width, height] : {std::pair<std::uint32_t, std::uint32_t>{16384, 16384}, {4294967295u, 720}}) {
    SCOPED_TRACE(width);
    auto refused = tk::rtsp_request(host.ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", cseq++, {},
                                    tk::announce_body({.width = width, .height = height}));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 400);
  }
  auto accepted = tk::rtsp_request(host.ports().rtsp, "ANNOUNCE", "rtsp://127.0.0.1", cseq++, {},
                                   tk::announce_body({}));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->status, 200);
  auto announced = host.wait_event<stream_contract::HostEvent::Announced>();
  ASSERT_TRUE(announced.has_value());
  EXPECT_EQ(announced->width, 1280u);
  EXPECT_NE(video.wait(1), nullptr);
  host.cancel();
  ASSERT_TRUE(host.wait_ended());
  EXPECT_EQ(video.runs, 1);
  // Only the stream that fits was announced.
  auto events = host.drain();
  EXPECT_EQ(std::count_if(events.begin(), events.end(),
                          [](const stream_contract::HostEvent& e) {
                            return std::holds_alternative<stream_contract::HostEvent::Announced>(e.value);
                          }),
            1);
}

// A video thread left behind still holds the shared video socket: the next stream does not start
// beside it, and once it ended a later stream starts on the same socket alone.
TEST(SessionRuntime, TheNextStreamNeverRunsBesideAThreadLeftBehind) {
  struct Bodies {
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::promise<void> first_left;
  };
  auto bodies = std::make_shared<Bodies>();
  auto first_gone = bodies->first_left.get_future();
  SessionRuntimeOptions options{.log = core::program_log()};
  // Long enough that a thread that has returned is always joined, even on a loaded machine.
  options.timings.join_limit = 1s;
  options.services.media.video = [bodies](VideoParams params) {
    if (bodies->running.fetch_add(1) != 0) bodies->overlapped.store(true);
    if (++bodies->runs == 1) {
      bodies->release.wait(false);  // ignores its stop flag until the test lets it go
    } else {
      while (params.shared->lifecycle.stop.load() == 0) std::this_thread::sleep_for(2ms);
    }
    bool first = bodies->runs.load() == 1;
    bodies->running.fetch_sub(1);
    if (first) bodies->first_left.set_value();
  };
  RuntimeOnLoopback host(std::move(options));
  host.launch();
  host.negotiate();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  host.cancel();
  EXPECT_TRUE(host.wait_log("vídeo: el hilo de vídeo no se paró en 1000 ms; se deja atrás y el cierre sigue"));
  ASSERT_TRUE(host.wait_ended());

  // The next session's stream is refused while the first thread runs.
  host.launch();
  host.negotiate();
  EXPECT_TRUE(host.wait_log(
      "no se pudo crear el hilo de vídeo: el de la transmisión anterior aún no ha parado; se cierra la sesión"));
  auto refused = host.wait_ended();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->reason, stream_contract::EndReason::PipelineFailed);
  EXPECT_EQ(bodies->runs.load(), 1);

  // Once it ended, the next stream joins it and starts.
  bodies->release.store(true);
  bodies->release.notify_all();
  ASSERT_TRUE(testkit::eventually_ready(first_gone));
  host.launch();
  host.negotiate();
  ASSERT_TRUE(host.wait_event<stream_contract::HostEvent::Announced>());
  EXPECT_TRUE(testkit::eventually([&] { return bodies->runs.load() == 2; }));
  host.cancel();
  ASSERT_TRUE(host.wait_ended());
  EXPECT_FALSE(bodies->overlapped.load());
}

TEST(SessionRuntime, QualityAndTuningReachTheStream) {
  SessionRuntimeOptions options{.log = core::program_log()};
  FakeVideo video;
  options.services.media.video = video.body();
  RuntimeOnLoopback host(std::move(options));
  // Without a stream both are ignored.
  host.command(SessionCommand{SessionCommand::QualityChange{1, 1, 1}});
  host.launch();
  host.negotiate();
  auto shared = video.wait(1);
  ASSERT_NE(shared, nullptr);
  host.command(SessionCommand{SessionCommand::QualityChange{5000, 0, 3}});
  host.command(SessionCommand{SessionCommand::TuningChange{stream_contract::EncoderTuning{3, 1, 2, 150, 20}}});
  // Commands are handled in order: the tuning arrives last.
  ASSERT_TRUE(testkit::eventually([&] { return shared->requests.tuning.get().has_value(); }));
  EXPECT_EQ(shared->requests.bitrate_kbps.load(), 5000u);
  EXPECT_EQ(shared->requests.fps.load(), 60u);
  EXPECT_EQ(shared->requests.repair_percent.load(), 5u);
  EXPECT_EQ(shared->requests.tuning.get(), (stream_contract::EncoderTuning{3, 1, 2, 150, 20}));
}

TEST(SessionRuntime, TheHostTaskLogsAFailedRuntime) {
  asio::io_context io;
  asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto [pin_tx, pin_rx] = core::mpsc_channel<PinRequest>();
  auto [command_tx, command_rx] = core::mpsc_channel<SessionCommand>();
  auto [event_tx, event_rx] = core::mpsc_channel<stream_contract::HostEvent>();
  testkit::CapturedLog log;
  auto shared = std::make_shared<SessionHost>(session_parts(
      make_host_parts(HostIdentity{}, HostConfig{}, pin_tx, command_tx, PairedClients{}, AppStore{}, log.log())));
  SessionRuntimeOptions options{.log = log.log()};
  options.timings.bind_retry = 1ms;
  auto done = asio::co_spawn(io,
                             session_runtime_task(shared, std::move(command_rx), event_tx, std::nullopt,
                                                  SessionPorts{holder.local_endpoint().port(), 0, 0, 0},
                                                  asio::ip::make_address("127.0.0.1"), std::move(options)),
                             asio::use_future);
  io.run();
  done.get();
  EXPECT_TRUE(log.contains("host de streaming: el runtime de sesión terminó: RTSP: "));
}

}  // namespace
}  // namespace larkspool::stream_host
