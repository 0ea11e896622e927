// The streaming host as the program runs it, on loopback: the host task starts the host and the real
// session runtime; a GameStream test client pairs by PIN, launches an application over HTTPS,
// negotiates the stream over RTSP, connects its ENet control peer, sends sealed input, and the
// session ends by /cancel or by switching the host off.
#include "client-vh/runtime/streaming_host_task.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "stream-host/state/app_store.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/host_shared.h"
#include "stream-host/tests/service/serverinfo_lines.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/gamestream/gamestream_session_client.h"
#include "testkit/ports.h"
#include "testkit/private_xvfb.h"
#include "testkit/spawn_checked.h"
#include "testkit/x_input_recorder.h"
#include "stream-input/injector.h"

namespace larkspool::client_vh {
namespace {

namespace sh = stream_host;
namespace tk = testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view client_id = "0123456789ABCDEF";
constexpr std::string_view rikey_hex = "000102030405060708090A0B0C0D0E0F";
constexpr std::array<std::uint8_t, 16> rikey{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::uint16_t termination_type = 0x0109;

bool loopback_port_is_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// One datagram to 127.0.0.1:port from a fresh loopback socket.
void send_ping(std::uint16_t port, std::string_view payload) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket.send_to(asio::buffer(payload.data(), payload.size()),
                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

bool process_exists(pid_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

std::string process_command_line(pid_t pid) {
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The sockets a process holds open (its /proc/<pid>/fd links that name one).
std::size_t open_sockets(pid_t pid) {
  std::size_t sockets = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

// "Transport: server_port=N" of a SETUP reply.
std::uint16_t server_port(const tk::RtspReply& reply) {
  auto transport = reply.header("Transport").value_or("");
  constexpr std::string_view prefix = "server_port=";
  if (!transport.starts_with(prefix)) return 0;
  return static_cast<std::uint16_t>(std::stoul(transport.substr(prefix.size())));
}

class StreamSessionE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / fmt::format("stream-e2e-{}-{}", ::getpid(), counter_++);
    fs::create_directories(home_);
    ::setenv("LOCALAPPDATA", (home_ / "local").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    core::reset_log_for_test();
    // The video thread captures this desktop.
    auto xvfb = testkit::PrivateXvfb::start({{1280, 720}});
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    xvfb_ = std::move(*xvfb);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    context_ = make_bridge_context(true);
    options_.start.http_port = testkit::free_port();
    options_.start.https_port = testkit::free_port();
    options_.start.rtsp_port = testkit::free_port();
    // The runtime binds free UDP ports; RTSP SETUP names them.
    options_.start.video_port = 0;
    options_.start.control_port = 0;
    options_.start.audio_port = 0;
    options_.start.local_ip = asio::ip::make_address("127.0.0.1");

    // The application the client launches, saved as the page would save it.
    auto store = sh::load_app_store("Desktop", sh::host_state_dir() / "apps.json");
    sh::AppEntry sleeper{.title = "Dormir", .target = "/bin/sleep", .args = "30"};
    sleeper.id = store.next_id++;
    sleeper.session_follows_app = true;
    sleeper.close_with_session = true;
    store.list.push_back(sleeper);
    ASSERT_TRUE(sh::save_apps_json(store).has_value());
    app_id_ = sleeper.id;

    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Stop the host first: its tasks' frames must not outlive the runtime half-way.
    if (running_host(*context_.host_slot)) {
      switch_off();
      EXPECT_TRUE(testkit::eventually([&] { return running_host(*context_.host_slot) == nullptr; }));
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
    fs::remove_all(home_);
  }

  void run_task() { task_ = testkit::spawn_checked(io_, streaming_host_task_with(context_, options_), stop_task_.slot()); }

  void switch_off() {
    context_.host_slot->enabled.store(false);
    context_.host_slot->restart.notify_one();
  }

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

  // The program's log file in the temp data folder, as a person would read it.
  std::string log_text() const {
    std::ifstream file(home_ / "local" / "Larkspool" / "larkspool-puente.log", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  }
  bool wait_log(std::string_view text) const {
    return testkit::eventually([&] { return log_text().find(text) != std::string::npos; });
  }

  // The pid of the launched application, read from its HostEvent line.
  std::optional<pid_t> launched_pid() const {
    auto marker = fmt::format("host de streaming: aplicación {} arrancada (pid ", app_id_);
    if (!wait_log(marker)) return std::nullopt;
    auto text = log_text();
    auto at = text.find(marker) + marker.size();
    return static_cast<pid_t>(std::stol(text.substr(at, text.find(')', at) - at)));
  }

  // A client paired through the page's PIN road.
  std::optional<tk::GameStreamClient> paired_client() {
    auto client = tk::GameStreamClient::create(std::string(client_id), "Salón");
    if (!client) {
      ADD_FAILURE() << client.error().detail;
      return std::nullopt;
    }
    auto http = *options_.start.http_port;
    auto started = std::async(std::launch::async, [&] { return client->start_pairing(http, tk::PairMode::Pin, "4821"); });
    wait_status(has(fmt::format("\"pairing\":{{\"id\":\"{}\",\"device\":\"Salón\"}}", client_id)));
    EXPECT_TRUE(host_pin_submit(*context_.host_slot, "4821"));
    auto attempt = started.get();
    if (!attempt) {
      ADD_FAILURE() << attempt.error().detail;
      return std::nullopt;
    }
    auto outcome = client->finish_pairing(http, *attempt);
    if (!outcome.paired) {
      ADD_FAILURE() << outcome.stage << " " << outcome.status.code;
      return std::nullopt;
    }
    return std::move(*client);
  }

  tk::HttpReply https(const tk::GameStreamClient& client, const std::string& target) {
    auto reply = client.https_get(*options_.start.https_port, target);
    if (!reply) {
      ADD_FAILURE() << target << ": " << reply.error().detail;
      return {};
    }
    return std::move(*reply);
  }
  std::string launch_target() const {
    return fmt::format("/launch?uniqueid={}&rikey={}&rikeyid=1&appid={}&mode=1280x720x60", client_id, rikey_hex,
                       app_id_);
  }
  std::string serverinfo_target() const { return fmt::format("/serverinfo?uniqueid={}", client_id); }
  // The server information the paired client gets from the running host, with `changes`.
  std::vector<std::string> serverinfo_lines(std::vector<std::string> changes = {}) {
    auto host = running_host(*context_.host_slot);
    if (host == nullptr) {
      ADD_FAILURE() << "no host runs";
      return {};
    }
    changes.insert(changes.begin(), {"<PairStatus>1", "<mac>" + host->shared->config.mac,
                                     "<LsPublicIp>" + sh::public_address(*host->shared)});
    return sh::testing::serverinfo_lines(*host->shared, changes);
  }

  // What the client learns from SETUP: where to send and what to present.
  struct Negotiated {
    std::uint16_t video_port = 0;
    std::uint16_t audio_port = 0;
    std::uint16_t control_port = 0;
    std::string video_ping;
    std::string audio_ping;
    std::uint32_t connect_data = 0;
  };
  Negotiated setup_streams(std::uint16_t rtsp_port, std::uint32_t first_cseq) {
    Negotiated n;
    auto video = tk::rtsp_request(rtsp_port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", first_cseq);
    auto audio = tk::rtsp_request(rtsp_port, "SETUP", "rtsp://127.0.0.1/streamid=audio/0/0", first_cseq + 1);
    auto control = tk::rtsp_request(rtsp_port, "SETUP", "rtsp://127.0.0.1/streamid=control/13/0", first_cseq + 2);
    if (!video || !audio || !control) {
      ADD_FAILURE() << "SETUP went unanswered";
      return n;
    }
    EXPECT_EQ(video->status, 200);
    EXPECT_EQ(audio->status, 200);
    EXPECT_EQ(control->status, 200);
    n.video_port = server_port(*video);
    n.audio_port = server_port(*audio);
    n.control_port = server_port(*control);
    n.video_ping = video->header("X-SS-Ping-Payload").value_or("");
    n.audio_ping = audio->header("X-SS-Ping-Payload").value_or("");
    n.connect_data = static_cast<std::uint32_t>(std::stoul(control->header("X-SS-Connect-Data").value_or("0")));
    return n;
  }

  // The runtime outlives the context: parked waiters of the host slot belong to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  asio::cancellation_signal stop_task_;
  std::future<void> task_;
  inline static int counter_ = 0;
  fs::path home_;
  BridgeContext context_ = make_bridge_context(true);
  HostTaskOptions options_;
  std::uint32_t app_id_ = 0;
  std::unique_ptr<testkit::PrivateXvfb> xvfb_;
};

TEST_F(StreamSessionE2e, LaunchNegotiateInputAndCancel) {
  run_task();
  wait_status(has(fmt::format("\"address\":\"127.0.0.1:{}\"", *options_.start.http_port)));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto rtsp_port = *options_.start.rtsp_port;

  // Launch over HTTPS: the client is sent to the RTSP address the runtime listens on.
  auto launched = https(*client, launch_target());
  ASSERT_EQ(launched.http_status, 200) << launched.body;
  EXPECT_EQ(tk::xml_root_status(launched.body).value_or(tk::XmlStatus{}).code, 200) << launched.body;
  auto url = tk::xml_element(launched.body, "sessionUrl0");
  ASSERT_TRUE(url.has_value()) << launched.body;
  EXPECT_EQ(*url, fmt::format("rtsp://127.0.0.1:{}", rtsp_port));
  EXPECT_EQ(tk::xml_element(launched.body, "gamesession"), "1");

  auto pid = launched_pid();
  ASSERT_TRUE(pid.has_value()) << log_text();
  EXPECT_TRUE(process_exists(*pid));
  // Started may still mean between fork and exec: the program is in place once its command line is.
  EXPECT_TRUE(testkit::eventually([&] { return process_command_line(*pid).find("sleep 30") != std::string::npos; }))
      << process_command_line(*pid);
  // The application holds none of the host's listeners or connections.
  EXPECT_EQ(open_sockets(*pid), 0u);
  EXPECT_TRUE(wait_log("host de streaming: sesión lanzada"));
  wait_status(has("\"session\":{\"client\":\"Salón\",\"phase\":\"launched\""));

  auto busy = https(*client, serverinfo_target());
  EXPECT_EQ(sh::testing::reply_lines(busy.body),
            serverinfo_lines({fmt::format("<currentgame>{}", app_id_), "<state>LARKSPOOL_SERVER_BUSY"}));
  auto second = https(*client, launch_target());
  auto refused = tk::xml_root_status(second.body).value_or(tk::XmlStatus{});
  EXPECT_EQ(refused.code, 400) << second.body;
  EXPECT_EQ(refused.message, "An app is already running on this host");
  EXPECT_EQ(tk::xml_element(second.body, "resume"), "0");

  // RTSP on the address of sessionUrl0.
  auto options = tk::rtsp_request(rtsp_port, "OPTIONS", *url, 1);
  ASSERT_TRUE(options.has_value()) << options.error().detail;
  EXPECT_EQ(options->status, 200);
  auto describe = tk::rtsp_request(rtsp_port, "DESCRIBE", *url, 2);
  ASSERT_TRUE(describe.has_value());
  EXPECT_EQ(describe->status, 200);
  EXPECT_FALSE(describe->body.empty());
  auto negotiated = setup_streams(rtsp_port, 3);
  for (auto port : {negotiated.video_port, negotiated.audio_port, negotiated.control_port}) {
    EXPECT_NE(port, 0);
    EXPECT_NE(port, rtsp_port);
  }
  EXPECT_EQ(negotiated.video_ping.size(), 16u);
  EXPECT_EQ(negotiated.connect_data & 1, 1u);
  auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", *url, 6, {}, tk::announce_body({}));
  ASSERT_TRUE(announce.has_value());
  EXPECT_EQ(announce->status, 200);
  auto play = tk::rtsp_request(rtsp_port, "PLAY", *url, 7);
  ASSERT_TRUE(play.has_value());
  EXPECT_EQ(play->status, 200);
  wait_status(has("\"phase\":\"announced\",\"width\":1280,\"height\":720,\"fps\":60,\"codec\":\"H.264\""));

  // The client's pings tell the host where video and audio would go.
  send_ping(negotiated.video_port, negotiated.video_ping);
  send_ping(negotiated.audio_port, negotiated.audio_ping);
  EXPECT_TRUE(wait_log("host de streaming: el vídeo irá a 127.0.0.1:"));
  EXPECT_TRUE(wait_log("host de streaming: el audio irá a 127.0.0.1:"));
  EXPECT_TRUE(wait_log("host de streaming: primer fotograma a los "));

  // The control peer presents the connect data; its input is sealed with the launch's key.
  auto peer = tk::ControlPeer::connect(negotiated.control_port, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  wait_status(has("\"control\":true"));
  peer->use_key(rikey);
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto host = running_host(*context_.host_slot);
  ASSERT_NE(host, nullptr);
  bool heard = testkit::eventually([&] {
    peer->serve_for(10ms);  // the client's side of ENet runs while it waits
    return host->shared->session_record.get().value_or(sh::SessionRecord{}).last_input.has_value();
  });
  EXPECT_TRUE(heard) << "the sealed keyboard message was not opened";
  host = nullptr;

  // /cancel: the sealed termination, the ENet disconnect, the application gone, the host free.
  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  auto termination = peer->wait_message_of(termination_type, testkit::wait_guard);
  ASSERT_TRUE(termination.has_value());
  EXPECT_TRUE(termination->sequence.has_value());
  EXPECT_EQ(termination->payload, (Bytes{0x80, 0x03, 0x00, 0x23}));
  EXPECT_TRUE(peer->wait_disconnect(testkit::wait_guard));
  EXPECT_EQ(peer->unopened_frames(), 0u);
  EXPECT_FALSE(process_exists(*pid));
  auto free = https(*client, serverinfo_target());
  EXPECT_EQ(sh::testing::reply_lines(free.body), serverinfo_lines());
  EXPECT_TRUE(wait_log("host de streaming: sesión terminada (Cancelled)"));
  wait_status(has("\"session\":null"));
  auto setup_after = tk::rtsp_request(rtsp_port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 8);
  ASSERT_TRUE(setup_after.has_value());
  EXPECT_EQ(setup_after->status, 503);

  // The log says what happened: the desktop went out as video, no sound did.
  auto log = log_text();
  for (std::string_view line : {
           "host de streaming: sesión lanzada",
           "host de streaming: vídeo acordado: H.264 1280×720@60",
           // No sound server is reachable from the test: the audio thread cannot open its capture.
           "host de streaming: audio.error.system: audio.error.system (0x",
           "host de streaming: sesión terminada (Cancelled)",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(log.find("el runtime de sesión terminó"), std::string::npos);

  // The runtime is idle again: the same launch is served.
  auto again = https(*client, launch_target());
  EXPECT_EQ(tk::xml_element(again.body, "gamesession"), "1") << again.body;
}

// The client's keys and mouse reach a private X display; /cancel in the middle of a press lets go
// of everything the client still held.
TEST_F(StreamSessionE2e, ClientInputActsAndCancelReleasesWhatIsHeld) {
  auto xvfb = tk::PrivateXvfb::start({tk::XvfbScreen{640, 480}});
  ASSERT_TRUE(xvfb) << xvfb.error().detail;
  ::setenv("DISPLAY", (*xvfb)->display().c_str(), 1);
  stream_input::use_injection_backends_for_test(stream_input::InjectionBackends{});
  auto recorder = tk::XInputRecorder::start((*xvfb)->display());
  ASSERT_TRUE(recorder) << recorder.error().detail;
  auto seen = [&](tk::RecordedInput::Type type, std::uint32_t detail) {
    return (*recorder)->wait_for([&](const tk::RecordedInput& e) { return e.type == type && e.detail == detail; });
  };

  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto rtsp_port = *options_.start.rtsp_port;
  auto launched = https(*client, launch_target());
  auto url = tk::xml_element(launched.body, "sessionUrl0");
  ASSERT_TRUE(url.has_value()) << launched.body;
  auto negotiated = setup_streams(rtsp_port, 1);
  ASSERT_TRUE(tk::rtsp_request(rtsp_port, "ANNOUNCE", *url, 4, {}, tk::announce_body({})).has_value());
  ASSERT_TRUE(tk::rtsp_request(rtsp_port, "PLAY", *url, 5).has_value());
  // The host reads sealed input once the stream has started, and the stream starts once the
  // session's displays are ready: until then the channel is plain and a sealed message is dropped.
  wait_status(has("\"phase\":\"announced\""));
  auto peer = tk::ControlPeer::connect(negotiated.control_port, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  wait_status(has("\"control\":true"));
  peer->use_key(rikey);

  auto start = (*recorder)->pointer();
  ASSERT_TRUE(peer->send_message(tk::relative_mouse_message(30, 20)).has_value());
  ASSERT_TRUE(peer->send_message(tk::mouse_button_message(1, true)).has_value());
  ASSERT_TRUE(peer->send_message(tk::key_message(0x41, true)).has_value());
  auto key_a = [&] {
    for (const auto& e : (*recorder)->events())
      if (e.type == tk::RecordedInput::KeyDown) return e.detail;
    return 0u;
  };
  EXPECT_TRUE(testkit::eventually([&] {
    peer->serve_for(10ms);
    return key_a() != 0;
  }));
  EXPECT_TRUE(seen(tk::RecordedInput::ButtonDown, 1));
  EXPECT_EQ((*recorder)->pointer(), (std::pair<std::int32_t, std::int32_t>{start.first + 30, start.second + 20}));

  auto cancelled = https(*client, fmt::format("/cancel?uniqueid={}", client_id));
  EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
  EXPECT_TRUE(seen(tk::RecordedInput::KeyUp, key_a()));
  EXPECT_TRUE(seen(tk::RecordedInput::ButtonUp, 1));
  stream_input::use_injection_backends_for_test(stream_input::InjectionBackends{});
}

TEST_F(StreamSessionE2e, SwitchingTheHostOffEndsTheSessionAndFreesItsPorts) {
  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  auto rtsp_port = *options_.start.rtsp_port;

  auto launched = https(*client, launch_target());
  ASSERT_EQ(tk::xml_element(launched.body, "sessionUrl0"), fmt::format("rtsp://127.0.0.1:{}", rtsp_port))
      << launched.body;
  auto pid = launched_pid();
  ASSERT_TRUE(pid.has_value()) << log_text();
  auto negotiated = setup_streams(rtsp_port, 1);
  auto announce = tk::rtsp_request(rtsp_port, "ANNOUNCE", "rtsp://127.0.0.1", 4, {}, tk::announce_body({}));
  ASSERT_TRUE(announce.has_value());
  EXPECT_EQ(announce->status, 200);
  auto peer = tk::ControlPeer::connect(negotiated.control_port, negotiated.connect_data);
  ASSERT_TRUE(peer.has_value()) << peer.error().detail;
  wait_status(has("\"control\":true"));
  peer->use_key(rikey);
  EXPECT_FALSE(loopback_port_is_free(rtsp_port));

  switch_off();
  auto termination = peer->wait_message_of(termination_type, testkit::wait_guard);
  ASSERT_TRUE(termination.has_value());
  EXPECT_EQ(termination->payload, (Bytes{0x80, 0x03, 0x00, 0x23}));
  EXPECT_TRUE(peer->wait_disconnect(testkit::wait_guard));
  EXPECT_TRUE(wait_log("host de streaming: parado"));
  wait_status(has("\"on\":false"));
  EXPECT_FALSE(process_exists(*pid));
  EXPECT_TRUE(wait_log("host de streaming: sesión terminada (Cancelled)"));
  EXPECT_EQ(log_text().find("la sesión anterior no terminó a tiempo"), std::string::npos);
  EXPECT_TRUE(loopback_port_is_free(rtsp_port));
  EXPECT_TRUE(loopback_port_is_free(*options_.start.https_port));
}

}  // namespace
}  // namespace larkspool::client_vh
