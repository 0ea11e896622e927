// A session of the test client on an X display with RandR (a private Xvfb at 1920×1080 whose screen
// can grow): a size the output lists changes its mode, a size it lacks is served by the virtual
// display's own RandR monitor, and the stream's pictures are that display; /cancel puts the screen
// back at 1920×1080 with no extra monitor. The server's state is read with the xrandr tool and the
// pictures with ffmpeg.
#include <fstream>
#include <thread>

#include "client-vh/tests/runtime/stream_session_fixture.h"
#include "platform/display/displays.h"
#include "platform/display/displays_emulated.h"
#include "platform/process/process.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/tests/display/display_desk.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/gamestream/video_receiver.h"
#include "testkit/gamestream/xml_node.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

constexpr std::string_view at_rest = "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0";

std::string shell(const std::string& command) {
  auto ran = platform::run_and_wait({"sh", "-c", command}, std::chrono::seconds(60));
  return ran ? ran->out : std::string();
}

class StreamDisplayXE2e : public StreamSessionE2e {
 protected:
  void start_desk(std::vector<tk::XModeLine> modes) {
    // The session's display is the X display's: a RandR desk in place of the fixture's plain one.
    auto xvfb = tk::start_randr_desk(modes);
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    xvfb_ = std::move(*xvfb);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("LARKSPOOL_DISPLAYS");
    time_.emplace();
    sh::set_restore_program("/bin/true");
    auto settings = platform::virtual_display_root() / "vdd_settings.xml";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "<vdd_settings>\n  <resolutions>\n"
                               "        <resolution><width>1920</width><height>1080</height></resolution>\n"
                               "    </resolutions>\n</vdd_settings>\n";
    // No emulated monitors: the output is the PC's display; the virtual display driver installed.
    platform::seed_emulated_displays(sh::testing::with_virtual_driver({}));
    ASSERT_EQ(desk(), at_rest);
  }
  void TearDown() override {
    time_.reset();
    StreamSessionE2e::TearDown();
    ::setenv("LARKSPOOL_DISPLAYS", "emulated", 1);
  }
  std::string desk() const {
    auto view = tk::read_randr_desk(*xvfb_);
    return view ? view->summary() : "xrandr failed";
  }

  // Launches 1280×720 with "change resolution" on, plays the stream and keeps its first pictures.
  struct Streamed {
    tk::GameStreamClient client;
    std::unique_ptr<tk::ControlPeer> peer;
    std::jthread serving;  // the client's side of ENet, stopped before the peer goes
    std::unique_ptr<tk::VideoReceiver> receiver;
    fs::path file;
  };
  std::optional<Streamed> stream_1280x720() {
    run_task();
    wait_status(has("\"on\":true"));
    auto client = paired_client();
    if (!client) return std::nullopt;
    auto launched = https(*client, fmt::format("/launch?uniqueid={}&rikey={}&rikeyid=1&appid={}&mode=1280x720x60&sops=1",
                                               client_id, rikey_hex, app_id_));
    EXPECT_EQ(tk::xml_element(launched.body, "gamesession"), "1") << launched.body;
    // The control peer joins at once, as a client's does, and keeps being heard while the display is
    // prepared: a loaded machine can take longer over that than the host waits for a silent client.
    auto url = fmt::format("rtsp://127.0.0.1:{}", *options_.start.rtsp_port);
    auto port = *options_.start.rtsp_port;
    auto negotiated = setup_streams(port, 1);
    auto peer = tk::ControlPeer::connect(negotiated.control_port, negotiated.connect_data);
    if (!peer) {
      ADD_FAILURE() << peer.error().detail;
      return std::nullopt;
    }
    auto served = std::make_unique<tk::ControlPeer>(std::move(*peer));
    std::jthread serving([peer = served.get()](std::stop_token stop) {
      while (!stop.stop_requested()) peer->serve_for(std::chrono::milliseconds(20));
    });
    EXPECT_TRUE(wait_log("host de streaming: pantalla lista para la sesión")) << log_text();
    auto announce = tk::rtsp_request(port, "ANNOUNCE", url, 4, {}, tk::announce_body({}));
    auto play = tk::rtsp_request(port, "PLAY", url, 5);
    if (!announce || !play) {
      ADD_FAILURE() << "ANNOUNCE or PLAY went unanswered";
      return std::nullopt;
    }
    auto receiver = tk::VideoReceiver::open();
    if (!receiver) {
      ADD_FAILURE() << receiver.error().detail;
      return std::nullopt;
    }
    (*receiver)->ping(negotiated.video_port, negotiated.video_ping);
    EXPECT_TRUE((*receiver)->wait_frames(3, std::chrono::seconds(30))) << log_text();
    auto file = fs::path(std::getenv("LOCALAPPDATA")) / "stream.h264";
    (*receiver)->write_stream(file);
    return Streamed{std::move(*client), std::move(served), std::move(serving), std::move(*receiver), file};
  }

