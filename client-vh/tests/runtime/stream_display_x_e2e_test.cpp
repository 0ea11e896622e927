// A session of the test client on an X display with RandR. On a private Xvfb at 1920×1080 a size
// the output lists changes its mode, and a size it lacks has no output to go to: the session says
// so and streams the desktop scaled. On Xorg with the dummy driver a size the connected output
// lacks switches on a second output (one without a monitor) at that size, where the pointer goes
// and a window mapped there shows in the stream. /cancel puts the server back as it was,
// millimetres included. The server's state is read with the xrandr and xdpyinfo tools and the
// pictures with ffmpeg.
#include <fstream>
#include <thread>

#include "client-vh/tests/runtime/stream_session_fixture.h"
#include "platform/process/process.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/service/display_list.h"
#include "stream-host/tests/display/display_desk.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/displays/display_calls.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/gamestream/video_receiver.h"
#include "testkit/gamestream/xml_node.h"

namespace larkspool::client_vh::stream_e2e {
namespace {

constexpr std::string_view at_rest = "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0";

// Two pixels' colour as a name, or their values.
std::string colour_name(const std::string& od_text) {
  unsigned r = 0, g = 0, b = 0;
  std::sscanf(od_text.c_str(), "%u %u %u", &r, &g, &b);
  auto near = [](unsigned v, unsigned want) { return v + 8 >= want && v <= want + 8; };
  return near(r, 255) && near(g, 0) && near(b, 0)          ? "red"
         : near(r, 0x20) && near(g, 0x40) && near(b, 0x80) ? "blue"
                                                           : fmt::format("{},{},{}", r, g, b);
}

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
    use_desk(std::move(*xvfb));
    ASSERT_EQ(desk(), at_rest);
  }
  void start_dummy_desk() {
    auto xorg = tk::PrivateXvfb::start_dummy_xorg(home_ / "xorg");
    ASSERT_TRUE(xorg) << xorg.error().detail;
    use_desk(std::move(*xorg));
  }
  void use_desk(std::unique_ptr<tk::PrivateXvfb> server) {
    xvfb_ = std::move(server);
    sessions_.x_display = xvfb_->display();
    // The display system chosen for this X display, as a start with DISPLAY and no other choice
    // makes, in the bridge's folders; the witness files in their host folder.
    const platform::PlatformOptions on_x{.config_home = context_.places.platform.config_home,
                                         .home = context_.places.platform.home,
                                         .x_display = xvfb_->display(),
                                         .data = context_.places.data};
    time_.emplace(on_x, sh::host_state_dir(context_.places.data));
    // The guardian would be this test program.
    sessions_.displays = time_->parts("/bin/true");
    // The host's routes list the same displays to clients.
    options_.start.nvhttp.routes.displays = sh::system_display_source(on_x);
    auto settings = platform::virtual_display_root(on_x) / "vdd_settings.xml";
    fs::create_directories(settings.parent_path());
    std::ofstream(settings) << "<vdd_settings>\n  <resolutions>\n"
                               "        <resolution><width>1920</width><height>1080</height></resolution>\n"
                               "    </resolutions>\n</vdd_settings>\n";
  }
  std::string outputs() const { return tk::randr_outputs(*xvfb_); }
  std::string everything() const { return tk::randr_everything(*xvfb_); }
  void TearDown() override {
    time_.reset();
    StreamSessionE2e::TearDown();
  }
  std::string desk() const {
    auto view = tk::read_randr_desk(*xvfb_);
    return view ? view->summary() : "xrandr failed";
  }

  // Launches the mode with "change resolution" on (the PC's monitors kept on beside a virtual display
  // when `extended`), plays the stream and keeps its first pictures.
  struct Streamed {
    tk::GameStreamClient client;
    std::unique_ptr<tk::ControlPeer> peer;
    std::jthread serving;  // the client's side of ENet, stopped before the peer goes
    std::unique_ptr<tk::VideoReceiver> receiver;
    fs::path file;
  };
  std::optional<Streamed> stream(std::string_view mode = "1280x720x60", bool extended = false) {
    run_task();
    wait_status(has("\"on\":true"));
    auto client = paired_client();
    if (!client) return std::nullopt;
    auto launched = https(
        *client, fmt::format("/launch?uniqueid={}&rikey={}&rikeyid=1&appid={}&mode={}&sops=1{}", client_id, rikey_hex,
                             app_id_, mode, extended ? "&x-ls-display-mode=1" : ""));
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
    // The client announces the size it launched with.
    tk::AnnounceParams params;
    std::sscanf(std::string(mode).c_str(), "%ux%u", &params.width, &params.height);
    auto announce = tk::rtsp_request(port, "ANNOUNCE", url, 4, {}, tk::announce_body(params));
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
    auto file = home_ / "stream.h264";
    (*receiver)->write_stream(file);
    return Streamed{std::move(*client), std::move(served), std::move(serving), std::move(*receiver), file};
  }

