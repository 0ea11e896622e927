// The display system on a private X server through XRandR: Xvfb's one output as the display, its
// modes from its mode lines, a mode change with the screen resized and the kept mode coming back;
// on Xorg with the dummy driver (16 outputs) the virtual display as an output without a monitor lit
// at its size beside the PC's display, layouts of several outputs, and the capture following the
// displays. What the server did is read back with the xrandr, xdpyinfo and xdotool tools.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/capture/capture.h"
#include "platform/display/detail/x_server.h"
#include "platform/display/display_system.h"
#include "platform/display/x_display_layout.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/eventually.h"
#include "testkit/process_options.h"

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;
namespace tk = testkit;

const tk::XModeLine mode_1600x900{"1600x900_60", "118.25 1600 1696 1856 2112 900 903 908 934 -hsync +vsync"};

std::string mode_set_text(const core::Result<ModeSet>& set) {
  if (!set) return "error: " + set.error().detail;
  struct Visitor {
    std::string operator()(const ModeSet::AlreadyThere&) const { return "already there"; }
    std::string operator()(const ModeSet::NoSuchMode&) const { return "no such mode"; }
    std::string operator()(const ModeSet::Refused& r) const { return "refused: " + r.why; }
    std::string operator()(const ModeSet::Changed& c) const {
      auto text = fmt::format("changed to {}x{}@{}", c.mode.width, c.mode.height, c.mode.refresh);
      if (c.previous) text += fmt::format(" from {}x{}@{}", c.previous->width, c.previous->height, c.previous->refresh);
      return text;
    }
  };
  return std::visit(Visitor{}, set->value);
}

class XDisplays : public ::testing::Test {
 protected:
  void start(std::vector<tk::XModeLine> modes = {tk::mode_1920x1080}) {
    auto xvfb = tk::start_randr_desk(modes);
    ASSERT_TRUE(xvfb) << xvfb.error().detail;
    use(std::move(*xvfb));
  }
  // Xorg with the dummy driver, DUMMY0 at 1920×1080 and 15 outputs without a monitor.
  void start_dummy() {
    auto name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto xorg = tk::PrivateXvfb::start_dummy_xorg(fs::path(std::getenv("LOCALAPPDATA")) / name / "xorg");
    ASSERT_TRUE(xorg) << xorg.error().detail;
    use(std::move(*xorg));
  }
  void use(std::unique_ptr<tk::PrivateXvfb> server) {
    xvfb_ = std::move(server);
    folder_ = fs::path(std::getenv("LOCALAPPDATA")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder_);
    options_.x_display = xvfb_->display();  // no backend forced: the server's RandR chooses
    displays_ = open_display_system({.guardian = [this] { ++guardians_; }, .platform = options_});
  }
  void TearDown() override { displays_.reset(); }
  std::string desk() const {
    auto view = tk::read_randr_desk(*xvfb_);
    return view ? view->summary() : "xrandr failed";
  }
  std::string outputs() const { return tk::randr_outputs(*xvfb_); }
  std::string everything() const { return tk::randr_everything(*xvfb_); }
  std::string dimensions() const { return tk::screen_dimensions(*xvfb_); }
  // Where the pointer lands when sent to (x, y): "x,y".
  std::string pointer_after_move(int x, int y) const {
    (void)xvfb_->run({"xdotool", "mousemove", std::to_string(x), std::to_string(y)});
    auto where = xvfb_->run({"xdotool", "getmouselocation", "--shell"});
    if (!where) return "xdotool failed";
    std::istringstream lines(where->out);
    std::string line, at_x, at_y;
    while (std::getline(lines, line)) {
      if (line.starts_with("X=")) at_x = line.substr(2);
      if (line.starts_with("Y=")) at_y = line.substr(2);
    }
    return at_x + "," + at_y;
  }
  // "DUMMY0+0+0 DUMMY1+1920+0 ": where each lit display lies on the desktop, as listed.
  std::string placed() const {
    auto list = displays_->list_displays();
    if (!list) return "error: " + list.error().detail;
    std::string text;
    for (const auto& d : *list)
      if (d.active) text += fmt::format("{}+{}+{} ", d.device, d.x, d.y);
    return text;
  }
  // The mode names xrandr lists anywhere.
  std::string mode_names() const {
    auto listed = xvfb_->run({"xrandr", "--current"});
    if (!listed) return "xrandr failed";
    std::string names;
    std::istringstream lines(listed->out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream in(line);
      std::string first;
      if (line.starts_with("  ") && in >> first && first.starts_with("larkspool-")) names += first + " ";
    }
    return names;
  }
  // "DUMMY1 pantalla virtual en DUMMY1 2560x1440@60 lit" for each display, primary marked.
  std::string listed() const {
    auto list = displays_->list_displays();
    if (!list) return "error: " + list.error().detail;
    std::string text;
    for (const auto& d : *list)
      text += fmt::format("{} «{}» {}x{}@{}{}{}{}; ", d.device, d.name, d.width, d.height, d.refresh,
                          d.active ? " lit" : "", d.primary ? " primary" : "", d.virtual_display ? " virtual" : "");
    return text;
  }

