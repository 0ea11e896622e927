// The emulated display system: the GDI calls' semantics, the configuration view, the virtual
// display driver, the stand-in tools and the journal.
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "core/files/paths.h"
#include "core/tests/temp_data_env.h"
#include "platform/desktop/autostart.h"
#include "testkit/displays/display_calls.h"
#include "testkit/displays/display_logon.h"
#include "testkit/displays/emulated_displays.h"
#include "testkit/process_options.h"

namespace larkspool::testkit {
namespace {

namespace fs = std::filesystem;

// The emulated PC every case is handed, in the folders the test program's start made its own: its
// state file and driver folder where nothing finds them unless handed these options.
PlatformOptions pc() {
  // Each call builds equal options from the environment. The emulated system lives in the state
  // file they name, so a case can call pc() afresh at each step and still act on the same PC. The
  // file is shared by the cases, which is why they seed it first. start.data must be set, as it is
  // dereferenced here.
  const auto start = testkit::environment_platform_options();
  auto folder = core::data_folder_or_place(*start.data) / "pc";
  return emulated_pc({.config_home = start.config_home,
                      .home = start.home,
                      .vdd_root = (folder / "VirtualDisplayDriver").string(),
                      .data = start.data},
                     folder / "emulated-displays.json");
}

// The first monitor added is DISPLAY1, the primary at the origin; the second is DISPLAY2, to its
// right at x = 1920. DISPLAY1 alone gets HDR, and it offers 144 Hz and 2560x1440 beside its
// current 1920x1080 at 60, which leaves the cases something to switch to.
EmulatedDisplaySystem two_monitors() {
  EmulatedDisplaySystem system;
  add_emulated_monitor(system, "Adaptador A", "DELL U2720Q", {{1920, 1080, 60}, {1920, 1080, 144}, {2560, 1440, 60}},
                       {1920, 1080, 60}, EmulatedHdr{true});
  add_emulated_monitor(system, "Adaptador B", "LG 27GL850", {{2560, 1440, 60}, {1920, 1080, 60}}, {2560, 1440, 60});
  return system;
}

// The reference points into the system passed in, so callers keep that system in a local rather
// than pass a fresh read. An unknown name throws, which fails the case instead of handing back
// something to dereference.
const EmulatedDevice& device(const EmulatedDisplaySystem& system, std::string_view name) {
  for (const auto& d : system.devices)
    if (d.device == name) return d;
  throw std::runtime_error("no device");
}

// A DevMode counts by its flagged fields. With refresh 0 the frequency flag stays off, so the
// request is for a size at whatever rate, not for a rate of zero.
DevMode size(std::uint32_t width, std::uint32_t height, std::uint32_t refresh = 0) {
  DevMode mode;
  mode.fields = dm_pelswidth | dm_pelsheight | (refresh ? dm_displayfrequency : 0);
  mode.width = width;
  mode.height = height;
  mode.refresh = refresh;
  return mode;
}

TEST(EmulatedDisplays, ModeChangesKeepTemporaryAndRegistryApart) {
  seed_emulated_displays(pc(), two_monitors());
  auto mode = size(1920, 1080, 144);
  // A change with cds_fullscreen is temporary: the current mode goes to 144 Hz while the registry
  // keeps 60. The checks below read both, from the state and through the GDI call.
  EXPECT_EQ(change_display_settings_ex(pc(), "\\\\.\\DISPLAY1", &mode, cds_fullscreen), disp_change_successful);
  auto now = read_emulated_displays(pc());
  EXPECT_EQ(device(now, "\\\\.\\DISPLAY1").current, (EmulatedMode{1920, 1080, 144}));
  EXPECT_EQ(device(now, "\\\\.\\DISPLAY1").registry, (EmulatedMode{1920, 1080, 60}));
  EXPECT_EQ(enum_display_settings(pc(), "\\\\.\\DISPLAY1", enum_registry_settings)->refresh, 60u);

  // No settings: back to the registry's mode.
  EXPECT_EQ(change_display_settings_ex(pc(), "\\\\.\\DISPLAY1", nullptr, 0), disp_change_successful);
  EXPECT_EQ(enum_display_settings(pc(), "\\\\.\\DISPLAY1", enum_current_settings)->refresh, 60u);

  // The monitor lists no 800x600, so the mode is what gets refused. In the call after it the mode
  // is one DISPLAY1 accepts, which leaves the unknown device name as the reason for the other
  // code.
  auto missing = size(800, 600);
  EXPECT_EQ(change_display_settings_ex(pc(), "\\\\.\\DISPLAY1", &missing, cds_fullscreen), disp_change_badmode);
  EXPECT_EQ(change_display_settings_ex(pc(), "\\\\.\\DISPLAY9", &mode, cds_fullscreen), disp_change_badparam);
}

TEST(EmulatedDisplays, StagedChangesWaitForTheApplyAndALeavingPrimaryPassesOn) {
  seed_emulated_displays(pc(), two_monitors());
  // Position, width and height are flagged but left at their defaults. In GDI a flagged size of
  // zero by zero asks for the display to be detached from the desktop.
  DevMode detach;
  detach.fields = dm_position | dm_pelswidth | dm_pelsheight;
  // cds_noreset together with cds_updateregistry only stages the change, so DISPLAY1 still counts
  // as attached on the next line. The call with neither device nor settings then applies what was
  // staged.
  EXPECT_EQ(change_display_settings_ex(pc(), "\\\\.\\DISPLAY1", &detach, cds_updateregistry | cds_noreset), 0);
  EXPECT_TRUE(enum_display_devices(pc(), 0)->state_flags & display_device_attached_to_desktop);
  EXPECT_EQ(change_display_settings_ex(pc(), std::nullopt, nullptr, 0), 0);

  // Device indexes do not move when a display is detached: index 0 is still DISPLAY1, now with no
  // flags, and index 1 is DISPLAY2, which has taken over as primary.
  auto first = enum_display_devices(pc(), 0), second = enum_display_devices(pc(), 1);
  EXPECT_EQ(first->state_flags, 0u);
  EXPECT_EQ(second->state_flags, display_device_attached_to_desktop | display_device_primary_device);
  EXPECT_FALSE(enum_display_settings(pc(), "\\\\.\\DISPLAY1", enum_current_settings));
  // The new primary sits at (0, 0); the detached display's paths went with it.
  EXPECT_EQ(enum_display_settings(pc(), "\\\\.\\DISPLAY2", enum_current_settings)->x, 0);
  auto state = read_emulated_displays(pc());
  EXPECT_FALSE(state.paths[0].active);
}

TEST(EmulatedDisplays, AReattachedPathGetsItsPlaceAndRegistryModeBack) {
  seed_emulated_displays(pc(), two_monitors());
  // Room for both monitors: one path each, and a source and a target mode for each path, which
  // makes four modes.
  std::vector<DisplayConfigPath> paths(2);
  std::vector<DisplayConfigMode> modes(4);
  ASSERT_EQ(query_display_config(pc(), paths, modes), 0);
  ASSERT_EQ(paths.size(), 2u);
  // Clearing the active flag takes DISPLAY2 off the desktop while its path stays in the array, so
  // the same entry can switch it on again below.
  paths[1].flags = 0;
  auto flags = sdc_use_supplied_display_config | sdc_apply | sdc_allow_changes;
  EXPECT_EQ(set_display_config(pc(), paths, flags | sdc_save_to_database), 0);
  EXPECT_EQ(enum_display_devices(pc(), 1)->state_flags, 0u);
  paths[1].flags = displayconfig_path_active;
  EXPECT_EQ(set_display_config(pc(), paths, flags), 0);
  auto back = enum_display_settings(pc(), "\\\\.\\DISPLAY2", enum_current_settings);
  // The paths were passed without modes, so the place and size come from what the system kept: x =
  // 1920, the right edge of DISPLAY1, and the registry's width of 2560.
  EXPECT_EQ(back->x, 1920);
  EXPECT_EQ(back->width, 2560u);
  // Nothing active is no configuration.
  paths[0].flags = paths[1].flags = 0;
  // With both paths inactive the call is refused with 87 instead of leaving the PC without a
  // screen.
  EXPECT_EQ(set_display_config(pc(), paths, flags), 87);
}

TEST(EmulatedDisplays, RefusalsComeOneCallEachInTurn) {
  auto system = two_monitors();
  // The codes form a queue under the call's name, and each call takes one from the front: 31, then
  // 5, then the queue is empty and the call succeeds. The query below does not use one up, since
  // it goes by another name. Faults are part of the system, so they must be set before it is
  // seeded.
  system.faults.refuse["set_display_config"] = {31, 5};
  seed_emulated_displays(pc(), system);
  std::vector<DisplayConfigPath> paths(2);
  std::vector<DisplayConfigMode> modes(4);
  ASSERT_EQ(query_display_config(pc(), paths, modes), 0);
  auto flags = sdc_use_supplied_display_config | sdc_apply;
  EXPECT_EQ(set_display_config(pc(), paths, flags), 31);
  EXPECT_EQ(set_display_config(pc(), paths, flags), 5);
  EXPECT_EQ(set_display_config(pc(), paths, flags), 0);
}

TEST(EmulatedDisplays, HdrPerTargetAndTheModeResetKnob) {
  auto system = two_monitors();
  // With this fault a switch of HDR also throws the display back from its temporary mode.
  system.faults.hdr_resets_mode = true;
  seed_emulated_displays(pc(), system);
  auto mode = size(2560, 1440, 60);
  // The change is temporary, so the registry still says 1920x1080. That difference makes the reset
  // visible further down: the width reads 1920 after the HDR switch, not 2560.
  ASSERT_EQ(change_display_settings_ex(pc(), "\\\\.\\DISPLAY1", &mode, cds_fullscreen), 0);
  EXPECT_EQ(display_config_set_advanced_color(pc(), 1, true), 0);
  AdvancedColorInfo info;
  ASSERT_EQ(display_config_advanced_color(pc(), 1, info), 0);
  // Bit 0 says that the target supports advanced colour and bit 1 that it is on, so 3 is both.
  // Targets count from 1 in the order the monitors were added.
  EXPECT_EQ(info.value, 3u);
  EXPECT_EQ(info.bits_per_color_channel, 10u);
  EXPECT_EQ(enum_display_settings(pc(), "\\\\.\\DISPLAY1", enum_current_settings)->width, 1920u);
  // The second monitor has no HDR to switch.
  EXPECT_NE(display_config_set_advanced_color(pc(), 2, true), 0);
}

TEST(EmulatedDisplays, FlappingRefreshChangesOnEveryRead) {
  auto system = two_monitors();
  // Reads of the current mode alternate between these rates. The case checks that two reads in a
  // row differ, not which rate comes first.
  system.devices[0].flap_refresh = {60, 144};
  seed_emulated_displays(pc(), system);
  auto a = enum_display_settings(pc(), "\\\\.\\DISPLAY1", enum_current_settings)->refresh;
  auto b = enum_display_settings(pc(), "\\\\.\\DISPLAY1", enum_current_settings)->refresh;
  EXPECT_NE(a, b);
}

struct ToolCase {
  const char* what;
  std::vector<std::string> args;
  int code;
};

TEST(EmulatedDisplays, SchtasksTableAndExitCodes) {
  auto system = two_monitors();
  add_installed_virtual_driver(system);
  seed_emulated_displays(pc(), system);
  // The rows run in order on one system and build on each other. The first create adds T, so the
  // second, without /f, is refused; T can then be run and deleted, and deleting it again finds
  // nothing. Moving a row changes what the later ones should return.
  const ToolCase cases[] = {
      {"missing task", {"/run", "/tn", "Larkspool\\NoExiste"}, 1},
      {"create",
       {"/create", "/tn", "T", "/tr", "pnputil.exe /enable-device /deviceid Root\\MttVDD", "/sc", "once", "/rl",
        "highest", "/f"},
       0},
      {"create without /f over an existing task", {"/create", "/tn", "T", "/tr", "x"}, 1},
      {"run", {"/run", "/tn", "T"}, 0},
      {"delete", {"/delete", "/tn", "T", "/f"}, 0},
      {"delete again", {"/delete", "/tn", "T", "/f"}, 1},
      {"unknown verb", {"/query"}, 1},
  };
  for (const auto& c : cases) {
    std::string out, err;
    EXPECT_EQ(schtasks_standin(pc(), c.args, out, err), c.code) << c.what;
  }
  // The right is taken away on the system already seeded. The task below has the new name U, so
  // its exit code 1 can't come from a task that exists already; asking for the highest run level
  // is what gets it denied.
  change_emulated_displays(pc(), "sin derechos", [](EmulatedDisplaySystem& s) { s.faults.no_admin_rights = true; });
  std::string out, err;
  EXPECT_EQ(schtasks_standin(pc(), {"/create", "/tn", "U", "/tr", "x", "/rl", "highest"}, out, err), 1);
  EXPECT_EQ(err, "ERROR: Acceso denegado.\n");
}

TEST(EmulatedDisplays, TheVirtualMonitorShowsAfterItsDelayWithTheSettingsFileSizes) {
  // The emulated clock is set by hand, so the monitor's delay passes when the case moves the time
  // and nothing really waits.
  std::int64_t now = 1000;
  set_emulated_display_clock_ms(pc(), now);
  auto root = virtual_display_root(pc());
  fs::create_directories(root);
  // Written before the driver is switched on, because the sizes are read when it starts. The
  // unnamed stream closes at the end of the statement, so the file is complete by then.
  std::ofstream(root / "vdd_settings.xml") << "<resolutions><resolution><width>2560</width><height>1600</height>"
                                              "</resolution></resolutions>";
  auto system = two_monitors();
  // Installing the driver also brings its scheduled tasks, which is why the case can run them
  // without creating them.
  add_installed_virtual_driver(system);
  seed_emulated_displays(pc(), system);
  std::string out, err;
  ASSERT_EQ(schtasks_standin(pc(), {"/run", "/tn", "Larkspool\\EncenderPantallaVirtual"}, out, err), 0);
  // The clock still stands at 1000, so the task has run but the monitor is not there yet. At 1200
  // it is, attached beside the two others and not primary.
  EXPECT_FALSE(enum_display_devices(pc(), 2));
  set_emulated_display_clock_ms(pc(), now += 200);
  auto shown = enum_display_devices(pc(), 2);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->device_name, "\\\\.\\DISPLAY3");
  EXPECT_EQ(shown->state_flags, display_device_attached_to_desktop);
  auto mode = enum_display_settings(pc(), "\\\\.\\DISPLAY3", 0);
  EXPECT_EQ(mode->width, 2560u);
  // The settings file names no rate for this size; the driver shows it at 60 Hz.
  EXPECT_EQ(mode->refresh, 60u);
  EXPECT_EQ(display_config_target_name(pc(), 3), "VDD by MTT");
  AdvancedColorInfo info;
  ASSERT_EQ(display_config_advanced_color(pc(), 3, info), 0);
  // Only bit 0 is looked at: the virtual monitor supports HDR, whether or not it is on.
  EXPECT_EQ(info.value & 1u, 1u);

