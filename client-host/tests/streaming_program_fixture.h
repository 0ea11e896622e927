// The real program streaming to the testkit's GameStream client on a private X server: a data folder
// of the test's own with the host switched on, a private PulseAudio, pairing through the page's PIN
// road, and a stream launched, set up, played and three video frames in. The test process keeps to
// a network namespace of its own, where the host binds its fixed ports.
#pragma once

#include <future>
#include <regex>
#include <thread>

#include "client-host/tests/display_desk_fixture.h"
#include "testkit/desktop/private_pulse.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/gamestream/gamestream_client.h"
#include "testkit/gamestream/gamestream_session_client.h"
#include "testkit/gamestream/video_receiver.h"
#include "testkit/gamestream/xml_node.h"
#include "testkit/net/loopback_http.h"
#include "testkit/net/own_network.h"

namespace larkspool::display_desk {

namespace tk = testkit;

constexpr std::uint16_t http_port = 7577, https_port = 7578, rtsp_port = 7579;  // the host's own
constexpr std::string_view client_id = "0123456789ABCDEF";

struct StreamingProgram : DisplayDesk {
  void SetUp() override {
    if (!tk::own_network()) GTEST_SKIP() << "a private network namespace needs root";
    DisplayDesk::SetUp();
  }
  // The X server the program's displays are: XRandR serves them; nothing of the emulated PC.
  void use_x_server(std::unique_ptr<tk::PrivateXvfb> server) {
    xvfb_ = std::move(server);
    places_.handed_displays.reset();
    places_.x_display = xvfb_->display();
    program_ = bin_dir() / "larkspool";
    children_.push_back({"LARKSPOOL_DISPLAYS", std::nullopt});
    children_.push_back({"DISPLAY", xvfb_->display()});
    auto pulse = tk::PrivatePulse::start();
    ASSERT_TRUE(pulse) << pulse.error().detail;
    pulse_ = std::move(*pulse);
    // The program's libpulse reads it, as it reads the user's at a real start.
    children_.push_back({"PULSE_SERVER", pulse_->server()});
    ASSERT_TRUE(pulse_->add_null_sink({"speakers", "Speakers"}));
    ASSERT_TRUE(pulse_->add_null_sink({"steam", "Steam Streaming Speakers"}));
    ASSERT_TRUE(pulse_->pactl({"set-default-sink", "speakers"}));
    std::ofstream(data() / "config.ini") << "host_enabled=1\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n";
    ui_port_ = tk::free_port();
    children_.push_back({"LARKSPOOL_UI_PORT", std::to_string(ui_port_)});
  }
  void TearDown() override {
    DisplayDesk::TearDown();
    pulse_.reset();
  }

  fs::path log_file() const { return data() / "larkspool-puente.log"; }
  std::string log_since(std::size_t offset) const {
    auto text = read_file(log_file());
    return text.size() > offset ? text.substr(offset) : std::string();
  }
  bool wait_log(std::size_t offset, std::string_view text) const {
    return tk::eventually([&] { return log_since(offset).find(text) != std::string::npos; });
  }

  // Pairs through the page's PIN road: the interface takes the PIN with this start's token.
  std::optional<tk::GameStreamClient> paired_client() {
    auto client = tk::GameStreamClient::create(std::string(client_id), "Salón");
    if (!client) {
      ADD_FAILURE() << client.error().detail;
      return std::nullopt;
    }
    auto token = read_file(data() / ("ui-token-" + std::to_string(ui_port_)));
    if (!token.empty() && token.back() == '\n') token.pop_back();
    auto started = std::async(std::launch::async,
                              [&] { return client->start_pairing(http_port, tk::PairMode::Pin, "4821"); });
    // The PIN goes to the attempt the page shows, as the person types it there.
    std::string typed;
    EXPECT_TRUE(tk::eventually([&] {
      static const std::regex shown(R"re("pairing":\[\{[^}]*"attempt":(\d+))re");
      std::smatch attempt;
      auto host = tk::loopback_get(ui_port_, "/__host?" + token, tk::GetFrom::Page);
      if (!std::regex_search(host, attempt, shown)) return false;
      typed = tk::loopback_get(ui_port_, "/__host/pin?code=4821&attempt=" + attempt[1].str() + "&" + token,
                               tk::GetFrom::Page);
      return typed.find("\"ok\":true") != std::string::npos;
    })) << typed;
    auto attempt = started.get();
    if (!attempt) {
      ADD_FAILURE() << attempt.error().detail;
      return std::nullopt;
    }
    auto outcome = client->finish_pairing(http_port, *attempt);
    if (!outcome.paired) {
      ADD_FAILURE() << outcome.stage << " " << outcome.status.code;
      return std::nullopt;
    }
    return std::move(*client);
  }