  // The stream's picture size and the colour at (x, y) of its first picture.
  static std::string picture(const fs::path& file, int x, int y) {
    auto size = shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                      file.string() + "'");
    auto pixel = shell(fmt::format("ffmpeg -v error -f h264 -i '{}' -frames:v 1 -vf crop=2:2:{}:{},format=rgb24 -f "
                                   "rawvideo - | od -An -tu1 -N3",
                                   file.string(), x, y));
    unsigned r = 0, g = 0, b = 0;
    std::sscanf(pixel.c_str(), "%u %u %u", &r, &g, &b);
    auto near = [](unsigned v, unsigned want) { return v + 8 >= want && v <= want + 8; };
    std::string colour = near(r, 255) && near(g, 0) && near(b, 0)      ? "red"
                         : near(r, 0x20) && near(g, 0x40) && near(b, 0x80) ? "blue"
                                                                            : fmt::format("{},{},{}", r, g, b);
    return fmt::format("{} {}", size.substr(0, size.find('\n')), colour);
  }

  void cancel(const tk::GameStreamClient& client) {
    auto cancelled = https(client, fmt::format("/cancel?uniqueid={}", client_id));
    EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
    EXPECT_TRUE(wait_log("host de streaming: pantallas del PC recogidas; el escritorio queda como estaba")) << log_text();
  }

  std::optional<sh::testing::FakeDisplayTime> time_;
};

TEST_F(StreamDisplayXE2e, ASizeTheOutputListsChangesItsModeAndCancelPutsItBack) {
  start_desk({tk::mode_1920x1080, tk::mode_1280x720});
  auto streamed = stream_1280x720();
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");
  EXPECT_NE(log_text().find("pantalla: \\\\.\\DISPLAY1 pasa de 1920×1080@60 a 1280×720@60 para la sesión"),
            std::string::npos)
      << log_text();
  ASSERT_TRUE(xvfb_->run({"xsetroot", "-solid", "#204080"}));
  EXPECT_EQ(picture(streamed->file, 640, 360).substr(0, 8), "1280,720");

  cancel(streamed->client);
  EXPECT_EQ(desk(), at_rest);
  EXPECT_NE(log_text().find("host de streaming: pantalla: \\\\.\\DISPLAY1 devuelta a 1920×1080@60"), std::string::npos)
      << log_text();
}

TEST_F(StreamDisplayXE2e, ASizeTheOutputLacksIsTheVirtualMonitorAndTheStreamShowsIt) {
  start_desk({tk::mode_1920x1080});
  // The output's region red, the rest of the screen blue: the stream must show the blue one.
  ASSERT_TRUE(xvfb_->run({"xsetroot", "-solid", "#204080"}));
  auto painter = platform::spawn_process_group(
      "/usr/bin/xmessage", {"-display", xvfb_->display(), "-bg", "red", "-fg", "red", "-geometry", "1920x1080+0+0", " "});
  ASSERT_TRUE(painter);
  ASSERT_TRUE(testkit::eventually([&] {
    auto found = xvfb_->run({"xdotool", "search", "--onlyvisible", "--class", "Xmessage"});
    return found && !found->out.empty();
  }));

  auto streamed = stream_1280x720();
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(desk(), "screen=3200x1080 output=1920x1080 monitors=LARKSPOOL-VIRTUAL:1280x720+1920+0,screen:1920x1080+0+0");
  auto log = log_text();
  EXPECT_NE(log.find("pantalla: el aparato pide 1280×720 · tu pantalla no admite esa resolución → se usa pantalla "
                     "virtual"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pantalla virtual «\\\\.\\DISPLAY2» lista a 1280×720@60 (la que pide el aparato); junto al "
                     "monitor del PC"),
            std::string::npos)
      << log;
  // X never switches off the output that shows the screen, and no line says it did.
  EXPECT_EQ(log.find("apartados mientras dura la sesión"), std::string::npos) << log;
  EXPECT_EQ(picture(streamed->file, 640, 360), "1280,720 blue");

  cancel(streamed->client);
  (void)platform::terminate_process_group(*painter, std::chrono::seconds(2));
  EXPECT_TRUE(testkit::eventually([&] { return desk() == at_rest; })) << desk();
  EXPECT_NE(log_text().find("host de streaming: pantalla virtual retirada del sistema"), std::string::npos)
      << log_text();
}

// The standard mode list of /serverinfo holds the X output's own modes, so a client that checks
// its size against it before it launches finds 1280×720 there.
TEST_F(StreamDisplayXE2e, ServerInfoListsTheOutputsModesForClientsThatCheckThem) {
  start_desk({tk::mode_1920x1080, tk::mode_1280x720});
  run_task();
  wait_status(has("\"on\":true"));
  auto client = paired_client();
  ASSERT_TRUE(client.has_value());
  for (bool paired : {true, false}) {
    SCOPED_TRACE(paired ? "HTTPS" : "HTTP");
    auto body = paired ? https(*client, serverinfo_target()).body
                       : client->http_get(*options_.start.http_port, serverinfo_target()).value_or(tk::HttpReply{}).body;
    auto root = tk::parse_xml(body);
    ASSERT_TRUE(root) << body;
    std::vector<std::string> modes;
    for (const auto& element : root->children) {
      if (element.name != "SupportedDisplayMode") continue;
      for (const auto& mode : element.children) {
        std::string text;
        for (const auto& field : mode.children) text += (text.empty() ? "" : " ") + field.name + "=" + field.text;
        modes.push_back(text);
      }
    }
    EXPECT_EQ(modes, (std::vector<std::string>{"Width=1920 Height=1080 RefreshRate=60",
                                               "Width=1280 Height=720 RefreshRate=60"}))
        << body;
  }
}

}  // namespace
}  // namespace larkspool::client_vh::stream_e2e