  // A restart reads the settings file again.
  std::ofstream(root / "vdd_settings.xml", std::ios::trunc)
      << "<resolutions><resolution><width>2560</width><height>1600</height></resolution>"
         "<resolution><width>3000</width><height>2000</height></resolution></resolutions>";
  // A restart takes the monitor away and the delay runs again, so it is absent at 1200 and back at
  // 1400. Mode 1 exists only in the new file, so its width of 3000 proves the file was read anew.
  ASSERT_EQ(pnputil_standin(pc(), {"/restart-device", "/deviceid", "Root\\MttVDD"}, out, err), 0);
  EXPECT_FALSE(enum_display_devices(pc(), 2));
  set_emulated_display_clock_ms(pc(), now += 200);
  EXPECT_EQ(enum_display_settings(pc(), "\\\\.\\DISPLAY3", 1)->width, 3000u);

  ASSERT_EQ(schtasks_standin(pc(), {"/run", "/tn", "Larkspool\\ApagarPantallaVirtual"}, out, err), 0);
  set_emulated_display_clock_ms(pc(), now += 200);
  EXPECT_FALSE(enum_display_devices(pc(), 2));
  // Takes the set time back, since later cases use the same PC and must not inherit a clock that
  // stands still.
  set_emulated_display_clock_ms(pc(), std::nullopt);
}

// The witness files and entries of the folders the system was handed, not of the program's.
TEST(EmulatedDisplays, TheJournalNamesWitnessFilesAndRunOnceEntriesPresent) {
  // Data folder and configuration home move to a temporary place while the state file stays that
  // of pc(). A witness file or entry found in the program's own folders would therefore show up as
  // a wrong name below.
  core::test_support::TempPlaces temp("larkspool-journal");
  auto places = pc();
  places.data = temp.places();
  places.config_home = (temp.root() / "config").string();
  seed_emulated_displays(places, two_monitors());
  auto host = core::data_folder_or_place(temp.places()) / "host";
  fs::create_directories(host);
  // The witness file and the run-once entry are both in place before HDR is switched, so the
  // journal has them to name for that change.
  std::ofstream(host / "hdr-switched.txt") << "hdr=\\\\.\\DISPLAY1\n";
  ASSERT_TRUE(set_run_once(places, "LarkspoolDevolverPantallas", {"/bin/true", "--restaurar-pantallas"}));
  ASSERT_EQ(display_config_set_advanced_color(places, 1, true), 0);
  auto journal = read_display_journal(places);
  // One entry, for the HDR switch: neither seeding the system nor setting the run-once entry
  // counts as a display change.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].change, "HDR encendido en «DELL U2720Q» (\\\\.\\DISPLAY1)");
  EXPECT_EQ(journal[0].witness, std::vector<std::string>{"hdr-switched.txt"});
  EXPECT_EQ(journal[0].run_once, std::vector<std::string>{"LarkspoolDevolverPantallas"});
  auto entries = run_once_entries(places);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].argv, (std::vector<std::string>{"/bin/true", "--restaurar-pantallas"}));
}

