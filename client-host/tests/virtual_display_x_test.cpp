// The real program on Xorg with the dummy driver (16 outputs, DUMMY0 connected at 1920×1080), set up
// as a user does it: nothing installed, and the install verb naming the output the virtual display
// will be. A paired test
// client then streams at sizes DUMMY0 lacks and at one it has. A size it lacks lights DUMMY1 at
// exactly that size (a mode made for it), beside DUMMY0 when the client keeps the PC's monitor on
// and alone when it does not; the pointer reaches it and the capture is at the client's size, so
// nothing is scaled. A size it has changes DUMMY0's mode. After each session the server shows what
// it showed before, millimetres included. What the server did is read with xrandr, xdpyinfo and
// xdotool; what the capture took, from the program's log.
#include "client-host/tests/streaming_program_fixture.h"

namespace larkspool {
namespace {

using namespace display_desk;

struct VirtualDisplayOnX : StreamingProgram {
  void SetUp() override {
    StreamingProgram::SetUp();
    if (IsSkipped()) return;
    auto xorg = tk::PrivateXvfb::start_dummy_xorg(root_ / "xorg");
    ASSERT_TRUE(xorg) << xorg.error().detail;
    use_x_server(std::move(*xorg));
    // On X nothing is installed: no driver folder with a list of sizes, as on a user's PC.
    fs::remove_all(vdd_root());
  }
  std::string outputs() const { return tk::randr_outputs(*xvfb_); }
  std::string everything() const { return tk::randr_everything(*xvfb_); }
  // Where the pointer lands when sent to (x, y): "X=x Y=y".
  std::string pointer_after_move(int x, int y) const {
    (void)xvfb_->run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    auto where = xvfb_->run({"xdotool", "getmouselocation", "--shell"});
    if (!where) return "xdotool failed";
    auto lines = split_lines(where->out);
    return lines.size() >= 2 ? lines[0] + " " + lines[1] : where->out;
  }
};

struct SizeCase {
  std::uint32_t width, height;
  bool extended;  // the client keeps the PC's monitor on beside its own display
  std::string mid_session;
  std::string captured;  // the display the capture takes
  int pointer_x, pointer_y;
};

TEST_F(VirtualDisplayOnX, EachSizeIsShownExactlyCapturedWholeAndTheLayoutComesBack) {
  const auto at_rest = everything();
  ASSERT_NE(at_rest.find("1920x1080 pixels (508x285 millimeters)"), std::string::npos) << at_rest;
  auto install = run_program(program(), {"--instalar-pantalla-virtual"});
  ASSERT_EQ(install.exit_code, 0) << install.err;
  EXPECT_NE(install.out.find("será la salida DUMMY1"), std::string::npos) << install.out;
  EXPECT_EQ(everything(), at_rest);

  pid_t program_pid = spawn(program(), {"--tray"}, -1);
  ASSERT_TRUE(wait_log(0, "host de streaming: escuchando en")) << read_file(log_file());
  auto client = paired_client();
  ASSERT_TRUE(client.has_value()) << read_file(log_file());

  const SizeCase cases[] = {
      {2560, 1440, true, "screen=4480x1440 DUMMY0=1920x1080+0+0 DUMMY1=2560x1440+1920+0* monitors=DUMMY1,DUMMY0",
       "DUMMY1", 3000, 1300},
      {3840, 2160, true, "screen=5760x2160 DUMMY0=1920x1080+0+0 DUMMY1=3840x2160+1920+0* monitors=DUMMY1,DUMMY0",
       "DUMMY1", 5700, 2100},
      {1366, 768, false, "screen=1366x768 DUMMY1=1366x768+0+0* monitors=DUMMY1", "DUMMY1", 1300, 700},
      {1280, 720, false, "screen=1280x720 DUMMY0=1280x720+0+0* monitors=DUMMY0", "DUMMY0", 1200, 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}{}", c.width, c.height, c.extended ? " extended" : ""));
    auto from = read_file(log_file()).size();
    tk::AnnounceParams announce;
    announce.width = c.width;
    announce.height = c.height;
    auto stream = start_stream(*client,
                               fmt::format("mode={}x{}x60&sops=1&localAudioPlayMode=1{}", c.width, c.height,
                                           c.extended ? "&x-ls-display-mode=1" : ""),
                               announce, from);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(outputs(), c.mid_session) << log_since(from);
    EXPECT_EQ(pointer_after_move(c.pointer_x, c.pointer_y), fmt::format("X={} Y={}", c.pointer_x, c.pointer_y));
    // The capture is the client's size: the encoder scales nothing.
    EXPECT_TRUE(wait_log(from, fmt::format("captura {}×{} en {} ·", c.width, c.height, c.captured))) << log_since(from);
    EXPECT_EQ(log_since(from).find("escalada"), std::string::npos) << log_since(from);
    // The display lines name X's outputs in sentences: no emulated device, no program's debug text.
    for (std::string_view debug_text : {"\\\\.\\DISPLAY", "Some(", "NoSuchMode"})
      EXPECT_EQ(log_since(from).find(debug_text), std::string::npos) << debug_text << "\n" << log_since(from);

    auto cancelled = client->https_get(https_port, fmt::format("/cancel?uniqueid={}", client_id));
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(tk::xml_element(cancelled->body, "cancel"), "1") << cancelled->body;
    EXPECT_TRUE(wait_log(from, "host de streaming: pantallas del PC recogidas; el escritorio queda como estaba"))
        << log_since(from);
    stream->serving.request_stop();
    stream.reset();
    EXPECT_EQ(everything(), at_rest) << log_since(from);
    // What the session said of its display, for whoever reads the test's output.
    for (const auto& line : split_lines(log_since(from)))
      if (line.find("pantalla") != std::string::npos || line.find("captura") != std::string::npos)
        std::printf("%s\n", line.c_str());
  }

  ASSERT_EQ(::kill(program_pid, SIGTERM), 0);
  EXPECT_EQ(wait_exit(program_pid), 0) << read_file(log_file());
  EXPECT_EQ(everything(), at_rest);
  EXPECT_TRUE(witnesses_gone());
}

}  // namespace
}  // namespace larkspool
