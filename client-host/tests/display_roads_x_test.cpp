// The roads back on an X display with RandR: a session that changed the output's mode, or brought
// the virtual display as a RandR monitor over a grown screen, is killed; its guardian, or, with the
// guardian killed too, --restaurar-pantallas or the next start puts the X layout back. What the server shows is read
// with the xrandr tool; the program's own start says which system serves the displays.
#include "client-host/tests/display_desk_fixture.h"
#include "stream-host/display/display_switching.h"
#include "testkit/desktop/xrandr_desk.h"

namespace larkspool {
namespace {

using namespace display_desk;
namespace tk = testkit;

constexpr std::string_view at_rest = "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0";

struct XDesk : DisplayDesk {
  void SetUp() override {
    DisplayDesk::SetUp();
    auto xvfb = tk::start_randr_desk(modes());
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    xvfb_ = std::move(*xvfb);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("LARKSPOOL_DISPLAYS");
    // No emulated monitors: the X display's output is the PC's display; the driver is installed.
    platform::seed_emulated_displays(stream_host::testing::with_virtual_driver({}));
  }
  void TearDown() override {
    DisplayDesk::TearDown();
    ::setenv("LARKSPOOL_DISPLAYS", "emulated", 1);
  }
  virtual std::vector<tk::XModeLine> modes() const { return {tk::mode_1920x1080}; }
  std::string desk() const {
    auto view = tk::read_randr_desk(*xvfb_);
    return view ? view->summary() : "xrandr failed";
  }
  std::unique_ptr<tk::PrivateXvfb> xvfb_;
};

// The session kind the helper runs, what the desk shows mid-session, and the lines the verb prints.
struct XRoadCase {
  const char* name;
  bool output_lists_720;
  std::string mid_session;
  std::vector<std::string> verb_lines;
  std::vector<std::string> start_lines;
};

const XRoadCase x_road_cases[] = {
    {"ModeChange",
     true,
     "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0",
     {"modo de la pantalla devuelto (\\\\.\\DISPLAY1 a 1920×1080@60)"},
     {"pantalla: se ha devuelto el modo de \\\\.\\DISPLAY1 a 1920×1080@60 (lo cambió una sesión anterior que no "
      "llegó a devolverlo)"}},
    {"VirtualMonitor",
     false,
     "screen=3200x1080 output=1920x1080 monitors=LARKSPOOL-VIRTUAL:1280x720+1920+0,screen:1920x1080+0+0",
     {"pantallas devueltas (\\\\.\\DISPLAY2)", "pantalla virtual retirada"},
     {"pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema"}},
};

class XRestoreRoads : public XDesk, public ::testing::WithParamInterface<XRoadCase> {
  std::vector<tk::XModeLine> modes() const override {
    if (GetParam().output_lists_720) return {tk::mode_1920x1080, tk::mode_1280x720};
    return {tk::mode_1920x1080};
  }
};

// The session's lines must not claim what the server did not do: each change it names shows.
TEST_P(XRestoreRoads, KillNineThenTheVerbAndTheNextStartBringTheLayoutBack) {
  const auto& c = GetParam();
  ASSERT_EQ(desk(), at_rest);
  enum class Road { Verb, Start, Guardian };
  for (auto road : {Road::Verb, Road::Start, Road::Guardian}) {
    SCOPED_TRACE(road == Road::Verb ? "--restaurar-pantallas" : road == Road::Start ? "next start" : "guardian");
    auto said = start_session("1280x720");
    ASSERT_FALSE(said.empty());
    ASSERT_EQ(said.back(), "preparada") << ::testing::PrintToString(said);
    EXPECT_EQ(desk(), c.mid_session) << ::testing::PrintToString(said);
    std::string lines;
    for (const auto& line : said) lines += line + "\n";
    if (c.output_lists_720) {
      EXPECT_NE(lines.find("pantalla: \\\\.\\DISPLAY1 pasa de 1920×1080@60 a 1280×720@60 para la sesión"),
                std::string::npos)
          << lines;
    } else {
      EXPECT_NE(lines.find("pantalla virtual «\\\\.\\DISPLAY2» lista a 1280×720@60 (la que pide el aparato); junto al monitor del PC"),
                std::string::npos)
          << lines;
      // The output is the last one showing the screen: it is not parked, and no line says it was.
      EXPECT_EQ(lines.find("apartados mientras dura la sesión"), std::string::npos) << lines;
    }

    // X keeps what the session did once it dies, so a guardian watches every such session.
    pid_t watcher = 0;
    ASSERT_TRUE(testkit::eventually([&] { return (watcher = guardian()) > 0; })) << "no guardian runs";
    if (road != Road::Guardian) {
      ASSERT_EQ(::kill(watcher, SIGKILL), 0);
      (void)::waitpid(watcher, nullptr, 0);
    }
    ASSERT_EQ(::kill(session_, SIGKILL), 0);
    ASSERT_EQ(wait_exit(session_), 128 + SIGKILL);

    if (road == Road::Guardian) {
      EXPECT_EQ(wait_exit(watcher), 0);
      EXPECT_EQ(desk(), at_rest);
    } else if (road == Road::Verb) {
      EXPECT_EQ(desk(), c.mid_session);
      auto run = run_program(program(), {"--restaurar-pantallas"});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(split_lines(run.err), c.verb_lines);
      EXPECT_EQ(desk(), at_rest);
    } else {
      ::setenv("LARKSPOOL_UI_PORT", std::to_string(testkit::free_port()).c_str(), 1);
      pid_t started = spawn(program(), {"--tray"}, -1);
      auto log = data() / "larkspool-puente.log";
      EXPECT_TRUE(testkit::eventually([&] { return desk() == at_rest; })) << desk() << "\n" << read_file(log);
      auto text = read_file(log);
      EXPECT_NE(text.find("pantalla: las pantallas son las salidas de X en " + xvfb_->display() + " por XRandR"),
                std::string::npos)
          << text;
      EXPECT_TRUE(testkit::eventually([&] {
        auto now = read_file(log);
        return now.find(c.start_lines.front()) != std::string::npos;
      })) << read_file(log);
      ::kill(started, SIGTERM);
      EXPECT_EQ(wait_exit(started), 0);
    }
    EXPECT_TRUE(witnesses_gone());
    EXPECT_TRUE(platform::list_run_once().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(XRoads, XRestoreRoads, ::testing::ValuesIn(x_road_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Xvfb offers one output ("screen") and one CRTC: a second output cannot be had, and the one it
// has is never switched off, even when a virtual monitor would still show part of the screen.
TEST_F(XDesk, XvfbHasOneOutputAndItIsNeverParked) {
  EXPECT_EQ(desktop(), "\\\\.\\DISPLAY1 1920×1080@60 principal; sin virtual");
  EXPECT_FALSE(stream_host::set_display_active("screen", false).has_value());
  EXPECT_EQ(desk(), at_rest);
}

}  // namespace
}  // namespace larkspool