  // A stream playing to a paired client: launched with `launch_options`, its streams set up and
  // played, three video frames in. The client answers its control peer until the stream is let go.
  // `from` is where in the log this launch begins.
  struct Stream {
    std::unique_ptr<tk::ControlPeer> peer;
    std::unique_ptr<tk::VideoReceiver> video;
    std::jthread serving;
  };
  std::optional<Stream> start_stream(const tk::GameStreamClient& client, std::string_view launch_options,
                                     const tk::AnnounceParams& announce = {}, std::size_t from = 0) {
    auto launched = client.https_get(
        https_port, fmt::format("/launch?uniqueid={}&rikey=000102030405060708090A0B0C0D0E0F&rikeyid=1&appid=1&{}",
                                client_id, launch_options));
    if (!launched || tk::xml_element(launched->body, "gamesession") != "1") {
      ADD_FAILURE() << (launched ? launched->body : launched.error().detail);
      return std::nullopt;
    }
    auto url = fmt::format("rtsp://127.0.0.1:{}", rtsp_port);
    auto video = tk::rtsp_request(rtsp_port, "SETUP", "rtsp://127.0.0.1/streamid=video/0/0", 1);
    auto audio = tk::rtsp_request(rtsp_port, "SETUP", "rtsp://127.0.0.1/streamid=audio/0/0", 2);
    auto control = tk::rtsp_request(rtsp_port, "SETUP", "rtsp://127.0.0.1/streamid=control/13/0", 3);
    if (!video || !audio || !control) {
      ADD_FAILURE() << "SETUP failed";
      return std::nullopt;
    }
    auto port_of = [](const tk::RtspReply& reply) {
      auto transport = reply.header("Transport").value_or("");
      return static_cast<std::uint16_t>(std::stoul(transport.substr(std::string_view("server_port=").size())));
    };
    auto peer = tk::ControlPeer::connect(
        port_of(*control), static_cast<std::uint32_t>(std::stoul(control->header("X-SS-Connect-Data").value_or("0"))));
    if (!peer) {
      ADD_FAILURE() << peer.error().detail;
      return std::nullopt;
    }
    Stream stream;
    stream.peer = std::make_unique<tk::ControlPeer>(std::move(*peer));
    // The client keeps answering while the display is prepared and while the program stops.
    stream.serving = std::jthread([peer = stream.peer.get()](std::stop_token stop) {
      while (!stop.stop_requested()) peer->serve_for(std::chrono::milliseconds(20));
    });
    if (!wait_log(from, "host de streaming: pantalla lista para la sesión")) {
      ADD_FAILURE() << read_file(log_file());
      return std::nullopt;
    }
    if (!tk::rtsp_request(rtsp_port, "ANNOUNCE", url, 4, {}, tk::announce_body(announce)) ||
        !tk::rtsp_request(rtsp_port, "PLAY", url, 5)) {
      ADD_FAILURE() << "ANNOUNCE or PLAY failed";
      return std::nullopt;
    }
    auto receiver = tk::VideoReceiver::open();
    if (!receiver) {
      ADD_FAILURE() << receiver.error().detail;
      return std::nullopt;
    }
    stream.video = std::move(*receiver);
    stream.video->ping(port_of(*video), video->header("X-SS-Ping-Payload").value_or(""));
    // A 2160p picture on a busy machine takes a while to capture and code.
    if (!stream.video->wait_frames(3, tk::wait_guard)) {
      ADD_FAILURE() << read_file(log_file());
      return std::nullopt;
    }
    return stream;
  }

  std::unique_ptr<tk::PrivateXvfb> xvfb_;
  std::unique_ptr<tk::PrivatePulse> pulse_;
  std::uint16_t ui_port_ = 0;
};

}  // namespace larkspool::display_desk