  std::unique_ptr<tk::PrivateXvfb> xvfb_;
  // In the folders the test program's start made its own, as a start with no display system named.
  const PlatformOptions start_ = testkit::environment_platform_options();
  PlatformOptions options_{.config_home = start_.config_home, .data = start_.data};
  fs::path folder_;
  std::unique_ptr<DisplaySystem> displays_;
  int guardians_ = 0;
};

TEST_F(XDisplays, TheOutputIsTheDisplayWithItsModesAndNoHdr) {
  start({tk::mode_1920x1080, tk::mode_1280x720});
  auto choice = display_backend(options_);
  EXPECT_EQ(choice.backend, DisplayBackend::XRandr) << choice.why;
  EXPECT_EQ(choice.x_display, xvfb_->display());
  EXPECT_EQ(display_backend_line(choice), "pantalla: las pantallas son las salidas de X en " + xvfb_->display() +
                                              " por XRandR (" + xvfb_->display() + " tiene RandR 1.6)");
  EXPECT_EQ(listed(), "screen «screen» 1920x1080@60 lit primary; ");
  // The mode lines: the server's own first mode has no timings, so no refresh.
  auto modes = displays_->list_modes("screen");
  ASSERT_TRUE(modes);
  std::vector<std::string> texts;
  for (const auto& m : *modes) texts.push_back(fmt::format("{}x{}@{}", m.width, m.height, m.refresh));
  EXPECT_EQ(texts, (std::vector<std::string>{"3840x2160@0", "1920x1080@60", "1280x720@60"}));
  EXPECT_TRUE(displays_->list_modes("DISPLAY1")->empty());
  auto monitors = displays_->list_monitors();
  ASSERT_TRUE(monitors);
  EXPECT_EQ(*monitors, (std::vector<MonitorEntry>{{"screen", true}}));
  EXPECT_EQ(displays_->first_captured_display().value_or(std::nullopt), std::optional<std::string>("screen"));

  // X switches no HDR and installs no driver: neither facility is there to refuse.
  EXPECT_EQ(displays_->hdr_control(), nullptr);
  EXPECT_EQ(displays_->virtual_display_driver(), nullptr);
}

// The screen keeps its dots per inch at a size in between, and goes back to its own millimetres.
TEST_F(XDisplays, AModeChangeResizesTheScreenAndTheKeptModeComesBack) {
  start({tk::mode_1920x1080, tk::mode_1280x720});
  auto before = everything();
  EXPECT_EQ(mode_set_text(displays_->set_mode("screen", 1280, 720, 60)), "changed to 1280x720@60 from 1920x1080@60");
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");
  // 487 mm over 1920 pixels at rest.
  EXPECT_NE(dimensions().find("1280x720 pixels (325x183 millimeters)"), std::string::npos) << dimensions();

  // A size the output does not list: nothing changes, nothing to watch.
  EXPECT_EQ(mode_set_text(displays_->set_mode("screen", 2560, 1600, 60)), "no such mode");
  EXPECT_EQ(mode_set_text(displays_->set_mode("screen", 1280, 720, 0)), "already there");
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");
  EXPECT_EQ(guardians_, 1);

  // As after a crash, from a display system opened afresh: the kept mode comes back, once.
  auto again = open_display_system({.platform = options_});
  EXPECT_EQ(again->restore_kept_modes().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"screen a 1920×1080@60"}));
  EXPECT_EQ(everything(), before);  // millimetres included
  EXPECT_TRUE(again->restore_kept_modes().value_or(std::vector<std::string>{"error"}).empty());

  // No mode given: back to the kept one.
  ASSERT_TRUE(displays_->set_mode("screen", 1280, 720, 0));
  EXPECT_TRUE(displays_->put_mode_back("screen", std::nullopt));
  EXPECT_EQ(everything(), before);
  EXPECT_FALSE(displays_->put_mode_back("screen", std::nullopt));  // nothing kept any more
}

