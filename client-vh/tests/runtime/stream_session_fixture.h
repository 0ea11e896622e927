// The streaming host as the program runs it, on loopback, for the end-to-end session tests: the host
// task with the real session runtime in a temp data folder, a private X display, and a GameStream
// test client that pairs by PIN.
#pragma once

#include "client-vh/runtime/streaming_host_task.h"
#include "client-vh/tests/runtime/host_task_fixture.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "stream-host/state/apps/app_store.h"
#include "stream-host/state/host_config.h"
#include "stream-host/state/identity.h"
#include "stream-host/state/running/host_handle.h"
#include "stream-host/tests/service/serverinfo_lines.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/desktop/x_input_recorder.h"
#include "testkit/eventually.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/gamestream/gamestream_session_client.h"

namespace larkspool::client_vh::stream_e2e {

namespace sh = stream_host;
namespace tk = testkit;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view client_id = "0123456789ABCDEF";
constexpr std::string_view rikey_hex = "000102030405060708090A0B0C0D0E0F";
constexpr std::array<std::uint8_t, 16> rikey{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::uint16_t termination_type = 0x0109;

inline bool loopback_port_is_free(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  asio::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// One datagram to 127.0.0.1:port from a fresh loopback socket.
inline void send_ping(std::uint16_t port, std::string_view payload) {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  socket.send_to(asio::buffer(payload.data(), payload.size()),
                 asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

inline bool process_exists(pid_t pid) { return fs::exists(fs::path("/proc") / std::to_string(pid)); }

inline std::string process_command_line(pid_t pid) {
  std::ifstream file(fs::path("/proc") / std::to_string(pid) / "cmdline", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

// The sockets a process holds open (its /proc/<pid>/fd links that name one).
inline std::size_t open_sockets(pid_t pid) {
  std::size_t sockets = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++sockets;
  }
  return sockets;
}

// "Transport: server_port=N" of a SETUP reply.
inline std::uint16_t server_port(const tk::RtspReply& reply) {
  auto transport = reply.header("Transport").value_or("");
  constexpr std::string_view prefix = "server_port=";
  if (!transport.starts_with(prefix)) return 0;
  return static_cast<std::uint16_t>(std::stoul(transport.substr(prefix.size())));
}

// The client's control peer, served on a thread of its own as a real client's is. A client silent
// for the host's pause limit has its stream paused (a paused stream sends no first frame and
// applies no request), and one silent for the ENet timeout has its session ended: a loaded machine
// reaches either within a case's later steps.
class HeardPeer {
 public:
  explicit HeardPeer(tk::ControlPeer peer)
      : peer_(std::make_unique<tk::ControlPeer>(std::move(peer))), serving_([peer = peer_.get()](std::stop_token stop) {
          while (!stop.stop_requested()) peer->serve_for(std::chrono::milliseconds(20));
        }) {}
  HeardPeer(HeardPeer&&) noexcept = default;
  HeardPeer& operator=(HeardPeer&&) = delete;  // would let the old peer go before its thread

  // Stops serving and hands the peer over; from then on the case serves it in its own waits. What
  // the host sent meanwhile is kept for the case to read.
  tk::ControlPeer release() {
    serving_ = {};
    return std::move(*peer_);
  }

 private:
  std::unique_ptr<tk::ControlPeer> peer_;
  std::jthread serving_;  // declared last: stopped before the peer goes
};

class StreamSessionE2e : public test_support::HostTaskFixture {
 protected:
  StreamSessionE2e() : HostTaskFixture("stream-e2e") {}

  void SetUp() override {
    HostTaskFixture::SetUp();
    // The video thread captures this desktop.
    auto xvfb = testkit::PrivateXvfb::start({{1280, 720}});
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    xvfb_ = std::move(*xvfb);
    sessions_.x_display = xvfb_->display();

    // The application the client launches, saved as the page would save it. It outlives any
    // session a test runs, so a session on a slow machine ends by the test, not by its application.
    auto store = sh::load_app_store("Desktop", sh::host_state_dir(temp_.places()) / "apps.json", log_.log());
    sh::AppEntry sleeper{.title = "Dormir", .target = "/bin/sleep", .args = "600"};
    sleeper.id = store.next_id++;
    sleeper.session_follows_app = true;
    sleeper.close_with_session = true;
    store.list.push_back(sleeper);
    ASSERT_TRUE(sh::save_apps_json(store).has_value());
    app_id_ = sleeper.id;
  }

  // The lines the host task and its host wrote, one a line.
  std::string log_text() const {
    std::string text;
    for (const auto& line : log_.lines()) text += line + "\n";
    return text;
  }
  bool wait_log(std::string_view text) const {
    return testkit::eventually([&] { return log_text().find(text) != std::string::npos; });
  }

  // The page's status shows the running session's first frame sent.
  bool first_frame_sent() {
    static const std::regex sent(R"("first_frame_ms":[0-9])");
    return testkit::eventually(
        [&] { return std::regex_search(cached_host_json(*context_.host_slot).value_or(""), sent); });
  }
  // The page's status shows no session.
  bool session_ended() {
    return testkit::eventually([&] {
      return cached_host_json(*context_.host_slot).value_or("").find("\"session\":null") != std::string::npos;
    });
  }

  // The pid of the launched application, read from its HostEvent line.
  std::optional<pid_t> launched_pid() const {
    auto marker = fmt::format("host de streaming: aplicación {} arrancada (pid ", app_id_);
    if (!wait_log(marker)) return std::nullopt;
    auto text = log_text();
    auto at = text.find(marker) + marker.size();
    return static_cast<pid_t>(std::stol(text.substr(at, text.find(')', at) - at)));
  }

  // A client paired through the page's PIN road; every one of them sends the same uniqueid, as
  // every install of some clients does.
  std::optional<tk::GameStreamClient> paired_client(const std::string& device_name = "Salón") {
    auto client = tk::GameStreamClient::create(std::string(client_id), device_name);
    if (!client) {
      ADD_FAILURE() << client.error().detail;
      return std::nullopt;
    }
    auto http = *options_.start.http_port;
    auto started = std::async(std::launch::async,
                              [&] { return client->start_pairing(http, tk::PairMode::Pin, "4821"); });
    auto shown = wait_pin_prompt(device_name);
    EXPECT_TRUE(host_pin_submit(*context_.host_slot, shown, "4821"));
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
    auto handed = handed_host();
    auto identity = sh::load_or_create_host_identity(sh::host_state_dir(context_.places.data), context_.places.platform,
                                                     core::program_log());
    if (host == nullptr || handed == nullptr || !identity) {
      ADD_FAILURE() << "no host runs";
      return {};
    }
    const auto& config = *handed->config;
    changes.insert(changes.begin(), {"<PairStatus>1", "<mac>" + config.mac, "<LsPublicIp>" + host->public_address()});
    return sh::testing::serverinfo_lines(config, *identity, changes);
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

  // The control peer of a negotiated stream, connected and kept heard; none when it could not
  // connect (the failure is reported).
  std::optional<HeardPeer> heard_peer(const Negotiated& negotiated) {
    auto peer = tk::ControlPeer::connect(negotiated.control_port, negotiated.connect_data);
    if (!peer) {
      ADD_FAILURE() << peer.error().detail;
      return std::nullopt;
    }
    return std::optional<HeardPeer>(std::in_place, std::move(*peer));
  }

  // A stream launched and played, its control peer connected, kept heard and sealing with the
  // launch's key; no peer when a step failed (the failure is reported).
  struct PlayingStream {
    Negotiated negotiated;
    std::optional<HeardPeer> peer;
  };
  PlayingStream launch_and_play(tk::GameStreamClient& client) {
    PlayingStream playing;
    auto rtsp_port = *options_.start.rtsp_port;
    auto launched = https(client, launch_target());
    auto url = tk::xml_element(launched.body, "sessionUrl0");
    if (!url) {
      ADD_FAILURE() << "no session URL: " << launched.body;
      return playing;
    }
    playing.negotiated = setup_streams(rtsp_port, 1);
    // The control peer joins at once, as a client's does.
    auto peer = heard_peer(playing.negotiated);
    if (!peer) return playing;
    playing.peer.emplace(std::move(*peer));
    if (!tk::rtsp_request(rtsp_port, "ANNOUNCE", *url, 4, {}, tk::announce_body({})) ||
        !tk::rtsp_request(rtsp_port, "PLAY", *url, 5)) {
      ADD_FAILURE() << "ANNOUNCE or PLAY went unanswered";
      playing.peer.reset();
      return playing;
    }
    // The host reads sealed input once the stream has started, and the stream starts once the
    // session's displays are ready: until then the channel is plain and a sealed message is dropped.
    wait_status(has("\"phase\":\"announced\""));
    wait_status(has("\"control\":true"));
    auto keyed = playing.peer->release();
    keyed.use_key(rikey);
    playing.peer.emplace(std::move(keyed));
    return playing;
  }

  std::uint32_t app_id_ = 0;
  std::unique_ptr<testkit::PrivateXvfb> xvfb_;
};

}  // namespace larkspool::client_vh::stream_e2e