// The tool acts on the system whose places it was handed, wherever the caller's data folder is: a
// state file elsewhere loses its task, the data folder's keeps it.
TEST(EmulatedDisplays, SystemToolsRunBesideTheProgramOnTheHandedSystemOrNotAtAll) {
  auto system = two_monitors();
  add_installed_virtual_driver(system);
  seed_emulated_displays(pc(), system);
  // The process id keeps test programs that run at the same time out of each other's folder.
  auto folder = fs::temp_directory_path() / fs::path(std::to_string(::getpid()) + "-tools");
  fs::create_directories(folder / "no-tools");
  // A second PC with its own state file, seeded with the same three tasks. After the delete it has
  // two while pc() still has three, which shows which system the tool acted on.
  const PlatformOptions elsewhere = emulated_pc({}, folder / "otro-pc.json");
  seed_emulated_displays(elsewhere, system);
  // Exit code 1 is the tool's own answer about a missing task, so the tool did run. The last call,
  // with a folder that holds no tools, gives no exit code at all.
  EXPECT_EQ(run_system_tool(elsewhere, "schtasks", {"/run", "/tn", "Larkspool\\NoExiste"}), 1);
  EXPECT_EQ(run_system_tool(elsewhere, "schtasks", {"/delete", "/tn", "Larkspool\\ApagarPantallaVirtual", "/f"}), 0);
  EXPECT_EQ(read_emulated_displays(elsewhere).tasks.size(), 2u);
  EXPECT_EQ(read_emulated_displays(pc()).tasks.size(), 3u);
  EXPECT_FALSE(run_system_tool(emulated_pc({}, {}, folder / "no-tools"), "schtasks", {"/run", "/tn", "x"}));
  fs::remove_all(folder);
}