  // The stream's picture size and the colour at (x, y) of its first picture.
  static std::string picture(const fs::path& file, int x, int y) {
    auto size = shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                      file.string() + "'");
    auto pixel = shell(
        fmt::format("ffmpeg -v error -f h264 -i '{}' -frames:v 1 -vf crop=2:2:{}:{},format=rgb24 -f "
                    "rawvideo - | od -An -tu1 -N3",
                    file.string(), x, y));
    unsigned r = 0, g = 0, b = 0;
    std::sscanf(pixel.c_str(), "%u %u %u", &r, &g, &b);
    auto near = [](unsigned v, unsigned want) { return v + 8 >= want && v <= want + 8; };
    std::string colour = near(r, 255) && near(g, 0) && near(b, 0)          ? "red"
                         : near(r, 0x20) && near(g, 0x40) && near(b, 0x80) ? "blue"
                                                                           : fmt::format("{},{},{}", r, g, b);
    return fmt::format("{} {}", size.substr(0, size.find('\n')), colour);
  }
  // The colour at (x, y) of the stream's last picture.
  static std::string last_picture_colour(const fs::path& file, int x, int y) {
    return colour_name(
        shell(fmt::format("ffmpeg -v error -f h264 -i '{}' -vf crop=2:2:{}:{},format=rgb24 -f rawvideo - "
                          "| tail -c 12 | od -An -tu1 -N3",
                          file.string(), x, y)));
  }

  void cancel(const tk::GameStreamClient& client) {
    auto cancelled = https(client, fmt::format("/cancel?uniqueid={}", client_id));
    EXPECT_EQ(tk::xml_element(cancelled.body, "cancel"), "1") << cancelled.body;
    EXPECT_TRUE(wait_log("host de streaming: pantallas del PC recogidas; el escritorio queda como estaba"))
        << log_text();
  }

  std::optional<sh::testing::FakeDisplayTime> time_;
};

TEST_F(StreamDisplayXE2e, ASizeTheOutputListsChangesItsModeAndCancelPutsItBack) {
  start_desk({tk::mode_1920x1080, tk::mode_1280x720});
  auto streamed = stream();
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");
  EXPECT_NE(log_text().find("pantalla: screen pasa de 1920×1080@60 a 1280×720@60 para la sesión"), std::string::npos)
      << log_text();
  ASSERT_TRUE(xvfb_->run({"xsetroot", "-solid", "#204080"}));
  EXPECT_EQ(picture(streamed->file, 640, 360).substr(0, 8), "1280,720");

  cancel(streamed->client);
  EXPECT_EQ(desk(), at_rest);
  EXPECT_NE(log_text().find("host de streaming: pantalla: screen devuelta a 1920×1080@60"), std::string::npos)
      << log_text();
}

// Xvfb has one output: a size it lacks gets no virtual display. The session says why, on the page
// too, and streams the desktop scaled; nothing is added to the server.
TEST_F(StreamDisplayXE2e, OnXvfbASizeTheOutputLacksStreamsTheScaledDesktopAndSaysWhy) {
  start_desk({tk::mode_1920x1080});
  ASSERT_TRUE(xvfb_->run({"xsetroot", "-solid", "#204080"}));
  auto before = everything();
  auto streamed = stream();
  ASSERT_TRUE(streamed.has_value());
  EXPECT_NE(log_text().find("host de streaming: no hay salida libre para una pantalla virtual en este servidor X\n"),
            std::string::npos)
      << log_text();
  wait_status(has("\"display_note\":\"host.live.why.noFreeXOutput\""));
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(picture(streamed->file, 640, 360), "1280,720 blue");

  cancel(streamed->client);
  EXPECT_EQ(everything(), before);
}

// Xorg with the dummy driver: 2560×1440, which the connected output lacks, switches on the first
// output without a monitor at that size beside the PC's display, primary. The pointer reaches it,
// a window mapped there is what the stream shows, and /cancel leaves the server as it was.
TEST_F(StreamDisplayXE2e, OnTheDummyDriverASizeTheOutputLacksSwitchesOnASecondOutputThatTheStreamShows) {
  start_dummy_desk();
  ASSERT_TRUE(xvfb_->run({"xsetroot", "-solid", "#204080"}));
  auto before = everything();
  auto streamed = stream("2560x1440x60", true);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(outputs(), "screen=4480x1440 DUMMY0=1920x1080+0+0 DUMMY1=2560x1440+1920+0* monitors=DUMMY1,DUMMY0");
  EXPECT_NE(log_text().find("pantalla virtual «DUMMY1» lista a 2560×1440@60 (la que pide el aparato); junto al "
                            "monitor del PC"),
            std::string::npos)
      << log_text();
  EXPECT_EQ(picture(streamed->file, 1280, 720), "2560,1440 blue");

  ASSERT_TRUE(xvfb_->run({"xdotool", "mousemove", "3000", "700"}));
  auto where = xvfb_->run({"xdotool", "getmouselocation", "--shell"});
  ASSERT_TRUE(where);
  EXPECT_NE(where->out.find("X=3000\nY=700\n"), std::string::npos) << where->out;

  auto painter = platform::spawn_process_group("/usr/bin/xmessage", {"-display", xvfb_->display(), "-bg", "red", "-fg",
                                                                     "red", "-geometry", "2560x1440+1920+0", " "});
  ASSERT_TRUE(painter);
  ASSERT_TRUE(testkit::eventually([&] {
    auto found = xvfb_->run({"xdotool", "search", "--onlyvisible", "--class", "Xmessage"});
    return found && !found->out.empty();
  }));
  auto seen = streamed->receiver->frames().size();
  EXPECT_TRUE(streamed->receiver->wait_frames(seen + 10, std::chrono::seconds(30)));
  auto later = home_ / "later.h264";
  streamed->receiver->write_stream(later);
  EXPECT_EQ(last_picture_colour(later, 1280, 720), "red");

  cancel(streamed->client);
  (void)platform::terminate_process_group(*painter, std::chrono::seconds(2));
  EXPECT_TRUE(testkit::eventually([&] { return everything() == before; })) << everything();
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
    auto body = paired
                    ? https(*client, serverinfo_target()).body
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
