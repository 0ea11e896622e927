// Display queries, switching primitives and witness files on the emulated PC.
#include <algorithm>
#include <fstream>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/tests/temp_data_env.h"
#include "stream-contract/display_enumeration.h"
#include "stream-host/display/display_switching.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/display/session_jobs.h"
#include "stream-host/display/witness_files.h"
#include "stream-host/state/host_config.h"
#include "stream-host/tests/display/display_desk.h"
#include "testkit/displays/display_calls.h"
#include "testkit/displays/display_logon.h"
#include "testkit/log/captured_log.h"

namespace larkspool::stream_host {
namespace {

namespace fs = std::filesystem;
using testing::one_monitor;
using testing::pc;
using testing::pc_parts;
using testkit::EmulatedDisplaySystem;

// Whether a display is virtual is its device's kind: a monitor whose name reads like a virtual
// display's is still the PC's, and another program's virtual display is one whatever it is called.
TEST(DisplayQueries, VirtualByTheDeviceKindNotByTheName) {
  auto system = one_monitor();
  testkit::add_emulated_monitor(system, "USB Display", "Vidda Monitor", {{1920, 1080, 60}}, {1920, 1080, 60});
  testkit::add_emulated_virtual_monitor(system, "Adaptador", "Monitor genérico", {{2560, 1440, 60}}, {2560, 1440, 60});
  testkit::seed_emulated_displays(pc(), system);

  // Displays and monitors come from separate queries, one by device and one by friendly name. Both
  // have to give the same answer on which is virtual.
  std::vector<std::pair<std::string, bool>> displays, monitors;
  for (const auto& d : stream_contract::enumerate_displays(pc())) displays.emplace_back(d.device, d.virtual_display);
  for (const auto& m : stream_contract::list_monitors(pc())) monitors.emplace_back(m.friendly_name, m.virtual_display);
  EXPECT_EQ(displays, (std::vector<std::pair<std::string, bool>>{
                          {"\\\\.\\DISPLAY1", false}, {"\\\\.\\DISPLAY2", false}, {"\\\\.\\DISPLAY3", true}}));
  EXPECT_EQ(monitors, (std::vector<std::pair<std::string, bool>>{
                          {"DELL U2720Q", false}, {"Vidda Monitor", false}, {"Monitor genérico", true}}));
  EXPECT_TRUE(stream_contract::virtual_monitor_present(pc()));
  // A session takes the virtual display, never the monitor named like one.
  EXPECT_EQ(find_virtual_display_job(pc_parts(), ""), (std::pair<std::string, bool>{"\\\\.\\DISPLAY3", false}));

  // Named like one, with no virtual display behind it: none is present.
  system.devices.pop_back();
  // The virtual monitor was added last, so its target and its path go along with the device
  // removed above. The three lists have to stay in step, as a path ties a source to a target.
  system.targets.pop_back();
  system.paths.pop_back();
  testkit::seed_emulated_displays(pc(), system);
  EXPECT_FALSE(stream_contract::virtual_monitor_present(pc()));
  EXPECT_EQ(find_virtual_display_job(pc_parts(), ""), std::nullopt);
}

TEST(DisplayQueries, ListingDetachedAndNamelessDevices) {
  auto system = one_monitor();
  testkit::add_emulated_monitor(system, "", "Generic PnP Monitor", {{1280, 1024, 60}}, {1280, 1024, 60});
  testkit::add_emulated_virtual_monitor(system, "Virtual Display Driver", "VDD by MTT", {{1920, 1080, 60}},
                                        {1920, 1080, 60});
  testkit::add_emulated_monitor(system, "Intel UHD", "HP 24", {{1920, 1080, 60}}, {1920, 1080, 60});
  // A detached display takes two changes, an inactive path and a device that is not attached;
  // DISPLAY3 and DISPLAY4 get both.
  for (auto& path : system.paths)
    if (path.source == "\\\\.\\DISPLAY3" || path.source == "\\\\.\\DISPLAY4") path.active = false;
  for (auto& device : system.devices)
    if (device.device == "\\\\.\\DISPLAY3" || device.device == "\\\\.\\DISPLAY4") device.attached = false;
  testkit::seed_emulated_displays(pc(), system);

  auto displays = stream_contract::enumerate_displays(pc());
  // Detached devices are still listed, so all four are here and the positions below follow the
  // order they were added in.
  ASSERT_EQ(displays.size(), 4u);
  // The adapter was given no name, so the device name stands in for it.
  EXPECT_EQ(displays[1].name, "\\\\.\\DISPLAY2");
  EXPECT_FALSE(displays[2].active);
  // A detached display has no current mode. The three values are unsigned, so one sum of zero
  // checks them together.
  EXPECT_EQ(displays[2].width + displays[2].height + displays[2].refresh, 0u);
}

TEST(DisplayQueries, HdrStateByCaseInsensitiveNameAndWhiteLevel) {
  auto system = one_monitor();
  system.targets[0].hdr.enabled = true;
  system.targets[0].hdr.sdr_white_level = 0;
  testkit::seed_emulated_displays(pc(), system);
  // The device is named in lower case here and still has to be found.
  auto state = stream_contract::read_display_hdr_state("\\\\.\\display1", pc());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->enabled);
  // A white level of 0 carries no brightness, so the state falls back to 80 nits, the same as a
  // level of 1000 would give.
  EXPECT_EQ(state->sdr_white_nits, 80.0f);
  testkit::change_emulated_displays(pc(), "blanco",
                                    [](EmulatedDisplaySystem& s) { s.targets[0].hdr.sdr_white_level = 2500; });
  // Levels are thousandths of 80 nits: 2500 / 1000 × 80 = 200.
  EXPECT_EQ(stream_contract::read_display_hdr_state("\\\\.\\DISPLAY1", pc())->sdr_white_nits, 200.0f);
  EXPECT_FALSE(stream_contract::read_display_hdr_state("\\\\.\\DISPLAY7", pc()));
}

TEST(DisplayQueries, AMonitorOnTwoPathsIsListedTwice) {
  auto system = one_monitor();
  testkit::add_emulated_monitor(system, "Adaptador", "Otro", {{1920, 1080, 60}}, {1920, 1080, 60});
  system.paths.push_back({"\\\\.\\DISPLAY2", 1, true, true});  // DELL through the second source too
  testkit::seed_emulated_displays(pc(), system);
  auto monitors = stream_contract::list_monitors(pc());
  // Two monitors but three paths: the list has an entry for each path, so DELL appears first and
  // last.
  ASSERT_EQ(monitors.size(), 3u);
  EXPECT_EQ(monitors[2], (platform::MonitorEntry{"DELL U2720Q", true}));
  // Detaching DELL takes both of its paths.
  EXPECT_EQ(set_display_active(pc_parts(), "dell", false), 2u);
}

TEST(DisplaySwitching, ModeChoiceAmongCandidates) {
  struct Case {
    std::uint32_t width, height, refresh;
    std::string expected;
  };
  // A refresh of 0 accepts the current one, so nothing changes. A refresh the display lacks falls
  // to the highest at that size, not the nearest: 75 gives 144 although 60 is closer. One it has,
  // such as 120, is taken as asked.
  const Case cases[] = {
      {1920, 1080, 0, "ya estaba en ese modo"},
      {1280, 720, 60, "la pantalla no tiene ese modo"},  // offered only at 16 bits per pixel
      {1920, 1080, 75, "pasó a 1920×1080@144 (antes 1920×1080@60)"},
      {1920, 1080, 120, "pasó a 1920×1080@120 (antes 1920×1080@60)"},
  };
  for (const auto& c : cases) {
    // Each case starts from 1920×1080 at 60 Hz. Without a new seed, the mode applied by one case
    // would be the starting mode of the next and change its text.
    testkit::seed_emulated_displays(pc(), one_monitor());
    EXPECT_EQ(stream_contract::mode_change_text(
                  apply_display_mode(pc_parts(), "\\\\.\\DISPLAY1", c.width, c.height, c.refresh)),
              c.expected)
        << c.width << "x" << c.height << "@" << c.refresh;
  }
  // Temporary: the registry keeps the user's mode.
  EXPECT_EQ(testkit::enum_display_settings(pc(), "\\\\.\\DISPLAY1", testkit::enum_registry_settings)->refresh, 60u);
  // An unknown device: no mode to walk.
  EXPECT_EQ(stream_contract::mode_change_text(apply_display_mode(pc_parts(), "\\\\.\\DISPLAY9", 1920, 1080, 60)),
            "la pantalla no tiene ese modo");
}

TEST(DisplaySwitching, AttachDetachHdrAndPrimary) {
  auto system = one_monitor();
  testkit::add_emulated_monitor(system, "Adaptador", "ABC Monitor 27", {{1920, 1080, 60}}, {1920, 1080, 60});
  testkit::seed_emulated_displays(pc(), system);
  // A name that matches nothing is a count of zero, not an error, just like a monitor that is
  // already in the state asked for.
  EXPECT_EQ(set_display_active(pc_parts(), "nadie", true), 0u);
  EXPECT_EQ(set_display_active(pc_parts(), "abc", true), 0u);  // already attached
  EXPECT_EQ(set_display_active(pc_parts(), "abc", false), 1u);
  EXPECT_EQ(set_display_active(pc_parts(), "ABC", true), 1u);
  EXPECT_EQ(set_display_hdr(pc_parts(), "\\\\.\\DISPLAY5", true).error(),
            "no hay ninguna pantalla encendida llamada \\\\.\\DISPLAY5");
  // This monitor was added without HDR support, so the system refuses with its own code, while an
  // unknown device, above, is reported by name before any such call.
  EXPECT_EQ(set_display_hdr(pc_parts(), "\\\\.\\DISPLAY2", true).error(),
            "el sistema de pantallas rechazó encender el HDR en \\\\.\\DISPLAY2: código 31");
  EXPECT_TRUE(set_display_hdr(pc_parts(), "\\\\.\\DISPLAY1", true));

  auto journal_before = testkit::read_display_journal(pc()).size();
  EXPECT_TRUE(set_primary_display(pc_parts(), "\\\\.\\DISPLAY1"));  // already primary at (0, 0): nothing called
  // An unchanged journal length shows that no display call was made, which the true result alone
  // would not tell.
  EXPECT_EQ(testkit::read_display_journal(pc()).size(), journal_before);
  EXPECT_TRUE(set_primary_display(pc_parts(), "\\\\.\\DISPLAY2"));
  // The primary sits at the origin, so the whole desktop moves with it: DISPLAY2 goes from 1920 to
  // 0 and DISPLAY1 from 0 to -1920, which keeps their places relative to each other.
  EXPECT_EQ(testkit::enum_display_settings(pc(), "\\\\.\\DISPLAY1", testkit::enum_current_settings)->x, -1920);
  EXPECT_EQ(testkit::enum_display_settings(pc(), "\\\\.\\DISPLAY2", testkit::enum_current_settings)->x, 0);
  EXPECT_TRUE(stream_contract::enumerate_displays(pc())[1].primary);

  auto refused = one_monitor();
  testkit::add_emulated_monitor(refused, "Adaptador", "ABC", {{1920, 1080, 60}}, {1920, 1080, 60});
  // Two refusals because detaching is tried a second time after the first fails. The message has
  // to give both codes, in the order they came.
  refused.faults.refuse["set_display_config"] = {31, 5};
  testkit::seed_emulated_displays(pc(), refused);
  EXPECT_EQ(set_display_active(pc_parts(), "abc", false).error(),
            "el sistema de pantallas rechazó apagar «abc»: códigos 31 y 5");
}

TEST(DisplaySwitching, ANewPrimaryAtTheRangesEndMovesTheOthersToTheOtherEnd) {
  constexpr auto least = std::numeric_limits<std::int32_t>::min(), most = std::numeric_limits<std::int32_t>::max();
  auto system = one_monitor();
  testkit::add_emulated_monitor(system, "Adaptador", "ABC", {{1920, 1080, 60}}, {1920, 1080, 60});
  // Moving DISPLAY2 from -2147483648 to 0 shifts everything by 2147483648. DISPLAY1 at 0 would
  // land on 2147483648, one more than a 32-bit coordinate holds, so it stops at 2147483647 instead
  // of wrapping to a negative place.
  system.devices[1].x = least;  // as a damaged state may hold it
  testkit::seed_emulated_displays(pc(), system);
  // The first display's place relative to the new primary is past the range's end: held there.
  EXPECT_TRUE(set_primary_display(pc_parts(), "\\\\.\\DISPLAY2"));
  EXPECT_EQ(testkit::enum_display_settings(pc(), "\\\\.\\DISPLAY1", testkit::enum_current_settings)->x, most);
  EXPECT_EQ(testkit::enum_display_settings(pc(), "\\\\.\\DISPLAY2", testkit::enum_current_settings)->x, 0);
}

// In the host folder the display side of these tests is handed.
fs::path host_file(std::string_view name) { return testing::host_folder() / name; }

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  // Binary mode keeps the line ends as given, so a case with \r\n reaches the parser unchanged on
  // every platform. Opening also empties what an earlier case left in the file.
  std::ofstream(path, std::ios::binary) << text;
}