// Only what this program set goes back: a mode the user picks since is theirs.
TEST_F(XDisplays, AModeTheUserSetsSinceIsTheirsAndStays) {
  start({tk::mode_1920x1080, tk::mode_1280x720, mode_1600x900});
  ASSERT_TRUE(displays_->set_mode("screen", 1280, 720, 0));
  auto set = xvfb_->run({"xrandr", "--output", "screen", "--mode", "1600x900_60", "--fb", "1600x900"});
  ASSERT_TRUE(set && set->exit_code == 0);
  EXPECT_TRUE(displays_->restore_kept_modes().value_or(std::vector<std::string>{"error"}).empty());
  EXPECT_EQ(desk(), "screen=1600x900 output=1600x900 monitors=screen:1600x900+0+0");
}

// Xvfb offers one output and one CRTC: no place for a virtual display; nothing is added to the
// server, and the reason is there to tell.
TEST_F(XDisplays, XvfbHasNoPlaceForAVirtualDisplay) {
  start();
  auto before = everything();
  auto place = displays_->virtual_display_place();
  ASSERT_FALSE(place);
  EXPECT_EQ(place.error().detail, no_x_output_for_virtual_display);
  auto on = displays_->switch_virtual_display(true, {1280, 720, 60, 32});
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().detail, no_x_output_for_virtual_display);
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(listed(), "screen «screen» 1920x1080@60 lit primary; ");
  EXPECT_EQ(x_display_layout(options_).regions.size(), 1u);
  // The one output never goes dark: the screen would show nothing.
  EXPECT_FALSE(displays_->switch_monitor("screen", false));
  EXPECT_EQ(everything(), before);
}

// On Xorg's dummy driver the virtual display is the first output without a monitor, lit beside the
// PC's display at each size asked, none of which it lists (each mode made for it), scanned by a
// CRTC: the pointer reaches its far corner. Switched off, the output goes dark, the made modes go,
// and the server shows what it showed before, millimetres included.
TEST_F(XDisplays, TheVirtualDisplayIsLitAtEachSizeBesideThePcsDisplayAndGoesAgain) {
  start_dummy();
  EXPECT_TRUE(displays_->virtual_display_place());
  auto before = everything();
  ASSERT_NE(dimensions().find("1920x1080 pixels (508x285 millimeters)"), std::string::npos) << dimensions();
  auto installed = displays_->prepare_virtual_display();
  ASSERT_TRUE(installed);
  EXPECT_NE(installed->said.find("será la salida DUMMY1"), std::string::npos) << installed->said;
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(guardians_, 0);

  struct Size {
    std::uint32_t width, height;
    std::string outputs, millimetres;
  };
  const Size sizes[] = {
      {2560, 1440, "screen=4480x1440 DUMMY0=1920x1080+0+0* DUMMY1=2560x1440+1920+0 monitors=DUMMY0,DUMMY1",
       "4480x1440 pixels (1185x380 millimeters)"},
      {3840, 2160, "screen=5760x2160 DUMMY0=1920x1080+0+0* DUMMY1=3840x2160+1920+0 monitors=DUMMY0,DUMMY1",
       "5760x2160 pixels (1524x570 millimeters)"},
      {1366, 768, "screen=3286x1080 DUMMY0=1920x1080+0+0* DUMMY1=1366x768+1920+0 monitors=DUMMY0,DUMMY1",
       "3286x1080 pixels (869x285 millimeters)"},
  };
  for (const auto& size : sizes) {
    SCOPED_TRACE(fmt::format("{}x{}", size.width, size.height));
    ASSERT_TRUE(displays_->switch_virtual_display(true, {size.width, size.height, 60, 32}));
    EXPECT_EQ(outputs(), size.outputs);
    EXPECT_EQ(mode_names(), fmt::format("larkspool-{}x{} ", size.width, size.height));
    EXPECT_NE(dimensions().find(size.millimetres), std::string::npos) << dimensions();
    EXPECT_EQ(pointer_after_move(1920 + int(size.width) - 1, int(size.height) - 1),
              fmt::format("{},{}", 1920 + size.width - 1, size.height - 1));
    EXPECT_EQ(listed(), fmt::format("DUMMY0 «DUMMY0» 1920x1080@60 lit primary; DUMMY1 «pantalla virtual en DUMMY1» "
                                    "{}x{}@60 lit virtual; ",
                                    size.width, size.height));
    EXPECT_EQ(displays_->list_monitors().value_or(std::vector<MonitorEntry>{}),
              (std::vector<MonitorEntry>{{"DUMMY0", true, false}, {"pantalla virtual en DUMMY1", true, true}}));
    auto layout = x_display_layout(options_);
    ASSERT_EQ(layout.regions.size(), 2u);
    EXPECT_EQ(layout.regions[1].monitor, "DUMMY1");
    EXPECT_EQ(std::tuple(layout.regions[1].x, layout.regions[1].width), std::tuple(1920, size.width));
    EXPECT_EQ(displays_->first_captured_display().value_or(std::nullopt), std::optional<std::string>("DUMMY0"));
    ASSERT_TRUE(displays_->switch_virtual_display(false, {}));
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(listed(), "DUMMY0 «DUMMY0» 1920x1080@60 lit primary; ");
  }
  EXPECT_EQ(guardians_, 3);
}