TEST(EmulatedDisplays, AStateWithAFractionReadsAsAPcWithoutDisplays) {
  // This case writes the state file directly and never seeds, so when it runs alone nothing has
  // made the folder yet.
  fs::create_directories(emulated_display_state_path(pc()).parent_path());
  // Numbers the program never writes: converting 1e30 to a width was undefined.
  for (const char* number : {"1e30", "60.0", "-1.5"}) {
    std::ofstream(emulated_display_state_path(pc()), std::ios::trunc)
        << R"({"devices":[{"device":"DISPLAY1","attached":true,"current":[1920,1080,)" << number
        << R"(],"registry":[1920,1080,60]}]})";
    // Even 60.0 is refused, though it equals a whole number. A state that can't be read gives an
    // empty system, not an error.
    EXPECT_TRUE(read_emulated_displays(pc()).devices.empty()) << number;
  }
  // The same text with a plain 60 gives one device, so it was the number that emptied the state
  // above and not the rest of the document.
  std::ofstream(emulated_display_state_path(pc()), std::ios::trunc)
      << R"({"devices":[{"device":"DISPLAY1","attached":true,"current":[1920,1080,60],"registry":[1920,1080,60]}]})";
  EXPECT_EQ(read_emulated_displays(pc()).devices.size(), 1u);
}

