// The display calls on a private X server through XRandR: Xvfb's one output as the display, modes
// from its mode lines, a mode change with the screen resized and the kept mode coming back; on Xorg
// with the dummy driver (16 outputs) the virtual display as an output without a monitor switched on
// at its size, layouts of several outputs, and the capture following the displays. What the server
// did is read back with the xrandr and xdpyinfo tools.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/capture/capture.h"
#include "platform/display/display_system.h"
#include "platform/display/displays.h"
#include "platform/display/displays_emulated.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/eventually.h"
#include "testkit/process_options.h"

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;
namespace tk = testkit;

DevMode size(std::uint32_t width, std::uint32_t height, std::uint32_t refresh) {
  DevMode mode;
  mode.fields = dm_pelswidth | dm_pelsheight | dm_displayfrequency;
  mode.width = width;
  mode.height = height;
  mode.refresh = refresh;
  return mode;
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
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("LARKSPOOL_DISPLAYS");
    testkit::adopt_environment();
    folder_ = fs::path(std::getenv("LOCALAPPDATA")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder_);
    ::setenv("LARKSPOOL_DISPLAYS_STATE", (folder_ / "displays.json").c_str(), 1);
    ::setenv("LARKSPOOL_VDD_ROOT", (folder_ / "vdd").c_str(), 1);
    testkit::adopt_environment();
  }
  void TearDown() override {
    ::setenv("LARKSPOOL_DISPLAYS", "emulated", 1);
    ::unsetenv("LARKSPOOL_DISPLAYS_STATE");
    ::unsetenv("LARKSPOOL_VDD_ROOT");
    testkit::adopt_environment();
  }
  std::string desk() const {
    auto view = tk::read_randr_desk(*xvfb_);
    return view ? view->summary() : "xrandr failed";
  }
  std::string outputs() const { return tk::randr_outputs(*xvfb_); }
  std::string everything() const { return tk::randr_everything(*xvfb_); }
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
  // The virtual display driver installed, its settings file listing `width`×`height`, switched on.
  void virtual_display_on(std::uint32_t width, std::uint32_t height) {
    fs::create_directories(folder_ / "vdd");
    std::ofstream(folder_ / "vdd" / "vdd_settings.xml")
        << "<vdd_settings><resolutions><resolution><width>" << width << "</width><height>" << height
        << "</height></resolution></resolutions></vdd_settings>\n";
    change_emulated_displays("driver on", [](EmulatedDisplaySystem& system) {
      add_installed_virtual_driver(system);
      system.virtual_driver.enabled = true;
      system.virtual_driver.change_at_ms = 0;
    });
  }

  std::unique_ptr<tk::PrivateXvfb> xvfb_;
  fs::path folder_;
};

