// The session's display jobs on the emulated PC: the settle wait, own modes, virtual display
// reloads, attaching, parking and the primary, HDR and its witness, reapplied modes.
#include "stream-host/tests/display/display_journal.h"
#include "testkit/displays/display_logon.h"

#include <unistd.h>

#include "testkit/eventually.h"

namespace larkspool::stream_host {
namespace {

using namespace display_journal;

TEST(DisplayJobs, SettleWaitEndsWhenStillOrAfterTwoAndAHalfSeconds) {
  FakeDisplayTime time;
  testkit::seed_emulated_displays(pc(), one_monitor());
  // The desk never changes here, so the wait ends at its shortest, 400 ms. Both results are
  // measured on the test's own clock, so the pauses cost no real time.
  EXPECT_EQ(wait_displays_settled_job(time.parts()), std::chrono::milliseconds(400));
  auto flapping = one_monitor();
  // The refresh keeps switching between 60 and 144 Hz, so the displays never look still and the
  // wait runs to its cap of 2500 ms instead of going on without end.
  flapping.devices[0].flap_refresh = {60, 144};
  testkit::seed_emulated_displays(pc(), flapping);
  EXPECT_EQ(wait_displays_settled_job(time.parts()), std::chrono::milliseconds(2500));
}

TEST(DisplayJobs, OwnModeCheckAndLargestModes) {
  testkit::seed_emulated_displays(pc(), one_monitor());
  // The first flag tells whether the size is the one in use, the second whether the display offers
  // it. 1920×1080 is current, 2560×1440 is offered but not in use, and 2560×1600 is neither.
  EXPECT_EQ(check_own_display_mode_job(pc_parts(), 1920, 1080), std::pair(true, true));
  EXPECT_EQ(check_own_display_mode_job(pc_parts(), 2560, 1440), std::pair(false, true));
  EXPECT_EQ(check_own_display_mode_job(pc_parts(), 2560, 1600), std::pair(false, false));
  using Sizes = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  // Sizes come largest first and once each: the three refresh rates of 1920×1080 collapse into one
  // entry. The 16-bit 1280×720 counts here, although apply_display_mode does not accept it as a
  // mode to switch to.
  EXPECT_EQ(largest_display_modes_job(pc_parts(), "\\\\.\\DISPLAY1"), (Sizes{{2560, 1440}, {1920, 1080}, {1280, 720}}));

  auto system = one_monitor();
  system.devices[0].modes = {{1920, 1080, 60}, {1080, 1920, 60}, {1920, 1080, 60}};
  // The loop adds ten sizes, from 740×580 to 1640×1480. With 1920×1080 and its rotated twin that
  // makes twelve different sizes, well past the six the job returns.
  for (std::uint32_t i = 1; i <= 10; ++i) system.devices[0].modes.push_back({640 + 100 * i, 480 + 100 * i, 60});
  testkit::seed_emulated_displays(pc(), system);
  auto sizes = largest_display_modes_job(pc_parts(), "\\\\.\\DISPLAY1");
  ASSERT_EQ(sizes.size(), 6u);
  // Order goes by area, not by width: 1640×1480 is 2,427,200 pixels and comes before the wider
  // 1920×1080 with 2,073,600.
  EXPECT_EQ(sizes.front(), std::pair(1640u, 1480u));

  // A virtual primary display is no own display.
  auto virtual_only = EmulatedDisplaySystem{};
  testkit::add_emulated_virtual_monitor(virtual_only, "Virtual Display Driver", "VDD by MTT", {{1920, 1080, 60}},
                                        {1920, 1080, 60});
  testkit::seed_emulated_displays(pc(), virtual_only);
  // 1920×1080 is the current mode of this display, yet both flags are false, because the check
  // leaves virtual displays out altogether.
  EXPECT_EQ(check_own_display_mode_job(pc_parts(), 1920, 1080), std::pair(false, false));
}

TEST(DisplayJobs, VirtualDisplayReloadCases) {
  FakeDisplayTime time;
  // The driver's list starts with 1920×1080 alone, so the first request below finds its size and
  // the later ones have to add theirs.
  write_vdd_settings("        <resolution><width>1920</width><height>1080</height></resolution>\n");
  auto present = with_virtual_driver(one_monitor());
  present.virtual_driver.enabled = true;
  testkit::seed_emulated_displays(pc(), present);
  ASSERT_TRUE(stream_contract::virtual_monitor_present(pc()));
  // The device is present and its list already holds the size, so the job must leave everything
  // alone. A needless reload would run a task, and the journal check below would see it.
  auto prep = reload_virtual_display_job(time.parts(), 1920, 1080, 60);
  EXPECT_TRUE(prep.was_present);
  EXPECT_FALSE(prep.resolution_added || prep.switched_on || prep.reloaded);
  EXPECT_FALSE(journal_has("tarea ejecutada"));

  // A new size: added and reloaded.
  prep = reload_virtual_display_job(time.parts(), 2560, 1600, 60);
  EXPECT_TRUE(prep.resolution_added && prep.reloaded);
  // Reading the modes back from the device, not from the settings file, shows that the reload made
  // the driver take up its new list: the added size is the last one.
  EXPECT_EQ(stream_contract::list_display_modes(active_virtual_device_job(pc_parts(), ""), pc()).back(),
            (platform::DisplayMode{2560, 1600, 60, 32}));

  // The restart task missing: no reload, at once.
  testkit::change_emulated_displays(pc(), "sin tarea", [](EmulatedDisplaySystem& s) {
    // Just the restart task goes, matched by the end of its name; the adjacent literals join into
    // one string. The other tasks stay, so the failure can come from this one alone.
    std::erase_if(s.tasks, [](auto& t) {
      return t.name.ends_with(
          "Recargar"
          "PantallaVirtual");
    });
  });
  auto before = time.ms();
  prep = reload_virtual_display_job(time.parts(), 3000, 2000, 60);
  EXPECT_TRUE(prep.resolution_added);
  EXPECT_FALSE(prep.reloaded);
  // Any pause of the job would have moved the test's clock. An unchanged time shows that it does
  // not wait for a reload that nothing can start, even though the size was added to the list.
  EXPECT_EQ(time.ms(), before);

  // Absent: the size is added before the switch-on task brings the device.
  testkit::seed_emulated_displays(pc(), with_virtual_driver(one_monitor()));
  // Seeding again brings back the tasks and a driver whose device is off. The device reads the
  // list as it comes up, so a size added beforehand needs no reload: switched_on is set and
  // reloaded is not.
  prep = reload_virtual_display_job(time.parts(), 2000, 1200, 60);
  EXPECT_TRUE(prep.resolution_added && prep.switched_on && !prep.was_present && !prep.reloaded);
  // The driver's monitor comes with its list's sizes, the one asked among them.
  ASSERT_TRUE(prep.shown);
  EXPECT_TRUE(prep.size_listed);
}

TEST(DisplayJobs, RunVddTaskCases) {
  FakeDisplayTime time;
  testkit::seed_emulated_displays(pc(), with_virtual_driver(one_monitor()));
  // The flag is the state wanted. The device is already off, so the job succeeds without running a
  // task.
  EXPECT_TRUE(run_vdd_task(time.parts(), false));
  EXPECT_FALSE(journal_has("tarea ejecutada"));

  // The device shows only during the third run.
  testkit::change_emulated_displays(pc(), "lento", [](EmulatedDisplaySystem& s) { s.virtual_driver.delay_ms = 3000; });
  EXPECT_TRUE(run_vdd_task(time.parts(), true));
  auto changes = journal_changes();
  // The count is exact: the task is run again while the device is missing and no more once it
  // shows. The 3000 ms delay can pass because FakeDisplayTime passes each of its pauses on to the
  // emulated PC.
  EXPECT_EQ(std::count(changes.begin(), changes.end(), "tarea ejecutada: Larkspool\\EncenderPantallaVirtual"), 3);

  testkit::change_emulated_displays(pc(), "sin tareas", [](EmulatedDisplaySystem& s) { s.tasks.clear(); });
  // The same call as at the top of this case now fails: the device is on, so a task is needed to
  // switch it off and none is left.
  EXPECT_FALSE(run_vdd_task(time.parts(), false));
}

TEST(DisplayJobs, AttachFindParkAndPrimary) {
  FakeDisplayTime time;
  auto system = one_monitor();
  testkit::add_emulated_monitor(system, "Adaptador", "LG 27GL850", {{2560, 1440, 60}}, {2560, 1440, 60});
  testkit::add_emulated_virtual_monitor(system, "Virtual Display Driver", "VDD by MTT", {{2560, 1600, 60}},
                                        {2560, 1600, 60});
  // Two monitors through one display: the second has no mode to come back to.
  system.paths[1].source = "\\\\.\\DISPLAY1";
  system.devices[1].attached = false;
  testkit::seed_emulated_displays(pc(), system);
  // The virtual display is already attached, so the list of newly attached ones is empty.
  EXPECT_TRUE(attach_virtual_displays_job(time.parts("/bin/true")).empty());
  EXPECT_EQ(find_virtual_display_job(pc_parts(), ""), std::pair(std::string("\\\\.\\DISPLAY3"), false));
  EXPECT_EQ(find_virtual_display_job(pc_parts(), "\\\\.\\DISPLAY3"), std::pair(std::string("\\\\.\\DISPLAY3"), false));
  // An empty name finds whichever virtual display there is, but a name that matches none gives
  // nothing rather than another display.
  EXPECT_EQ(find_virtual_display_job(pc_parts(), "\\\\.\\DISPLAY9"), std::nullopt);

  auto witness = host_folder() / attach_witness_name;
  // A folder where the witness goes: nothing is parked and no entry written.
  auto before = desktop();
  // A directory in the file's place makes opening it for writing fail. The witness has to be on
  // disk before a display is parked, or the roads back would not know what to restore.
  fs::create_directories(witness);
  EXPECT_FALSE(witness_writable_job(witness));
  EXPECT_FALSE(write_runonce_restore_job(time.parts("/bin/true"), witness, "\\\\.\\DISPLAY3"));
  EXPECT_EQ(desktop(), before);
  EXPECT_TRUE(testkit::run_once_entries(pc()).empty());
  fs::remove(witness);
  EXPECT_TRUE(witness_writable_job(witness));

  auto parked_or = write_runonce_restore_job(time.parts("/bin/true"), witness, "\\\\.\\DISPLAY3");
  ASSERT_TRUE(parked_or);
  auto& parked = *parked_or;
  ASSERT_EQ(parked.size(), 2u);
  EXPECT_EQ(parked[0], (ParkedDisplay{"DELL U2720Q", 1920, 1080, 60}));
  // The zeros mean that no mode is known. reattach_parked_displays attaches such an entry and
  // applies no mode to it.
  EXPECT_EQ(parked[1], (ParkedDisplay{"LG 27GL850", 0, 0, 0}));
  auto read = parse_attach_witness(witness);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->display, "\\\\.\\DISPLAY3");
  // What the roads back read from disk must equal what the job returned, the entry without a mode
  // included.
  EXPECT_EQ(read->parked, parked);
  EXPECT_EQ(testkit::run_once_entries(pc()).size(), 1u);
  wait_single_display_job(time.parts("/bin/true"));
  EXPECT_EQ(desktop(), "\\\\.\\DISPLAY3 2560×1600@60 principal; virtual");
  // "x" names no display, yet the active virtual one is returned, unlike find_virtual_display_job,
  // which gives nothing for an unknown name.
  EXPECT_EQ(active_virtual_device_job(pc_parts(), "x"), "\\\\.\\DISPLAY3");
  // Nothing left to park: no file, no entry.
  fs::remove(witness);
  // An empty list is a success with nothing parked; a witness that cannot be written gives no list
  // at all, as above.
  EXPECT_EQ(write_runonce_restore_job(time.parts("/bin/true"), witness, "\\\\.\\DISPLAY3"),
            std::vector<ParkedDisplay>{});
  EXPECT_FALSE(fs::exists(witness));