TEST(WitnessFiles, AttachWitnessLines) {
  struct Case {
    const char* text;
    bool read;
    std::vector<ParkedDisplay> parked;
  };
  // A witness needs a display that is not empty; without one nothing is read. A bad parked line
  // costs just itself: too few fields or a negative width drop the entry and the witness still
  // reads. Fields past the sixth are ignored, and \r\n and a leading plus sign are accepted.
  const Case cases[] = {
      {"display=\n", false, {}},
      {"primary=x\n", false, {}},
      {"display=\\\\.\\DISPLAY3\nparked=DELL|1920|1080|60|0|0\n", true, {{"DELL", 1920, 1080, 60, 0, 0}}},
      {"display=V\nparked=DELL|1920|1080\n", true, {}},
      {"display=V\nparked=DELL|1920|1080|60|0|0|extra\n", true, {{"DELL", 1920, 1080, 60, 0, 0}}},
      {"display=V\nparked=DELL|-1920|1080|60|0|0\n", true, {}},
      {"display=V\r\nparked=DELL|+1920|1080|60|-10|+5\r\n", true, {{"DELL", 1920, 1080, 60, -10, 5}}},
  };
  for (const auto& c : cases) {
    write(host_file(attach_witness_name), c.text);
    auto witness = parse_attach_witness(host_file(attach_witness_name));
    // This has to stop the case on a mismatch; where no witness is expected, the parked list has
    // nothing to be compared with.
    ASSERT_EQ(witness.has_value(), c.read) << c.text;
    if (witness) {
      EXPECT_EQ(witness->parked, c.parked) << c.text;
    }
  }
}