TEST_F(XDisplays, TheOutputIsTheDisplayWithItsModesAndNoHdr) {
  start({tk::mode_1920x1080, tk::mode_1280x720});
  auto choice = display_backend();
  EXPECT_EQ(choice.backend, DisplayBackend::XRandr) << choice.why;
  EXPECT_EQ(choice.x_display, xvfb_->display());
  EXPECT_EQ(display_backend_line(choice), "pantalla: las pantallas son las salidas de X en " + xvfb_->display() +
                                              " por XRandR (" + xvfb_->display() + " tiene RandR 1.6)");

  auto first = enum_display_devices(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->device_name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(first->device_string, "screen");
  EXPECT_EQ(first->state_flags, display_device_attached_to_desktop | display_device_primary_device);
  EXPECT_FALSE(enum_display_devices(1));
  auto current = enum_display_settings("\\\\.\\DISPLAY1", enum_current_settings);
  ASSERT_TRUE(current);
  EXPECT_EQ(std::tuple(current->width, current->height, current->refresh, current->x, current->y),
            std::tuple(1920u, 1080u, 60u, 0, 0));
  // The mode lines: the server's own first mode has no timings, so no refresh.
  std::vector<std::string> modes;
  for (std::uint32_t n = 0; auto mode = enum_display_settings("\\\\.\\DISPLAY1", n); ++n)
    modes.push_back(std::to_string(mode->width) + "x" + std::to_string(mode->height) + "@" +
                    std::to_string(mode->refresh));
  EXPECT_EQ(modes, (std::vector<std::string>{"3840x2160@0", "1920x1080@60", "1280x720@60"}));
  EXPECT_EQ(display_config_target_name(1), "screen");

  AdvancedColorInfo colour;
  EXPECT_EQ(display_config_advanced_color(1, colour), 0);
  EXPECT_EQ(colour.value, 0u);
  EXPECT_NE(display_config_set_advanced_color(1, true), 0);

  // The name stays with the output: a state that knows it keeps it, whatever else it holds.
  change_emulated_displays("renamed",
                           [](EmulatedDisplaySystem& system) { system.devices[0].device = "\\\\.\\DISPLAY4"; });
  EXPECT_EQ(enum_display_devices(0)->device_name, "\\\\.\\DISPLAY4");
}

TEST_F(XDisplays, AModeChangeResizesTheScreenAndTheKeptModeComesBack) {
  start({tk::mode_1920x1080, tk::mode_1280x720});
  auto before = everything();
  auto small = size(1280, 720, 60);
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &small, cds_fullscreen), disp_change_successful);
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");
  // The screen keeps its dots per inch: 487 mm over 1920 pixels at rest.
  EXPECT_NE(tk::screen_dimensions(*xvfb_).find("1280x720 pixels (325x183 millimeters)"), std::string::npos)
      << tk::screen_dimensions(*xvfb_);
  EXPECT_EQ(enum_display_settings("\\\\.\\DISPLAY1", enum_registry_settings)->width, 1920u);

  // A size the output does not list is refused and the server is left alone.
  auto missing = size(2560, 1600, 60);
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &missing, cds_fullscreen), disp_change_badmode);
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");

  // As after a crash: the kept mode comes back, once.
  EXPECT_EQ(restore_kept_display_modes(), (std::vector<std::string>{"\\\\.\\DISPLAY1 a 1920×1080@60"}));
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");
  EXPECT_EQ(everything(), before);  // millimetres included
  EXPECT_TRUE(restore_kept_display_modes().empty());

  // No settings: back to the kept mode, as Windows goes back to the registry's.
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &small, cds_fullscreen), disp_change_successful);
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", nullptr, 0), disp_change_successful);
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");
}

TEST_F(XDisplays, AModeTheUserSetsOutsideIsKeptAndAStateFromEarlierIsNotTrusted) {
  start({tk::mode_1920x1080, tk::mode_1280x720});
  ASSERT_TRUE(enum_display_devices(0));  // the output seen at 1920×1080
  auto set = xvfb_->run({"xrandr", "--output", "screen", "--mode", "1280x720_60", "--fb", "1280x720"});
  ASSERT_TRUE(set && set->exit_code == 0);
  EXPECT_TRUE(restore_kept_display_modes().empty());
  EXPECT_EQ(enum_display_settings("\\\\.\\DISPLAY1", enum_registry_settings)->width, 1280u);
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");
}

// Xvfb offers one output and one CRTC: no place for a virtual display. The driver's monitor does
// not show, nothing is added to the server, and the reason is there to tell.
TEST_F(XDisplays, XvfbHasNoPlaceForAVirtualDisplayAndGetsNoMonitor) {
  start();
  EXPECT_EQ(virtual_display_unavailable(), std::string(no_x_output_for_virtual_display));
  auto before = everything();
  virtual_display_on(1280, 720);
  EXPECT_FALSE(enum_display_devices(1));
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");
  EXPECT_EQ(everything(), before);
  EXPECT_EQ(x_display_layout().regions.size(), 1u);
}

// A virtual display left by an earlier version, a RandR monitor over a region nothing scans, goes
// with its monitor at the next pass.
TEST_F(XDisplays, AnOldVirtualMonitorOverAnUnscannedRegionIsTakenAway) {
  start();
  ASSERT_TRUE(enum_display_devices(0));
  auto grown = xvfb_->run({"xrandr", "--fb", "3200x1080"});
  auto monitor = xvfb_->run({"xrandr", "--setmonitor", "LARKSPOOL-VIRTUAL", "1280/339x720/191+1920+0", "none"});
  ASSERT_TRUE(grown && grown->exit_code == 0 && monitor && monitor->exit_code == 0);
  change_emulated_displays("as an earlier version left it", [](EmulatedDisplaySystem& system) {
    add_installed_virtual_driver(system);
    system.virtual_driver.enabled = system.virtual_driver.shown = true;
    EmulatedDevice old;
    old.device = "\\\\.\\DISPLAY2";
    old.device_string = "Virtual Display Driver";
    old.from_virtual_driver = old.attached = true;
    old.x = 1920;
    old.current = old.registry = {1280, 720, 60, 32};
    old.modes = {old.current};
    system.devices.push_back(old);
    system.paths.push_back({old.device, 9, true, true});
  });
  EXPECT_FALSE(enum_display_devices(1));
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");
}