  // The primary-display job leaves only display= when the change is refused.
  auto extended = one_monitor();
  testkit::add_emulated_virtual_monitor(extended, "Virtual Display Driver", "VDD by MTT", {{2560, 1600, 60}},
                                        {2560, 1600, 60});
  // The refusal applies to the call that changes display settings, so the job gets as far as its
  // witness and then fails to move the primary.
  extended.faults.refuse["change_display_settings"] = {-1};
  testkit::seed_emulated_displays(pc(), extended);
  EXPECT_EQ(set_virtual_primary_job(time.parts("/bin/true"), "\\\\.\\DISPLAY2", witness), std::optional<std::string>{});
  std::ifstream in(witness);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "display=\\\\.\\DISPLAY2\n");
}

TEST(DisplayJobs, HdrJobsAndTheirWitness) {
  FakeDisplayTime time;
  auto witness = host_folder() / hdr_witness_name;
  fs::remove(host_folder() / attach_witness_name);  // an earlier case of the same program may leave one
  auto system = one_monitor();
  system.targets[0].hdr.enabled = true;
  testkit::seed_emulated_displays(pc(), system);
  auto on = hdr_for_session_job(time.parts(), "\\\\.\\DISPLAY1", witness);
  // HDR was on before the session, so there is nothing to undo later. A witness here would make
  // the roads back switch off what the user had on.
  EXPECT_EQ(std::get<HdrOnStatus>(on).text, "ya estaba encendido");
  EXPECT_FALSE(fs::exists(witness));

  // Switching off writes a witness first, so every road can switch it back on.
  auto off = hdr_off_for_session_job(time.parts(), "\\\\.\\DISPLAY1", witness);
  EXPECT_TRUE(std::get<HdrOffStatus>(off).switched);
  auto off_entry = testkit::read_display_journal(pc()).back();
  // Each journal entry notes the witness files that existed when the change was made. Finding the
  // name in the switch-off's own entry proves the order: file first, change second.
  EXPECT_EQ(off_entry.witness, std::vector<std::string>{"hdr-switched.txt"});

  testkit::seed_emulated_displays(pc(), one_monitor());
  fs::remove(witness);
  testkit::change_emulated_displays(pc(), "rechazo",
                                    [](EmulatedDisplaySystem& s) { s.faults.refuse["set_advanced_color"] = {-5}; });
  on = hdr_for_session_job(time.parts(), "\\\\.\\DISPLAY1", witness);
  // A refused switch comes back as the message text with the system's code, in place of a status.
  EXPECT_EQ(std::get<std::string>(on), "el sistema de pantallas rechazó encender el HDR en \\\\.\\DISPLAY1: código -5");
  // Nothing was switched, so no witness may stay behind to be undone.
  EXPECT_FALSE(fs::exists(witness));
  // An unknown display is not an error when switching off: the status just says that nothing was
  // switched.
  EXPECT_EQ(std::get<HdrOffStatus>(hdr_off_for_session_job(time.parts(), "\\\\.\\DISPLAY7", witness)).switched, false);
}