// A witness is the roads back's work list: one that names a monitor again, or thousands of them,
// reads as the monitors a session can park, so --restaurar-pantallas does not spend minutes on it.
TEST(WitnessFiles, ParkedEntriesAreBoundedAndReadOnceEach) {
  struct Case {
    const char* name;
    std::size_t lines;
    bool same_name;
    std::size_t want;
  };
  // The cases stand on both sides of max_parked_displays, then far beyond it. The last one has as
  // many lines but a single name, so it is the repeat rule and not the bound that brings it down
  // to 1.
  const Case cases[] = {
      {"a few", 3, false, 3},
      {"the bound", max_parked_displays, false, max_parked_displays},
      {"one past it", max_parked_displays + 1, false, max_parked_displays},
      {"200,000 monitors", 200'000, false, max_parked_displays},
      {"one monitor 200,000 times", 200'000, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = "display=\\\\.\\DISPLAY3\n";
    for (std::size_t i = 0; i < c.lines; ++i)
      text += fmt::format("parked=MON{}|1920|1080|60|0|0\n", c.same_name ? 0 : i);
    auto witness = parse_attach_witness_text(text);
    ASSERT_TRUE(witness);
    // An assertion that stops here keeps front() and back() below from being called on an empty
    // list.
    ASSERT_EQ(witness->parked.size(), c.want);
    EXPECT_EQ(witness->parked.front().name, "MON0");
    // The first entries are the ones kept, in file order: with a bound of N the last is MON(N-1),
    // and with one repeated name it is MON0 again.
    EXPECT_EQ(witness->parked.back().name, fmt::format("MON{}", c.want - 1));
  }
  // The whole road: the verb's undo reads the big file and gets through it.
  testing::FakeDisplayTime time;
  testkit::seed_emulated_displays(pc(), one_monitor());
  std::string text = "display=\\\\.\\DISPLAY3\n";
  for (int i = 0; i < 200'000; ++i) text += fmt::format("parked=MON{}|1920|1080|60|0|0\n", i);
  write(host_file(attach_witness_name), text);
  // None of these monitors exists on the seeded PC, so each one kept is a failed attempt with its
  // waits. The parser's bound limits how many there are, and the test's clock lets the waits pass
  // at once. The name returned is the first in the witness.
  EXPECT_EQ(undo_display_attach(time.parts()), "MON0");
  // The witness goes even though no monitor came back, so the next start does not go through the
  // same list again.
  EXPECT_FALSE(fs::exists(host_file(attach_witness_name)));
}

TEST(WitnessFiles, HdrWitnessFirstLineCountsAndGoesEitherWay) {
  auto system = one_monitor();
  testkit::add_emulated_monitor(system, "Adaptador", "LG", {{1920, 1080, 60}}, {1920, 1080, 60},
                                testkit::EmulatedHdr{true, true});
  testkit::seed_emulated_displays(pc(), system);
  // Lines that are not hdr= are skipped, the spaces around the name are trimmed, and the first
  // hdr= line wins: DISPLAY2 is undone and DISPLAY1 is left alone.
  write(host_file(hdr_witness_name), "foo\r\nhdr= \\\\.\\DISPLAY2 \r\nhdr=\\\\.\\DISPLAY1\r\n");
  auto undone = undo_hdr_switch(pc_parts());
  ASSERT_TRUE(undone);
  EXPECT_EQ(undone->device, "\\\\.\\DISPLAY2");
  // A plain hdr= line means that the session switched HDR on, so undoing it switches it off.
  EXPECT_FALSE(undone->switched_on);
  EXPECT_FALSE(fs::exists(host_file(hdr_witness_name)));
  EXPECT_FALSE(stream_contract::read_display_hdr_state("\\\\.\\DISPLAY2", pc())->enabled);

  // A session that switched HDR off: switched back on.
  ASSERT_TRUE(write_hdr_witness(host_file(hdr_witness_name), "\\\\.\\DISPLAY1", false));
  undone = undo_hdr_switch(pc_parts());
  ASSERT_TRUE(undone);
  EXPECT_TRUE(undone->switched_on);
  EXPECT_TRUE(stream_contract::read_display_hdr_state("\\\\.\\DISPLAY1", pc())->enabled);
  // The undo above removed its witness, so a second one finds nothing to do.
  EXPECT_FALSE(undo_hdr_switch(pc_parts()));
}

TEST(WitnessFiles, AnEmptyDisplayWitnessStaysAndUndoesNothing) {
  testkit::seed_emulated_displays(pc(), one_monitor());
  // The parked line is well formed, but without a display the witness does not read, so DELL is
  // not acted upon.
  write(host_file(attach_witness_name), "display=\nparked=DELL|1920|1080|60|0|0\n");
  EXPECT_FALSE(undo_display_attach(pc_parts()));
  EXPECT_TRUE(fs::exists(host_file(attach_witness_name)));
}

TEST(WitnessFiles, ReattachWithoutEnoughDisplaysGivesNoModeButDropsTheEntry) {
  // The entry goes in the config folder the parts name, here one of this case's own.
  core::test_support::TempPlaces config("larkspool-entry");
  auto places = pc();
  places.config_home = (config.root() / "config").string();
  // These places differ from pc() just in the config folder. The data folder is the same, so the
  // jobs act on the same emulated PC that the rest of this case seeds and reads through pc().
  testing::FakeDisplayTime time(places);
  auto system = one_monitor();
  testkit::add_emulated_monitor(system, "Adaptador", "LG", {{2560, 1440, 60}, {1920, 1080, 60}}, {2560, 1440, 60});
  for (auto& path : system.paths) path.active = path.source == "\\\\.\\DISPLAY1";
  system.devices[1].attached = false;
  // The second monitor cannot come back.
  system.faults.refuse["set_display_config"] = {0, 0, 31, 31};
  testkit::seed_emulated_displays(pc(), system);
  write_restore_entry(time.parts());
  ASSERT_EQ(testkit::run_once_entries(places).size(), 1u);
  // Modes are given back once all the parked monitors are there. LG stays away, so DELL keeps its
  // 1920×1080 instead of the 1280×720 listed for it.
  reattach_parked_displays(time.parts(), {{"DELL", 1280, 720, 60}, {"LG", 1920, 1080, 60}});
  EXPECT_EQ(stream_contract::enumerate_displays(pc())[0].width, 1920u);  // no mode applied
  // The entry is dropped even after an incomplete return, so the next logon does not repeat it.
  EXPECT_TRUE(testkit::run_once_entries(places).empty());

  // Entries without a mode are attached and given none.
  testkit::seed_emulated_displays(pc(), system);
  // Seeding `system` again brings its refusals back too, so they are cleared before LG can be
  // attached.
  testkit::change_emulated_displays(pc(), "sin rechazos", [](EmulatedDisplaySystem& s) { s.faults.refuse.clear(); });
  reattach_parked_displays(time.parts(), {{"LG", 0, 0, 0}});
  auto displays = stream_contract::enumerate_displays(pc());
  EXPECT_TRUE(displays[1].active);
  // Zeros in the entry leave LG at its own 2560×1440, the mode it was seeded with.
  EXPECT_EQ(displays[1].width, 2560u);
}

// The program hands in the restore program and its options; with none handed in, no next-logon
// entry is written and the bridge start's restore says once that none will be.
TEST(WitnessFiles, TheNextLogonEntryRunsTheProgramHandedInOrNone) {
  core::test_support::TempPlaces config("larkspool-entry");
  auto places = pc();
  places.config_home = (config.root() / "config").string();
  testing::FakeDisplayTime time(places);
  testkit::seed_emulated_displays(pc(), one_monitor());
  const std::string none_said =
      "pantalla: no se ha dado el programa que devuelve las pantallas; ninguna sesión dejará un guardián ni una "
      "entrada para el próximo inicio de sesión";

  write_restore_entry(time.parts(""));
  EXPECT_TRUE(testkit::run_once_entries(places).empty());
  testkit::CapturedLog unnamed;
  (void)restore_displays_at_start(time.parts(""), unnamed.log());
  // Exactly one line: the notice belongs to the start of the bridge and must be there, but not
  // repeated.
  EXPECT_EQ(std::ranges::count(unnamed.lines(), none_said), 1);

  write_restore_entry(time.parts("/opt/larkspool/larkspool"));
  auto entries = testkit::run_once_entries(places);
  ASSERT_EQ(entries.size(), 1u);
  // The whole command line is compared, so the entry runs the program handed in with the restore
  // option and no other argument.
  EXPECT_EQ(entries[0].argv,
            (std::vector<std::string>{"/opt/larkspool/larkspool", std::string(restore_displays_option)}));
  remove_restore_entry(time.parts());
  testkit::CapturedLog named;
  (void)restore_displays_at_start(time.parts("/opt/larkspool/larkspool"), named.log());
  // With a program named, the notice would be untrue, so it must not appear.
  EXPECT_EQ(std::ranges::count(named.lines(), none_said), 0);
}

TEST(WitnessFiles, AWitnessDisplayNoLongerAttachedReturnsTheFirstParkedName) {
  testing::FakeDisplayTime time;
  auto system = one_monitor();
  // Every display is off, the primary included, and the witness below names DISPLAY3, which this
  // PC does not have. The undo has to work from the parked line alone.
  for (auto& path : system.paths) path.active = false;
  system.devices[0].attached = false;
  system.devices[0].primary = false;
  testkit::seed_emulated_displays(pc(), system);
  write(host_file(attach_witness_name),
        "display=\\\\.\\DISPLAY3\nprimary=\\\\.\\DISPLAY1\nparked=DELL|1920|1080|144|0|0\n");
  // The name comes back as the witness spells it, "DELL", not as the monitor's full "DELL U2720Q".
  EXPECT_EQ(undo_display_attach(time.parts()), "DELL");
  EXPECT_FALSE(fs::exists(host_file(attach_witness_name)));
  auto displays = stream_contract::enumerate_displays(pc());
  EXPECT_TRUE(displays[0].active);
  // The seed runs at 60 Hz and the parked line asks for 144, so this value shows that the mode was
  // applied and the monitor not merely attached.
  EXPECT_EQ(displays[0].refresh, 144u);
}

}  // namespace
}  // namespace larkspool::stream_host