TEST(EmulatedDisplays, PositionsAtTheEndsOfTheRangeStayThere) {
  constexpr auto most = std::numeric_limits<std::int32_t>::max(), least = std::numeric_limits<std::int32_t>::min();
  set_emulated_display_clock_ms(pc(), 1000);
  auto system = two_monitors();
  system.devices[0].x = most - 100;  // the primary, at the far right
  // Moving the primary from most - 100 to 0 shifts the others left by as much. For this monitor
  // that falls far below the smallest value, so it stops at least.
  system.devices[1].x = least + 5;
  add_installed_virtual_driver(system);
  system.virtual_driver.enabled = true;  // shows at the next read
  seed_emulated_displays(pc(), system);
  // The virtual monitor goes right of the primary's right edge, past the range's end; the primary
  // then moves to the origin and takes the others with it.
  auto now = read_emulated_displays(pc());
  ASSERT_EQ(now.devices.size(), 3u);
  EXPECT_EQ(device(now, "\\\\.\\DISPLAY1").x, 0);
  EXPECT_EQ(device(now, "\\\\.\\DISPLAY2").x, least);
  // The primary's right edge would be most - 100 + 1920, past the end, so the virtual monitor is
  // held at most. The shift by most - 100 then leaves it at 100.
  EXPECT_EQ(device(now, "\\\\.\\DISPLAY3").x, 100);
  set_emulated_display_clock_ms(pc(), std::nullopt);
}

}  // namespace
}  // namespace larkspool::testkit