// Lit, the virtual display takes another size as a mode change, the old made mode going; a size no
// screen of this server can hold (X's largest, 32767 pixels a side) is refused saying why, and it
// stays as it was.
TEST_F(XDisplays, TheVirtualDisplaysSizeChangesAndOneTheServerCannotHoldSaysWhy) {
  start_dummy();
  auto before = everything();
  ASSERT_TRUE(displays_->switch_virtual_display(true, {2560, 1440, 60, 32}));
  EXPECT_EQ(mode_set_text(displays_->set_mode("DUMMY1", 1000, 700, 60)), "changed to 1000x700@60 from 2560x1440@60");
  EXPECT_EQ(outputs(), "screen=2920x1080 DUMMY0=1920x1080+0+0* DUMMY1=1000x700+1920+0 monitors=DUMMY0,DUMMY1");
  EXPECT_EQ(mode_names(), "larkspool-1000x700 ");

  EXPECT_EQ(mode_set_text(displays_->set_mode("DUMMY1", 31000, 1000, 60)),
            "refused: el servidor X admite una pantalla de 32767×32767 como mucho y harían falta 32920×1080");
  EXPECT_EQ(outputs(), "screen=2920x1080 DUMMY0=1920x1080+0+0* DUMMY1=1000x700+1920+0 monitors=DUMMY0,DUMMY1");
  EXPECT_EQ(mode_names(), "larkspool-1000x700 ");

  // Asked to light it at that size, the virtual display comes on at one the server can show.
  ASSERT_TRUE(displays_->switch_virtual_display(false, {}));
  ASSERT_TRUE(displays_->switch_virtual_display(true, {31000, 1000, 60, 32}));
  EXPECT_EQ(outputs(), "screen=3840x1080 DUMMY0=1920x1080+0+0* DUMMY1=1920x1080+1920+0 monitors=DUMMY0,DUMMY1");
  ASSERT_TRUE(displays_->switch_virtual_display(false, {}));
  EXPECT_EQ(everything(), before);
}