// On Xorg's dummy driver the virtual display is the first output without a monitor, switched on
// beside the PC's display at a size no output lists (the mode made for it), scanned by a CRTC:
// the pointer reaches it. Switched off, the output goes dark, the made mode goes, and the server
// shows what it showed before, millimetres included.
TEST_F(XDisplays, TheVirtualDisplayIsAFreeOutputSwitchedOnAtItsSizeAndOffAgain) {
  start_dummy();
  EXPECT_FALSE(virtual_display_unavailable());
  auto before = everything();
  auto dimensions = tk::screen_dimensions(*xvfb_);
  ASSERT_NE(dimensions.find("1920x1080 pixels (508x285 millimeters)"), std::string::npos) << dimensions;
  virtual_display_on(2560, 1440);
  auto added = enum_display_devices(1);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->device_name, "\\\\.\\DISPLAY2");
  EXPECT_EQ(added->device_string, "Virtual Display Driver");
  EXPECT_EQ(outputs(), "screen=4480x1440 DUMMY0=1920x1080+0+0* DUMMY1=2560x1440+1920+0 monitors=DUMMY0,DUMMY1");
  EXPECT_EQ(mode_names(), "larkspool-2560x1440 ");
  // The same dots per inch over the grown screen.
  EXPECT_NE(tk::screen_dimensions(*xvfb_).find("4480x1440 pixels (1185x380 millimeters)"), std::string::npos)
      << tk::screen_dimensions(*xvfb_);
  EXPECT_EQ(pointer_after_move(3000, 1200), "3000,1200");
  auto current = enum_display_settings("\\\\.\\DISPLAY2", enum_current_settings);
  ASSERT_TRUE(current);
  EXPECT_EQ(std::tuple(current->width, current->height, current->refresh, current->x),
            std::tuple(2560u, 1440u, 60u, 1920));
  auto layout = x_display_layout();
  ASSERT_EQ(layout.regions.size(), 2u);
  EXPECT_EQ(layout.regions[1].monitor, "DUMMY1");
  EXPECT_EQ(read_emulated_displays().virtual_driver.x_output, "DUMMY1");

  // Another size of its list: the new mode is made, the old one goes.
  std::ofstream(folder_ / "vdd" / "vdd_settings.xml")
      << "<vdd_settings><resolutions><resolution><width>2560</width><height>1440</height></resolution>"
         "<resolution><width>1000</width><height>700</height></resolution></resolutions></vdd_settings>\n";
  change_emulated_displays("driver reloaded", [](EmulatedDisplaySystem& system) {
    for (auto& device : system.devices)
      if (device.from_virtual_driver) device.modes.push_back({1000, 700, 60, 32});
  });
  auto other = size(1000, 700, 60);
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY2", &other, cds_fullscreen), disp_change_successful);
  EXPECT_EQ(outputs(), "screen=2920x1080 DUMMY0=1920x1080+0+0* DUMMY1=1000x700+1920+0 monitors=DUMMY0,DUMMY1");
  EXPECT_EQ(mode_names(), "larkspool-1000x700 ");

  change_emulated_displays("driver off", [](EmulatedDisplaySystem& system) { system.virtual_driver.enabled = false; });
  EXPECT_FALSE(enum_display_devices(1));
  EXPECT_EQ(everything(), before);
  // Kept for the roads back, which must know what to switch off.
  EXPECT_EQ(read_emulated_displays().virtual_driver.x_output, "DUMMY1");
}

// A process killed with the output lit leaves the state saying so; a state that lost it (a new
// data folder) still never takes the kept output for a PC display, and switches it off.
TEST_F(XDisplays, AVirtualOutputLeftLitIsSwitchedOffAndItsModeRemoved) {
  start_dummy();
  auto before = everything();
  virtual_display_on(1000, 700);
  ASSERT_TRUE(enum_display_devices(1));
  ASSERT_EQ(outputs(), "screen=2920x1080 DUMMY0=1920x1080+0+0* DUMMY1=1000x700+1920+0 monitors=DUMMY0,DUMMY1");
  // What the state file keeps of the server, without the virtual display itself.
  change_emulated_displays("lost", [](EmulatedDisplaySystem& system) {
    std::erase_if(system.devices, [](const EmulatedDevice& d) { return d.from_virtual_driver; });
    system.virtual_driver.enabled = system.virtual_driver.shown = false;
  });
  EXPECT_FALSE(enum_display_devices(1));
  EXPECT_EQ(everything(), before);
}