TEST(DisplayJobs, ReapplyAtAnotherRefreshIsAlreadyRight) {
  FakeDisplayTime time;
  auto system = one_monitor();
  system.devices[0].current = {1920, 1080, 144};
  testkit::seed_emulated_displays(pc(), system);
  // The size decides: 1920×1080 at 144 Hz counts as right although 60 Hz was asked, so a refresh
  // chosen meanwhile is not overridden. A different size, below, is reapplied.
  EXPECT_TRUE(std::holds_alternative<ReapplyOutcome::AlreadyRight>(
      reapply_session_mode_job(time.parts(), "\\\\.\\DISPLAY1", 1920, 1080, 60).value));
  EXPECT_TRUE(std::holds_alternative<ReapplyOutcome::Reapplied>(
      reapply_session_mode_job(time.parts(), "\\\\.\\DISPLAY1", 2560, 1440, 60).value));
}

// One guardian for every copy of the parts one owner hands out, whichever session or job asks; the
// parts of another owner start their own. The restore program here only says it was started.
TEST(DisplayJobs, OneGuardianForEachOwnersParts) {
  // The process id in the folder's name keeps test programs that run side by side from counting
  // each other's guardians.
  auto folder = fs::temp_directory_path() / fmt::format("larkspool-guardian-{}", ::getpid());
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto program = folder / "guardian.sh";
  // The script adds its first two arguments as a line to a file next to itself. The temporary
  // stream closes at the end of the statement, so the script is complete before it is run.
  std::ofstream(program) << "#!/bin/sh\necho \"$1 $2\" >> \"$(dirname \"$0\")/started\"\n";
  fs::permissions(program, fs::perms::owner_all);
  // Reads the file afresh on each call. While no guardian has started there is no file, which
  // reads as no lines.
  auto started = [&] {
    std::ifstream in(folder / "started");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  DisplayParts owned{.restore_program = program.string()};
  DisplayParts session_copy = owned;
  spawn_guardian(owned);
  spawn_guardian(session_copy);
  spawn_guardian(owned);
  // Built from the same values but not copied from `owned`, so it counts as another owner: sharing
  // follows copies, not equal fields.
  DisplayParts others{.restore_program = program.string()};
  spawn_guardian(others);
  // The guardians are real processes that start on their own time, so this waits in real time
  // rather than on the test's clock.
  ASSERT_TRUE(testkit::eventually([&] { return started().size() >= 2; }));
  auto pid = fmt::format("--guardian {}", ::getpid());
  // Four calls leave two lines, one for each owner. Both are the same because both guardians are
  // given this process's id to watch.
  EXPECT_EQ(started(), (std::vector<std::string>{pid, pid}));
  fs::remove_all(folder);
}

}  // namespace
}  // namespace larkspool::stream_host