// The PC's display switched off while the virtual display is lit: the virtual display, alone, moves
// to the origin and becomes the primary. Switched on again, the PC's display comes back at its
// mode and place, the virtual display to its right; off, the server is as before.
TEST_F(XDisplays, ThePcsDisplayParkedComesBackAtItsPlace) {
  start_dummy();
  auto before = everything();
  ASSERT_TRUE(displays_->switch_virtual_display(true, {2560, 1440, 60, 32}));
  auto parked = displays_->switch_monitor("DUMMY0", false);
  ASSERT_TRUE(parked) << parked.error().detail;
  EXPECT_EQ(*parked, 1u);
  EXPECT_EQ(outputs(), "screen=2560x1440 DUMMY1=2560x1440+0+0* monitors=DUMMY1");
  EXPECT_EQ(listed(), "DUMMY0 «DUMMY0» 0x0@0; DUMMY1 «pantalla virtual en DUMMY1» 2560x1440@60 lit primary virtual; ");
  // The last lit display stays.
  EXPECT_FALSE(displays_->switch_monitor("pantalla virtual en DUMMY1", false));

  EXPECT_EQ(displays_->switch_monitor("DUMMY0", true).value_or(0), 1u);
  EXPECT_EQ(outputs(), "screen=4480x1440 DUMMY0=1920x1080+0+0 DUMMY1=2560x1440+1920+0* monitors=DUMMY1,DUMMY0");
  EXPECT_TRUE(displays_->make_primary("DUMMY0"));
  EXPECT_EQ(displays_->switch_monitor("pantalla virtual en DUMMY1", false).value_or(0), 1u);
  // Dark but still switched on for the session: listed, and lit again at its size.
  EXPECT_EQ(listed(), "DUMMY0 «DUMMY0» 1920x1080@60 lit primary; DUMMY1 «pantalla virtual en DUMMY1» 0x0@0 virtual; ");
  ASSERT_TRUE(displays_->switch_virtual_display(false, {}));
  EXPECT_EQ(everything(), before);
}

// Two outputs of the PC: a mode change on one moves its neighbour along and back; the primary
// moved to the second and back, and the second switched off and on by its exact name, leave the
// server as it was.
TEST_F(XDisplays, SeveralOutputsAModeChangeOnOneAndThePrimaryMovedAndBack) {
  start_dummy();
  // An output without a monitor lists no modes until it is given one.
  auto added = xvfb_->run({"xrandr", "--addmode", "DUMMY1", "1280x720"});
  ASSERT_TRUE(added && added->exit_code == 0);
  auto lit = xvfb_->run({"xrandr", "--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"});
  ASSERT_TRUE(lit && lit->exit_code == 0) << (lit ? lit->err : lit.error().detail);
  // Asked again, the driver says a monitor is there, with its modes.
  ASSERT_TRUE(xvfb_->run({"xrandr"}));
  auto before = everything();
  ASSERT_EQ(outputs(), "screen=3200x1080 DUMMY0=1920x1080+0+0* DUMMY1=1280x720+1920+0 monitors=DUMMY0,DUMMY1");
  EXPECT_EQ(listed(), "DUMMY0 «DUMMY0» 1920x1080@60 lit primary; DUMMY1 «DUMMY1» 1280x720@60 lit; ");
  // Each where X places it: the page draws them so.
  EXPECT_EQ(placed(), "DUMMY0+0+0 DUMMY1+1920+0 ");

  EXPECT_EQ(mode_set_text(displays_->set_mode("DUMMY0", 1280, 720, 60)), "changed to 1280x720@60 from 1920x1080@60");
  EXPECT_EQ(outputs(), "screen=2560x720 DUMMY0=1280x720+0+0* DUMMY1=1280x720+1280+0 monitors=DUMMY0,DUMMY1");
  EXPECT_EQ(placed(), "DUMMY0+0+0 DUMMY1+1280+0 ");
  EXPECT_EQ(displays_->restore_kept_modes().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"DUMMY0 a 1920×1080@60"}));
  EXPECT_EQ(everything(), before);

  EXPECT_TRUE(displays_->make_primary("DUMMY1"));
  EXPECT_EQ(outputs(), "screen=3200x1080 DUMMY0=1920x1080+0+0 DUMMY1=1280x720+1920+0* monitors=DUMMY1,DUMMY0");
  EXPECT_TRUE(displays_->make_primary("DUMMY0"));
  EXPECT_EQ(everything(), before);

  // "DUMMY1" names DUMMY1 alone, never DUMMY10 to DUMMY15.
  EXPECT_EQ(displays_->switch_monitor("dummy1", false).value_or(0), 1u);
  EXPECT_EQ(outputs(), "screen=1920x1080 DUMMY0=1920x1080+0+0* monitors=DUMMY0");
  EXPECT_EQ(displays_->switch_monitor("DUMMY1", true).value_or(0), 1u);
  EXPECT_EQ(everything(), before);

  // Put below the first by the user: listed there.
  auto below = xvfb_->run({"xrandr", "--output", "DUMMY1", "--pos", "320x1080"});
  ASSERT_TRUE(below && below->exit_code == 0) << (below ? below->err : below.error().detail);
  EXPECT_EQ(placed(), "DUMMY0+0+0 DUMMY1+320+1080 ");
}