// Two outputs of the PC: a mode change on one leaves the other where it is, and the primary moved
// to the second and back leaves the server as it was.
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
  EXPECT_EQ(enum_display_devices(1)->device_string, "DUMMY1");

  auto small = size(1280, 720, 60);
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &small, cds_fullscreen), disp_change_successful);
  EXPECT_EQ(outputs(), "screen=3200x720 DUMMY0=1280x720+0+0* DUMMY1=1280x720+1920+0 monitors=DUMMY0,DUMMY1");
  EXPECT_EQ(restore_kept_display_modes(), (std::vector<std::string>{"\\\\.\\DISPLAY1 a 1920×1080@60"}));
  EXPECT_EQ(everything(), before);

  DevMode origin;
  origin.fields = dm_position;
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY2", &origin, cds_set_primary | cds_updateregistry | cds_noreset),
            0);
  DevMode right;
  right.fields = dm_position;
  right.x = 1280;
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &right, cds_updateregistry | cds_noreset), 0);
  EXPECT_EQ(change_display_settings_ex(std::nullopt, nullptr, 0), 0);
  EXPECT_EQ(outputs(), "screen=3200x1080 DUMMY0=1920x1080+1280+0 DUMMY1=1280x720+0+0* monitors=DUMMY1,DUMMY0");
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &origin, cds_set_primary | cds_updateregistry | cds_noreset),
            0);
  right.x = 1920;
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY2", &right, cds_updateregistry | cds_noreset), 0);
  EXPECT_EQ(change_display_settings_ex(std::nullopt, nullptr, 0), 0);
  EXPECT_EQ(everything(), before);
}

TEST_F(XDisplays, TheCaptureFollowsTheDisplaysAndNoticesWhenOneChangesSize) {
  start_dummy();
  virtual_display_on(1280, 720);
  auto system = open_capture_system();
  ASSERT_EQ(system->adapter_count(), 1u);
  ASSERT_EQ(system->output_count(0), 2u);
  auto output = system->output_desc(0, 0), virtual_output = system->output_desc(0, 1);
  ASSERT_TRUE(output && virtual_output);
  EXPECT_EQ(output->device_name, "\\\\.\\DISPLAY1");
  EXPECT_EQ(output->rect, (DesktopRect{0, 0, 1920, 1080}));
  EXPECT_EQ(virtual_output->device_name, "\\\\.\\DISPLAY2");
  EXPECT_EQ(virtual_output->rect, (DesktopRect{1920, 0, 3200, 720}));

  auto duplication = system->duplicate_output(0, 1);
  ASSERT_TRUE(duplication) << (*duplication ? 0 : duplication.error());
  EXPECT_EQ((*duplication)->desc().width, 1280u);
  EXPECT_EQ((*duplication)->desc().height, 720u);
  std::vector<std::byte> pixels(1280 * 720 * 4);
  EXPECT_TRUE(testkit::eventually([&] { return (*duplication)->acquire_next_frame().has_value(); }));
  EXPECT_TRUE((*duplication)->copy_frame(pixels, 1280 * 4));

  // The output changes size: the open capture of it says so, and a new one has the new size.
  auto whole = system->duplicate_output(0, 0);
  ASSERT_TRUE(whole);
  auto small = size(1280, 720, 60);
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &small, cds_fullscreen), disp_change_successful);
  std::vector<std::byte> frame(1920 * 1080 * 4);
  auto copied = (*whole)->copy_frame(frame, 1920 * 4);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), capture_status::access_lost);
  auto again = system->duplicate_output(0, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->desc().width, 1280u);
  // The virtual display moves up to the smaller output: its open capture notices that too.
  DevMode beside;
  beside.fields = dm_position;
  beside.x = 1280;
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY2", &beside, 0), disp_change_successful);
  EXPECT_EQ(system->output_desc(0, 1)->rect, (DesktopRect{1280, 0, 2560, 720}));
  auto moved = (*duplication)->copy_frame(pixels, 1280 * 4);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), capture_status::access_lost);
}

