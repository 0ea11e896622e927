// The display calls on a private Xvfb through XRandR: its output as the display, modes from its
// mode lines, a mode change with the screen resized and the kept mode coming back, the virtual
// display as a RandR monitor over a grown screen, and the capture following the displays. What
// the server did is read back with the xrandr tool.
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/capture/capture.h"
#include "platform/display/displays.h"
#include "platform/display/displays_emulated.h"
#include "testkit/desktop/xrandr_desk.h"
#include "testkit/eventually.h"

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
    xvfb_ = std::move(*xvfb);
    ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
    ::unsetenv("LARKSPOOL_DISPLAYS");
    folder_ = fs::path(std::getenv("LOCALAPPDATA")) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(folder_);
    ::setenv("LARKSPOOL_DISPLAYS_STATE", (folder_ / "displays.json").c_str(), 1);
    ::setenv("LARKSPOOL_VDD_ROOT", (folder_ / "vdd").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("LARKSPOOL_DISPLAYS", "emulated", 1);
    ::unsetenv("LARKSPOOL_DISPLAYS_STATE");
    ::unsetenv("LARKSPOOL_VDD_ROOT");
  }
  std::string desk() const {
    auto view = tk::read_randr_desk(*xvfb_);
    return view ? view->summary() : "xrandr failed";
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
  EXPECT_EQ(display_backend_line(choice),
            "pantalla: las pantallas son las salidas de X en " + xvfb_->display() + " por XRandR (" +
                xvfb_->display() + " tiene RandR 1.6)");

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
    modes.push_back(std::to_string(mode->width) + "x" + std::to_string(mode->height) + "@" + std::to_string(mode->refresh));
  EXPECT_EQ(modes, (std::vector<std::string>{"3840x2160@0", "1920x1080@60", "1280x720@60"}));
  EXPECT_EQ(display_config_target_name(1), "screen");

  AdvancedColorInfo colour;
  EXPECT_EQ(display_config_advanced_color(1, colour), 0);
  EXPECT_EQ(colour.value, 0u);
  EXPECT_NE(display_config_set_advanced_color(1, true), 0);

  // The name stays with the output: a state that knows it keeps it, whatever else it holds.
  change_emulated_displays("renamed", [](EmulatedDisplaySystem& system) { system.devices[0].device = "\\\\.\\DISPLAY4"; });
  EXPECT_EQ(enum_display_devices(0)->device_name, "\\\\.\\DISPLAY4");
}

TEST_F(XDisplays, AModeChangeResizesTheScreenAndTheKeptModeComesBack) {
  start({tk::mode_1920x1080, tk::mode_1280x720});
  auto small = size(1280, 720, 60);
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &small, cds_fullscreen), disp_change_successful);
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");
  EXPECT_EQ(enum_display_settings("\\\\.\\DISPLAY1", enum_registry_settings)->width, 1920u);

  // A size the output does not list is refused and the server is left alone.
  auto missing = size(2560, 1600, 60);
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &missing, cds_fullscreen), disp_change_badmode);
  EXPECT_EQ(desk(), "screen=1280x720 output=1280x720 monitors=screen:1280x720+0+0");

  // As after a crash: the kept mode comes back, once.
  EXPECT_EQ(restore_kept_display_modes(), (std::vector<std::string>{"\\\\.\\DISPLAY1 a 1920×1080@60"}));
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");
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

TEST_F(XDisplays, TheVirtualDisplayIsAMonitorOverTheGrownScreenAndNeverTheOnlyOne) {
  start();
  virtual_display_on(1280, 720);
  auto added = enum_display_devices(1);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->device_name, "\\\\.\\DISPLAY2");
  EXPECT_EQ(added->device_string, "Virtual Display Driver");
  EXPECT_EQ(desk(), "screen=3200x1080 output=1920x1080 monitors=LARKSPOOL-VIRTUAL:1280x720+1920+0,screen:1920x1080+0+0");
  AdvancedColorInfo colour;
  EXPECT_EQ(display_config_advanced_color(2, colour), 0);
  EXPECT_EQ(colour.value, 0u);  // X has no HDR for it either

  auto layout = x_display_layout();
  EXPECT_EQ(layout.x_display, xvfb_->display());
  ASSERT_EQ(layout.regions.size(), 2u);
  EXPECT_EQ(layout.regions[0].device, "\\\\.\\DISPLAY1");
  EXPECT_EQ(layout.regions[1].monitor, "LARKSPOOL-VIRTUAL");
  EXPECT_EQ(std::tuple(layout.regions[1].x, layout.regions[1].width, layout.regions[1].height),
            std::tuple(1920, 1280u, 720u));

  // Parking the only output would leave the screen shown on nothing: refused, nothing changes.
  std::vector<DisplayConfigPath> paths(2);
  std::vector<DisplayConfigMode> modes(4);
  ASSERT_EQ(query_display_config(paths, modes), 0);
  for (auto& path : paths)
    if (path.source_id == 1) path.flags = 0;
  EXPECT_NE(set_display_config(paths, sdc_apply | sdc_use_supplied_display_config | sdc_allow_changes), 0);
  EXPECT_EQ(desk(), "screen=3200x1080 output=1920x1080 monitors=LARKSPOOL-VIRTUAL:1280x720+1920+0,screen:1920x1080+0+0");

  // Made primary, it moves to the left edge and the output beside it.
  DevMode at_origin;
  at_origin.fields = dm_position;
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY2", &at_origin, cds_set_primary | cds_noreset), 0);
  DevMode right;
  right.fields = dm_position;
  right.x = 1280;
  EXPECT_EQ(change_display_settings_ex("\\\\.\\DISPLAY1", &right, cds_noreset), 0);
  EXPECT_EQ(change_display_settings_ex(std::nullopt, nullptr, 0), 0);
  EXPECT_EQ(desk(), "screen=3200x1080 output=1920x1080 monitors=*LARKSPOOL-VIRTUAL:1280x720+0+0,screen:1920x1080+1280+0");
  EXPECT_TRUE(enum_display_devices(1)->state_flags & display_device_primary_device);

  // Switched off, the monitor goes and the screen shrinks back to the output.
  change_emulated_displays("driver off", [](EmulatedDisplaySystem& system) { system.virtual_driver.enabled = false; });
  EXPECT_FALSE(enum_display_devices(1));
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=*screen:1920x1080+0+0");
}

TEST_F(XDisplays, TheCaptureFollowsTheDisplaysAndNoticesWhenOneChangesSize) {
  start({tk::mode_1920x1080, tk::mode_1280x720});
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
  EXPECT_EQ(display_backend_line(display_backend()), "pantalla: las pantallas son las del sistema emulado (lo pide LARKSPOOL_DISPLAYS)");
  ::unsetenv("LARKSPOOL_DISPLAYS");
  std::string display = std::getenv("DISPLAY");
  ::unsetenv("DISPLAY");
  EXPECT_EQ(display_backend_line(display_backend()), "pantalla: las pantallas son las del sistema emulado (no hay DISPLAY)");
  EXPECT_FALSE(enum_display_devices(0));
  ::setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(display_backend().backend, DisplayBackend::XRandr);
  // Nothing of the emulated PC leaks onto the server.
  EXPECT_EQ(desk(), "screen=1920x1080 output=1920x1080 monitors=screen:1920x1080+0+0");
}

}  // namespace
}  // namespace larkspool::platform