// A monitor plugged into the output kept for the virtual display makes it the PC's again: listed,
// never lit or switched off as the virtual display, which takes the next free output. On the dummy
// driver a monitor is plugged by lighting the output at a mode and asking the driver again; as it
// calls an output connected once lit, the connection the virtual display's own lighting brings
// keeps the output the virtual display's.
TEST_F(XDisplays, AMonitorOnTheOutputKeptForTheVirtualDisplayMakesItThePcsAgain) {
  start_dummy();
  auto run = [&](std::vector<std::string> argv) {
    auto ran = xvfb_->run(argv);
    ASSERT_TRUE(ran && ran->exit_code == 0) << argv[1] << ": " << (ran ? ran->err : ran.error().detail);
  };
  auto installed = displays_->prepare_virtual_display();
  ASSERT_TRUE(installed);
  ASSERT_NE(installed->said.find("será la salida DUMMY1"), std::string::npos) << installed->said;

  // A monitor on DUMMY1, dark: the PC's, and the virtual display goes to DUMMY2.
  run({"xrandr", "--addmode", "DUMMY1", "1280x720"});
  run({"xrandr", "--output", "DUMMY1", "--mode", "1280x720", "--right-of", "DUMMY0"});
  run({"xrandr"});
  run({"xrandr", "--output", "DUMMY1", "--off"});
  EXPECT_EQ(listed(), "DUMMY0 «DUMMY0» 1920x1080@60 lit primary; DUMMY1 «DUMMY1» 0x0@0; ");
  ASSERT_TRUE(displays_->switch_virtual_display(true, {1280, 720, 60, 32}));
  EXPECT_EQ(outputs(), "screen=3200x1080 DUMMY0=1920x1080+0+0* DUMMY2=1280x720+1920+0 monitors=DUMMY0,DUMMY2");
  EXPECT_EQ(listed(),
            "DUMMY0 «DUMMY0» 1920x1080@60 lit primary; DUMMY1 «DUMMY1» 0x0@0; DUMMY2 «pantalla virtual en "
            "DUMMY2» 1280x720@60 lit virtual; ");
  ASSERT_TRUE(displays_->switch_virtual_display(false, {}));
  EXPECT_EQ(outputs(), "screen=1920x1080 DUMMY0=1920x1080+0+0* monitors=DUMMY0");

  // DUMMY2 reads connected since the virtual display lit it, and stays the virtual display's.
  run({"xrandr"});
  EXPECT_EQ(listed(), "DUMMY0 «DUMMY0» 1920x1080@60 lit primary; DUMMY1 «DUMMY1» 0x0@0; ");
  ASSERT_TRUE(displays_->switch_virtual_display(true, {1280, 720, 60, 32}));
  EXPECT_EQ(outputs(), "screen=3200x1080 DUMMY0=1920x1080+0+0* DUMMY2=1280x720+1920+0 monitors=DUMMY0,DUMMY2");
  ASSERT_TRUE(displays_->switch_virtual_display(false, {}));

  // A monitor on DUMMY2, lit by the desktop: the PC's, left lit as the virtual display goes to DUMMY3
  // and off again.
  run({"xrandr", "--output", "DUMMY2", "--mode", "1280x720", "--right-of", "DUMMY0"});
  EXPECT_EQ(listed(),
            "DUMMY0 «DUMMY0» 1920x1080@60 lit primary; DUMMY1 «DUMMY1» 0x0@0; DUMMY2 «DUMMY2» "
            "1280x720@60 lit; ");
  ASSERT_TRUE(displays_->switch_virtual_display(true, {1000, 700, 60, 32}));
  EXPECT_EQ(outputs(),
            "screen=4200x1080 DUMMY0=1920x1080+0+0* DUMMY2=1280x720+1920+0 DUMMY3=1000x700+3200+0 "
            "monitors=DUMMY0,DUMMY2,DUMMY3");
  ASSERT_TRUE(displays_->switch_virtual_display(false, {}));
  EXPECT_EQ(outputs(), "screen=3200x1080 DUMMY0=1920x1080+0+0* DUMMY2=1280x720+1920+0 monitors=DUMMY0,DUMMY2");
}