// A mode X keeps after this process dies has a guardian watching before it is set; the emulated
// system's temporary modes go with the logon, so it starts none.
TEST_F(XDisplays, TheGuardianStartsBeforeAModeOnXAndNeverOnTheEmulatedSystem) {
  start({tk::mode_1920x1080, tk::mode_1280x720});
  int guardians = 0;
  auto displays = open_display_system({.guardian = [&] { ++guardians; }});
  EXPECT_EQ(displays->first_captured_display().value_or(std::nullopt), std::optional<std::string>("\\\\.\\DISPLAY1"));
  EXPECT_FALSE(displays->hdr_switching());
  // Already there, or not listed: nothing changes, nothing to watch.
  auto same = displays->set_mode("\\\\.\\DISPLAY1", 1920, 1080, 60);
  ASSERT_TRUE(same);
  EXPECT_TRUE(std::holds_alternative<ModeSet::AlreadyThere>(same->value));
  auto missing = displays->set_mode("\\\\.\\DISPLAY1", 2560, 1600, 60);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(std::holds_alternative<ModeSet::NoSuchMode>(missing->value));
  EXPECT_EQ(guardians, 0);

  auto small = displays->set_mode("\\\\.\\DISPLAY1", 1280, 720, 0);
  ASSERT_TRUE(small);
  auto* changed = std::get_if<ModeSet::Changed>(&small->value);
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->mode, (DisplayMode{1280, 720, 60, 32}));
  EXPECT_EQ(changed->previous, (DisplayMode{1920, 1080, 60, 32}));
  EXPECT_EQ(guardians, 1);
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");
  EXPECT_TRUE(displays->put_mode_back("\\\\.\\DISPLAY1", std::nullopt));
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");

  EmulatedDisplaySystem seeded;
  add_emulated_monitor(seeded, "Adaptador", "DELL", {{2560, 1440, 60}, {1920, 1080, 60}}, {2560, 1440, 60});
  seed_emulated_displays(seeded);
  auto emulated = open_display_system({.guardian = [&] { ++guardians; }});
  auto taken = emulated->set_mode("\\\\.\\DISPLAY1", 1920, 1080, 60);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::holds_alternative<ModeSet::Changed>(taken->value));
  EXPECT_EQ(guardians, 1);
  EXPECT_TRUE(emulated->hdr_switching());
  EXPECT_EQ(emulated->first_captured_display().value_or(std::nullopt), std::optional<std::string>("\\\\.\\DISPLAY1"));
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");
}

TEST_F(XDisplays, TheEmulatedSystemServesWithoutDisplayOrWhenItsStateDescribesMonitors) {
  start();
  EmulatedDisplaySystem seeded;
  add_emulated_monitor(seeded, "Adaptador", "DELL", {{2560, 1440, 60}}, {2560, 1440, 60});
  seed_emulated_displays(seeded);
  auto choice = display_backend();
  EXPECT_EQ(choice.backend, DisplayBackend::Emulated);
  EXPECT_NE(choice.why.find("describe pantallas emuladas"), std::string::npos) << choice.why;
  EXPECT_EQ(enum_display_devices(0)->device_string, "Adaptador");
  EXPECT_TRUE(x_display_layout().regions.empty());

  seed_emulated_displays({});
  ::setenv("LARKSPOOL_DISPLAYS", "emulated", 1);
  testkit::adopt_environment();
  EXPECT_EQ(display_backend_line(display_backend()),
            "pantalla: las pantallas son las del sistema emulado (lo pide LARKSPOOL_DISPLAYS)");
  ::unsetenv("LARKSPOOL_DISPLAYS");
  testkit::adopt_environment();
  std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  testkit::adopt_environment();
  EXPECT_EQ(display_backend_line(display_backend()),
            "pantalla: las pantallas son las del sistema emulado (no hay DISPLAY)");
  EXPECT_FALSE(enum_display_devices(0));
  ::setenv("DISPLAY", display.c_str(), 1);
  testkit::adopt_environment();
  EXPECT_EQ(display_backend().backend, DisplayBackend::XRandr);
  // Nothing of the emulated PC leaks onto the server.
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");
}

}  // namespace
}  // namespace larkspool::platform
