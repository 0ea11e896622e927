// The roads back on an X display with RandR: a session that changed an output's mode, or switched
// on an output without a monitor as the virtual display, is killed; its guardian, or, with the
// guardian killed too, --restaurar-pantallas or the next start puts the X layout back: the lit
// outputs, their modes and the screen's millimetres as xrandr and xdpyinfo read them. Xvfb has one
// output; Xorg with the dummy driver has 16, the first with a monitor. The program's own start says
// which system serves the displays.
#include "client-host/tests/display_desk_fixture.h"
#include "platform/display/detail/x_server.h"
#include "stream-host/display/display_switching.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/displays/display_logon.h"

namespace larkspool {
namespace {

using namespace display_desk;
namespace tk = testkit;

enum class Server { Xvfb, DummyXorg };

struct XDesk : DisplayDesk {
  void start_server(Server server, std::vector<tk::XModeLine> modes = {tk::mode_1920x1080}) {
    auto started = server == Server::Xvfb ? tk::start_randr_desk(modes)
                                          : tk::PrivateXvfb::start_dummy_xorg(root_ / "xorg");
    ASSERT_TRUE(started) << started.error().detail;
    xvfb_ = std::move(*started);
    // The displays are the X display's outputs, here and in the programs the desk starts: the
    // program itself, and helpers told of no emulated PC.
    places_.handed_displays.reset();
    places_.x_display = xvfb_->display();
    program_ = bin_dir() / "larkspool";
    children_.push_back({"LARKSPOOL_DISPLAYS", std::nullopt});
    children_.push_back({"DISPLAY", xvfb_->display()});
  }
  std::string outputs() const { return tk::randr_outputs(*xvfb_); }
  std::string everything() const { return tk::randr_everything(*xvfb_); }
  std::unique_ptr<tk::PrivateXvfb> xvfb_;
};

// The server, the session the helper runs, what xrandr shows mid-session, the lines the session
// says, and those the verb prints and the next start logs.
struct XRoadCase {
  const char* name;
  Server server;
  bool output_lists_720;
  const char* session;
  std::string mid_session;
  std::vector<std::string> said;
  std::vector<std::string> verb_lines;
  std::vector<std::string> start_lines;  // all logged before the start is left alone
};

const XRoadCase x_road_cases[] = {
    {"ModeChange",
     Server::Xvfb,
     true,
     "1280x720",
     "screen=1280x720 screen=1280x720+0+0 monitors=screen",
     {"pantalla: screen pasa de 1920×1080@60 a 1280×720@60 para la sesión; volverá a 1920×1080@60 al terminar"},
     {"modo de la pantalla devuelto (screen a 1920×1080@60)"},
     {"pantalla: se ha devuelto el modo de screen a 1920×1080@60 (lo cambió una sesión anterior que no "
      "llegó a devolverlo)"}},
    // The PC's monitor stays on; the virtual display, primary, lies beside it (X has no negative
    // positions: the desktop's left edge is 0).
    {"VirtualOutputBeside",
     Server::DummyXorg,
     false,
     "2560x1440-extended",
     "screen=4480x1440 DUMMY0=1920x1080+0+0 DUMMY1=2560x1440+1920+0* monitors=DUMMY1,DUMMY0",
     {"pantalla virtual: DUMMY1 encendida para la sesión a 2560×1440, junto a las pantallas del PC",
      "pantalla virtual «DUMMY1» lista a 2560×1440@60 (la que pide el aparato); junto al monitor del PC",
      "la pantalla del aparato es ahora la principal (antes lo era DUMMY0; se devuelve al terminar)"},
     {"pantallas devueltas (DUMMY1)", "pantalla virtual retirada"},
     {"pantalla: se ha devuelto el escritorio a su sitio (la sesión anterior no llegó a hacerlo; «DUMMY1»)",
      "pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema"}},
    // The PC's monitor parked: the virtual display is the desktop's only one.
    {"VirtualOutputAlone",
     Server::DummyXorg,
     false,
     "2560x1440",
     "screen=2560x1440 DUMMY1=2560x1440+0+0* monitors=DUMMY1",
     {"pantalla virtual «DUMMY1» lista a 2560×1440@60 (la que pide el aparato); es la única del escritorio"},
     {"pantallas devueltas (DUMMY1)", "pantalla virtual retirada"},
     {"pantalla: se ha devuelto el escritorio a su sitio (la sesión anterior no llegó a hacerlo; «DUMMY1»)",
      "pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema"}},
    // HDR asked: X switches none, and the session says so rather than blaming the display.
    {"VirtualOutputHdrAsked",
     Server::DummyXorg,
     false,
     "virtual-hdr",
     "screen=2560x1600 DUMMY1=2560x1600+0+0* monitors=DUMMY1",
     {"pantalla virtual «DUMMY1» lista a 2560×1600@60 (la que pide el aparato); es la única del escritorio",
      "HDR: el aparato lo pidió, pero en DUMMY1 no se puede encender el HDR (XRandR no enciende ni apaga el HDR); "
      "irá contenido SDR dentro del contenedor HDR"},
     {"pantallas devueltas (DUMMY1)", "pantalla virtual retirada"},
     {"pantalla: se ha devuelto el escritorio a su sitio (la sesión anterior no llegó a hacerlo; «DUMMY1»)",
      "pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema"}},
};

class XRestoreRoads : public XDesk, public ::testing::WithParamInterface<XRoadCase> {
  void SetUp() override {
    XDesk::SetUp();
    const auto& c = GetParam();
    if (c.output_lists_720)
      start_server(c.server, {tk::mode_1920x1080, tk::mode_1280x720});
    else
      start_server(c.server);
  }
};

// The session's lines must not claim what the server did not do: each change it names shows.
TEST_P(XRestoreRoads, KillNineThenTheVerbAndTheNextStartBringTheLayoutBack) {
  const auto& c = GetParam();
  const auto at_rest = everything();
  ASSERT_NE(at_rest, "xrandr failed");
  enum class Road { Verb, Start, Guardian };
  for (auto road : {Road::Verb, Road::Start, Road::Guardian}) {
    SCOPED_TRACE(road == Road::Verb ? "--restaurar-pantallas" : road == Road::Start ? "next start" : "guardian");
    auto said = start_session(c.session);
    ASSERT_FALSE(said.empty());
    ASSERT_EQ(said.back(), "preparada") << ::testing::PrintToString(said);
    EXPECT_EQ(outputs(), c.mid_session) << ::testing::PrintToString(said);
    for (const auto& line : c.said)
      EXPECT_NE(std::find(said.begin(), said.end(), line), said.end()) << line << "\n"
                                                                       << ::testing::PrintToString(said);
    if (c.server == Server::DummyXorg) {
      // The pointer reaches the virtual display's area: a CRTC scans it.
      ASSERT_TRUE(xvfb_->run({"xdotool", "mousemove", "2000", "1300"}));
      auto where = xvfb_->run({"xdotool", "getmouselocation", "--shell"});
      ASSERT_TRUE(where);
      EXPECT_NE(where->out.find("X=2000\nY=1300\n"), std::string::npos) << where->out;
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
      EXPECT_EQ(everything(), at_rest);
    } else if (road == Road::Verb) {
      EXPECT_EQ(outputs(), c.mid_session);
      auto run = run_program(program(), {"--restaurar-pantallas"});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(split_lines(run.err), c.verb_lines);
      EXPECT_EQ(everything(), at_rest);
    } else {
      pid_t started = spawn(program(), {"--tray"}, -1, {{"LARKSPOOL_UI_PORT", std::to_string(testkit::free_port())}});
      auto log = data() / "larkspool-puente.log";
      EXPECT_TRUE(testkit::eventually([&] { return everything() == at_rest; })) << everything() << "\n"
                                                                                << read_file(log);
      auto text = read_file(log);
      EXPECT_NE(text.find("pantalla: las pantallas son las salidas de X en " + xvfb_->display() + " por XRandR"),
                std::string::npos)
          << text;
      for (const auto& line : c.start_lines)
        EXPECT_TRUE(testkit::eventually([&] { return read_file(log).find(line) != std::string::npos; }))
            << read_file(log);
      ::kill(started, SIGTERM);
      EXPECT_EQ(wait_exit(started), 0);
    }
    EXPECT_TRUE(witnesses_gone());
    EXPECT_TRUE(testkit::run_once_entries(places()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(XRoads, XRestoreRoads, ::testing::ValuesIn(x_road_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Xvfb offers one output ("screen") and one CRTC: no virtual display can be had. A session at a
// size the output lacks says why and changes nothing: no output, no monitor, no screen size.
TEST_F(XDesk, XvfbHasNoPlaceForAVirtualDisplayAndItsOneOutputIsNeverParked) {
  start_server(Server::Xvfb);
  auto at_rest = everything();
  auto said = start_session("2560x1440");
  ASSERT_FALSE(said.empty());
  ASSERT_EQ(said.back(), "preparada") << ::testing::PrintToString(said);
  EXPECT_NE(std::find(said.begin(), said.end(), "no hay salida libre para una pantalla virtual en este servidor X"),
            said.end())
      << ::testing::PrintToString(said);
  EXPECT_NE(std::find(said.begin(), said.end(),
                      "pantalla: el aparato pide 2560×1440 · tu pantalla no admite esa resolución → haría falta "
                      "pantalla virtual, pero este servidor X no tiene salida libre para ella; la imagen irá escalada"),
            said.end())
      << ::testing::PrintToString(said);
  EXPECT_EQ(everything(), at_rest);
  EXPECT_EQ(desktop(), "screen 1920×1080@60 principal; sin virtual");
  EXPECT_FALSE(stream_host::set_display_active(parts(), "screen", false).has_value());
  EXPECT_EQ(everything(), at_rest);
}

// On X nothing is installed: the install verb names the output a session would light, or says
// there is none and what gives one, and the remove verb says there is nothing to remove. The X server's layout does not
// change; only the output chosen is kept, on the X server's root window, where the next session finds it.
TEST_F(XDesk, TheInstallVerbOnXNamesTheOutputOrThatThereIsNoneAndNothingIsInstalledOrRemoved) {
  struct Case {
    Server server;
    int exit_code;
    std::string out, err, kept;
  };
  const Case cases[] = {
      {Server::Xvfb, 1, "", "pantalla virtual: el servidor X {display} no tiene ninguna salida libre para ella…", ""},
      {Server::DummyXorg, 0,
       "pantalla virtual: en el servidor X {display} será la salida DUMMY1, que se enciende cuando una sesión la pide "
       "y se apaga al terminar; en X no se instala nada\n",
       "", "DUMMY1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server == Server::Xvfb ? "Xvfb" : "dummy Xorg");
    start_server(c.server);
    auto fill = [&](std::string text) {
      auto at = text.find("{display}");
      return at == std::string::npos ? text : text.replace(at, 9, xvfb_->display());
    };
    const auto at_rest = everything();
    auto run = run_program(program(), {"--instalar-pantalla-virtual"});
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, fill(c.out));
    auto err = fill(c.err);
    if (err.ends_with("…"))
      EXPECT_TRUE(run.err.starts_with(err.substr(0, err.size() - 3))) << run.err;
    else
      EXPECT_EQ(run.err, err);
    EXPECT_EQ(everything(), at_rest);
    std::string kept;
    EXPECT_TRUE(platform::detail::with_x_pass(
        xvfb_->display(), false, [&](platform::detail::XPass& pass) { kept = pass.record().virtual_output; }));
    EXPECT_EQ(kept, c.kept);

    // Nor is there anything to remove: the verb says so and leaves the server as it is.
    auto removed = run_program(program(), {"--quitar-pantalla-virtual"});
    EXPECT_EQ(removed.exit_code, 0);
    EXPECT_EQ(removed.out, "pantalla virtual: en X no hay nada instalado que quitar; su salida queda apagada\n");
    EXPECT_EQ(everything(), at_rest);
  }
}

}  // namespace
}  // namespace larkspool