TEST_F(XDisplays, TheCaptureFollowsTheDisplaysAndNoticesWhenOneChangesSize) {
  start_dummy();
  ASSERT_TRUE(displays_->switch_virtual_display(true, {1280, 720, 60, 32}));
  auto system = open_capture_system({.x_display = options_.x_display, .displays = options_});
  auto outputs = system->outputs();
  ASSERT_TRUE(outputs);
  EXPECT_EQ(*outputs, (std::vector<CaptureOutput>{{"DUMMY0", {0, 0, 1920, 1080}}, {"DUMMY1", {1920, 0, 3200, 720}}}));

  auto capture = system->open_output("DUMMY1");
  ASSERT_TRUE(capture);
  EXPECT_EQ((*capture)->layout().width, 1280u);
  EXPECT_EQ((*capture)->layout().height, 720u);
  std::vector<std::byte> pixels(1280 * 720 * 4);
  EXPECT_TRUE(testkit::eventually([&] {
    auto change = (*capture)->next_change();
    return change.has_value() && change->has_value();
  }));
  EXPECT_TRUE((*capture)->copy_image(pixels, 1280 * 4));

  // The PC's display changes size: its open capture says so, and a new one has the new size. The
  // virtual display moves along with its right edge, and its open capture notices that too.
  auto whole = system->open_output("DUMMY0");
  ASSERT_TRUE(whole);
  ASSERT_TRUE(displays_->set_mode("DUMMY0", 1280, 720, 0));
  std::vector<std::byte> image(1920 * 1080 * 4);
  auto copied = (*whole)->copy_image(image, 1920 * 4);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), CaptureFailure::of(CaptureFailure::Kind::Lost));
  auto again = system->open_output("DUMMY0");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->layout().width, 1280u);
  EXPECT_EQ(system->outputs()->at(1).rect, (DesktopRect{1280, 0, 2560, 720}));
  auto moved = (*capture)->copy_image(pixels, 1280 * 4);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), CaptureFailure::of(CaptureFailure::Kind::Lost));
  // An output that is not there is Gone.
  auto none = system->open_output("DUMMY9");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), CaptureFailure::of(CaptureFailure::Kind::Gone));
}

// The choice: a system handed in, else X's by its RandR, else none, whose every change is refused
// saying why: the program never acts on displays that are not there.
TEST_F(XDisplays, TheBackendIsChosenFromTheOptionsAndWithoutXEveryChangeIsRefused) {
  start_dummy();
  EXPECT_EQ(display_backend(options_).backend, DisplayBackend::XRandr);
  auto handed = testkit::emulated_pc(options_);
  EXPECT_EQ(display_backend_line(display_backend(handed)),
            "pantalla: las pantallas son las de un sistema emulado (pruebas)");

  auto without_display = options_;
  without_display.x_display.clear();
  const std::string reason =
      "el programa no puede mostrar, cambiar ni capturar pantallas: no hay servidor X (DISPLAY está vacío)";
  EXPECT_EQ(display_backend_line(display_backend(without_display)), "pantalla: " + reason);
  auto two_screens = tk::PrivateXvfb::start({{640, 480}, {320, 240}});
  ASSERT_TRUE(two_screens) << two_screens.error().detail;
  auto unserved = options_;
  unserved.x_display = (*two_screens)->display();
  EXPECT_EQ(display_backend(unserved).backend, DisplayBackend::Absent);
  EXPECT_EQ(display_backend(unserved).why,
            "el display X " + unserved.x_display + " tiene 2 pantallas X y solo se lleva una");

  auto none = open_display_system({.guardian = [this] { ++guardians_; }, .platform = without_display});
  EXPECT_EQ(none->list_displays().value_or(std::vector<DisplayInfo>{{"x"}}), std::vector<DisplayInfo>{});
  EXPECT_EQ(none->first_captured_display().value_or("x"), std::nullopt);
  EXPECT_EQ(none->restore_kept_modes().value_or(std::vector<std::string>{"x"}), std::vector<std::string>{});
  auto refusal = [&](const core::Result<void>& r) { return r ? std::string("done") : r.error().detail; };
  EXPECT_EQ(refusal(none->virtual_display_place()), reason);
  EXPECT_EQ(none->hdr_control(), nullptr);
  EXPECT_EQ(none->virtual_display_driver(), nullptr);
  EXPECT_EQ(refusal(none->switch_virtual_display(true, {1920, 1080, 60, 32})), reason);
  EXPECT_EQ(refusal(none->make_primary("DUMMY0")), reason);
  auto mode = none->set_mode("DUMMY0", 1280, 720, 60);
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().code, core::Errc::unavailable);
  auto installed = none->prepare_virtual_display();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().detail, "pantalla virtual: no se ha instalado nada: " + reason);
  EXPECT_EQ(guardians_, 0);
}

// A mode X keeps after this process dies has a guardian watching before it is set; the emulated
// system's temporary modes go with the logon, so it starts none.
TEST_F(XDisplays, TheGuardianStartsBeforeAChangeOnXAndNeverOnTheEmulatedSystem) {
  start({tk::mode_1920x1080, tk::mode_1280x720});
  // Already there, or not listed: nothing changes, nothing to watch.
  EXPECT_EQ(mode_set_text(displays_->set_mode("screen", 1920, 1080, 60)), "already there");
  EXPECT_EQ(mode_set_text(displays_->set_mode("screen", 2560, 1600, 60)), "no such mode");
  EXPECT_EQ(guardians_, 0);
  ASSERT_TRUE(displays_->set_mode("screen", 1280, 720, 0));
  EXPECT_GE(guardians_, 1);
  EXPECT_TRUE(displays_->put_mode_back("screen", std::nullopt));

  auto forced = testkit::emulated_pc(options_);
  testkit::EmulatedDisplaySystem seeded;
  testkit::add_emulated_monitor(seeded, "Adaptador", "DELL", {{2560, 1440, 60}, {1920, 1080, 60}}, {2560, 1440, 60});
  testkit::seed_emulated_displays(forced, seeded);
  int emulated_guardians = 0;
  auto emulated = open_display_system({.guardian = [&] { ++emulated_guardians; }, .platform = forced});
  EXPECT_TRUE(std::holds_alternative<ModeSet::Changed>(emulated->set_mode("\\\\.\\DISPLAY1", 1920, 1080, 60)->value));
  EXPECT_EQ(emulated_guardians, 0);
  EXPECT_NE(emulated->hdr_control(), nullptr);
  EXPECT_EQ(emulated->first_captured_display().value_or(std::nullopt), std::optional<std::string>("\\\\.\\DISPLAY1"));
  // Nothing of the emulated PC reaches the server.
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");
}

// The record on the root window, as text: what each line keeps, and lines that are not ours or out
// of X's range skipped, never trusted.
TEST(XRecordText, KeepsEachEntryAndSkipsWhatIsNotOne) {
  detail::XRecord record;
  record.virtual_output = "VIRTUAL 1";
  record.virtual_on = true;
  record.virtual_connected = true;
  record.virtual_size = {2560, 1440, 60, 32};
  record.kept = {{"DP-1", {1920, 1080, 144, 32}, {1280, 720, 60, 32}}};
  record.parked = {{"HDMI-A-0", {3840, 2160, 30, 32}, 1920, 0}};
  record.made = {"larkspool-2560x1440"};
  record.rest = detail::XScreenRest{1920, 1080, 508, 285};
  auto text = detail::x_record_text(record);
  EXPECT_EQ(detail::parse_x_record(text), record);
  EXPECT_EQ(detail::parse_x_record(""), detail::XRecord{});

  struct Bad {
    const char* name;
    std::string text;
  } const bad[] = {
      {"a size past X's coordinates", "kept 99999 1080 60 1280 720 60 DP-1\n"},
      {"a negative place", "parked 1920 1080 60 -5 0 DP-1\n"},
      {"short", "kept 1920 1080 60 DP-1\n"},
      {"not a number", "size 2560 tall 60\n"},
      {"no output", "parked 1920 1080 60 0 0 \n"},
      {"an unknown line", "grab everything\n"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    EXPECT_EQ(detail::parse_x_record(b.text + "virtual DUMMY1\n"), (detail::XRecord{.virtual_output = "DUMMY1"}));
  }
}

}  // namespace
}  // namespace larkspool::platform
