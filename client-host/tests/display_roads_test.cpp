// The roads back from a session the host never finished, each through the program on the emulated
// PC (the program with the emulated display system handed in, as X cannot show HDR or a display
// driver): the guardian, --restaurar-pantallas, the next start and the next logon; and the virtual
// display driver's verbs. Every process shares the emulated PC through the state file in the test's
// own data folder.
#include "client-host/tests/display_desk_fixture.h"
#include "platform/audio/audio.h"
#include "testkit/desktop/private_pulse.h"
#include "testkit/displays/display_logon.h"

namespace larkspool {
namespace {

using namespace display_desk;
using testkit::EmulatedDisplaySystem;

// ---- the roads back ----

enum class Session { VirtualHdr, HdrOff };
// Who puts the desktop back. With Guardian the watcher outlives the host and does the work itself;
// for the other three a running watcher is killed first, so the verb, a new start or the run-once
// entry finds the work still undone.
enum class Road { Guardian, Verb, Start, Logon };

struct RoadCase {
  const char* name;
  Session session;
  Road road;
  // Verb and Logon compare these with the whole of standard error, so one extra line fails the
  // case. Guardian and Start look for them in the program's log, where other lines may stand
  // between them.
  std::vector<std::string> lines;  // the road's own lines, in order
};

// A virtual-hdr session leaves two things to undo, the desktop and the virtual display, hence two
// lines per case. An hdr-off session leaves one, the HDR switch of the first monitor. Each name
// becomes part of a test name, so it must be unique and made of letters and digits.
const RoadCase road_cases[] = {
    {"GuardianAfterTheHostIsKilled",
     Session::VirtualHdr,
     Road::Guardian,
     {"guardián: el host terminó sin devolver las pantallas; devueltas por el guardián (\\\\.\\DISPLAY3)",
      "guardián: pantalla virtual retirada por el guardián"}},
    {"VerbAfterHostAndGuardianAreKilled",
     Session::VirtualHdr,
     Road::Verb,
     {"pantallas devueltas (\\\\.\\DISPLAY3)", "pantalla virtual retirada"}},
    {"StartAfterHostAndGuardianAreKilled",
     Session::VirtualHdr,
     Road::Start,
     {"pantalla: se ha devuelto el escritorio a su sitio (la sesión anterior no llegó a hacerlo; «\\\\.\\DISPLAY3»)",
      "pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema"}},
    {"LogonAfterHostAndGuardianAreKilled",
     Session::VirtualHdr,
     Road::Logon,
     {"pantallas devueltas (\\\\.\\DISPLAY3)", "pantalla virtual retirada"}},
    {"VerbAfterAnHdrOffSession", Session::HdrOff, Road::Verb, {"el HDR encendido de nuevo en \\\\.\\DISPLAY1"}},
    {"StartAfterAnHdrOffSession",
     Session::HdrOff,
     Road::Start,
     {"pantalla: se ha vuelto a encender el HDR en \\\\.\\DISPLAY1 (lo apagó una sesión anterior que no llegó "
      "a encenderlo)"}},
};

// DisplayDesk already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class RestoreRoads : public DisplayDesk, public ::testing::WithParamInterface<RoadCase> {};

// Takes the desktop as text before the session, checks that the session really changed it, kills
// the host, lets one road act and compares with the first text. The checks halfway matter: without
// them a session that did nothing would pass as a perfect restore.
TEST_P(RestoreRoads, PutTheDesktopBackAsItWas) {
  const auto& c = GetParam();
  if (c.session == Session::HdrOff) {
    // The seeded desk has HDR switched off, so it is turned on here, before the snapshot below.
    // That way `before` carries the HDR mark and the final comparison fails if HDR stays off.
    testkit::change_emulated_displays(places(), "HDR encendido por el usuario",
                                      [](EmulatedDisplaySystem& s) { s.targets[0].hdr.enabled = true; });
  }
  auto before = desktop();

  // Returns once "preparada" is read, but also when the pipe closes or the wait runs out. The last
  // line is therefore what tells a prepared session from one that died early, and the emptiness
  // check must precede back().
  auto said = start_session(c.session == Session::VirtualHdr ? "virtual-hdr" : "hdr-off");
  ASSERT_FALSE(said.empty());
  ASSERT_EQ(said.back(), "preparada") << ::testing::PrintToString(said);
  if (c.session == Session::VirtualHdr) {
    // Both physical monitors are gone from the text because it lists active displays alone: the
    // virtual one is now the whole desktop, primary and in HDR.
    ASSERT_EQ(desktop(), "\\\\.\\DISPLAY3 2560×1600@60 principal HDR; virtual")
        << ::testing::PrintToString(said) << ::testing::PrintToString(journal_changes());
    // Both witnesses must be seen now, or their absence at the end of the test would prove
    // nothing.
    ASSERT_TRUE(fs::exists(host_dir() / stream_host::attach_witness_name));
    ASSERT_TRUE(fs::exists(host_dir() / stream_host::hdr_witness_name));
    auto entries = testkit::run_once_entries(places());
    ASSERT_EQ(entries.size(), 1u);
    // The entry must name the very program that display-session was given, since the next logon
    // runs this command line as it stands.
    EXPECT_EQ(entries[0].argv, (std::vector<std::string>{program().string(), "--restaurar-pantallas"}));
  } else {
    // Same modes, same primary and no virtual display: the missing HDR mark on DISPLAY1 is the one
    // difference from `before`.
    ASSERT_EQ(desktop(), "\\\\.\\DISPLAY1 1920×1080@144 principal; \\\\.\\DISPLAY2 2560×1440@60; sin virtual")
        << ::testing::PrintToString(said) << ::testing::PrintToString(journal_changes());
    ASSERT_TRUE(fs::exists(host_dir() / stream_host::hdr_witness_name));
  }

  // Stays 0 in an hdr-off session, where no guardian is looked for. The `watcher > 0` tests below
  // depend on that: kill(0, …) would signal this test's whole process group, and waitpid(0, …)
  // would wait for any child in it.
  pid_t watcher = 0;
  if (c.session == Session::VirtualHdr) {
    ASSERT_TRUE(testkit::eventually([&] { return (watcher = guardian()) > 0; })) << "no guardian runs";
  }
  // The guardian has to die before the host. In the other order it could see the host end and
  // restore the desktop first, leaving the road under test with nothing to do.
  if (c.road != Road::Guardian && watcher > 0) {
    ASSERT_EQ(::kill(watcher, SIGKILL), 0);
  }
  ASSERT_EQ(::kill(session_, SIGKILL), 0);
  // wait_exit reports a death by signal as 128 plus its number, so SIGKILL (9) gives 137. Waiting
  // here also makes sure the host is gone before its orphaned guardian is waited for below;
  // waitpid fails for a process that is not yet this one's child.
  ASSERT_EQ(wait_exit(session_), 128 + SIGKILL);

  switch (c.road) {
    case Road::Guardian: {
      // The guardian sees the host end, puts everything back, says what in the program's log (its
      // standard error reaches no one) and ends with code 0.
      EXPECT_EQ(wait_exit(watcher), 0);
      auto log = data() / "larkspool-puente.log";
      EXPECT_TRUE(in_order(log_lines(log), c.lines)) << read_file(log);
      break;
    }
    case Road::Verb: {
      if (watcher > 0) (void)::waitpid(watcher, nullptr, 0);  // already dead: only its status is left
      // With host and guardian dead, a witness must still be there; otherwise something else has
      // already restored the desktop and the verb would not be what is tested.
      ASSERT_FALSE(witnesses_gone());
      auto run = run_program(program(), {"--restaurar-pantallas"});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(split_lines(run.err), c.lines);
      break;
    }
    case Road::Start: {
      if (watcher > 0) (void)::waitpid(watcher, nullptr, 0);
      // This program keeps running, so it is spawned instead of run to its end. Its standard
      // output goes to /dev/null, and the free port keeps parallel tests from colliding on the UI
      // port.
      pid_t started = spawn(program(), {"--tray"}, -1, {{"LARKSPOOL_UI_PORT", std::to_string(testkit::free_port())}});
      auto log = data() / "larkspool-puente.log";
      EXPECT_TRUE(testkit::eventually([&] { return in_order(log_lines(log), c.lines); })) << read_file(log);
      // The leftover virtual display goes on a thread of its own, after its line.
      EXPECT_TRUE(testkit::eventually([&] { return desktop() == before; })) << desktop();
      ::kill(started, SIGTERM);
      // SIGTERM must lead to an orderly exit with code 0; a program that simply died of the signal
      // would give 143 (128 + 15).
      EXPECT_EQ(wait_exit(started), 0);
      break;
    }
    case Road::Logon: {
      if (watcher > 0) (void)::waitpid(watcher, nullptr, 0);
      // The entry checked during the session is the one that runs here. The desk's environment
      // goes with it, so the restored state is the emulated PC's and the witnesses are looked for
      // in the test's own folder.
      auto runs = testkit::run_logon(places(), child_environment());
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].name, stream_host::restore_entry_name);
      EXPECT_EQ(runs[0].exit_code, 0);
      EXPECT_EQ(split_lines(runs[0].err), c.lines);
      break;
    }
  }

  // Common to all roads: the desktop reads exactly as before, and no witness or run-once entry is
  // left that could trigger a second restore at a later start or logon.
  EXPECT_EQ(desktop(), before);
  EXPECT_TRUE(witnesses_gone());
  EXPECT_TRUE(testkit::run_once_entries(places()).empty());
}

// The case name ends the full test name after a '/', which SetUp turns into '-' so that the data
// folder stays a single path component.
INSTANTIATE_TEST_SUITE_P(Roads, RestoreRoads, ::testing::ValuesIn(road_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A next-logon entry left with no witness beside it (the session ended before it parked anything,
// or a restore already ran): its run clears it first thing, so it runs at that logon only.
TEST_F(DisplayDesk, TheNextLogonEntryRunsAtOneLogonOnlyWithoutAWitness) {
  auto before = desktop();
  ASSERT_TRUE(
      platform::set_run_once(places(), stream_host::restore_entry_name, {program().string(), "--restaurar-pantallas"}));
  // Makes sure the run has nothing to restore, so the empty standard error expected below is the
  // right answer and clearing the entry is its one visible effect.
  ASSERT_TRUE(witnesses_gone());
  auto runs = testkit::run_logon(places(), child_environment());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].exit_code, 0);
  EXPECT_EQ(runs[0].err, "");  // nothing to put back
  EXPECT_TRUE(testkit::run_once_entries(places()).empty());
  EXPECT_TRUE(testkit::run_logon(places(), child_environment()).empty());  // the next logon runs nothing
  EXPECT_EQ(desktop(), before);
}

// A session killed while it streamed from the host's own sink leaves the PC's default output on
// that sink and its witness in the host's folder: the verb puts the sound back too.
TEST_F(DisplayDesk, TheVerbPutsBackTheSoundAKilledSessionLeft) {
  auto pulse = testkit::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  // A failed pactl call reads as an empty list, in which no sink can be found.
  auto sinks = [&] { return (*pulse)->pactl({"list", "short", "sinks"}).value_or(""); };
  ASSERT_TRUE((*pulse)->add_null_sink({"speakers", "Altavoces"}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", "speakers"}));
  auto own = platform::make_stream_sink((*pulse)->sound_server(), 2);
  ASSERT_TRUE(own);
  // The order builds what a killed session leaves: "speakers" was the default, then the stream
  // sink took its place. The witness written next records both names, the sink to remove and the
  // default to go back to.
  ASSERT_TRUE((*pulse)->pactl({"set-default-sink", *own}));
  fs::create_directories(host_dir());
  auto witness = host_dir() / "audio-default.txt";
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the verb starts and reads it.
  std::ofstream(witness) << fmt::format("sink={}\nprev=speakers\n", *own);
  // The sink must be seen in the list now, so that its absence after the verb means it was
  // removed.
  ASSERT_NE(sinks().find(platform::stream_sink_name), std::string::npos);

  // The verb's libpulse reads it, as it reads the user's at a real start.
  auto run = run_program(program(), {"--restaurar-pantallas"}, {{"PULSE_SERVER", (*pulse)->server()}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  // The first message names the output by its description, «Altavoces», not by the sink name
  // "speakers" kept in the witness. The order is fixed too: the default goes back before the
  // stream sink is taken away.
  EXPECT_EQ(split_lines(run.err),
            (std::vector<std::string>{
                "audio: se ha devuelto la salida por defecto a «Altavoces» (la sesión anterior no llegó a restaurarla)",
                fmt::format("audio: se ha quitado de PulseAudio la salida «{}» que dejó una sesión anterior",
                            platform::stream_sink_description)}));
  EXPECT_EQ((*pulse)->pactl({"get-default-sink"}).value_or(""), "speakers\n");
  EXPECT_EQ(sinks().find(platform::stream_sink_name), std::string::npos);
  EXPECT_FALSE(fs::exists(witness));
}

// ---- switching the virtual display by its tasks ----

struct VddTaskCase {
  const char* name;
  std::function<void(EmulatedDisplaySystem&)> arrange;
  bool tools_missing;
  bool on;
  bool want;
  // Counted from the journal's "tarea ejecutada" entries, so an attempt that never reached a task
  // counts as 0, as when the task does not exist.
  std::size_t task_runs;   // scheduler runs the journal shows
  std::int64_t polled_ms;  // time the polls took on the test's clock
};

TEST_F(DisplayDesk, RunVddTaskCases) {
  // The figures hang together: four runs without success take 4800 ms, 1200 ms each. A display
  // that appears after 2500 ms is past the first two runs (2400 ms), so it shows up during the
  // third and is noticed at 2520 ms.
  const VddTaskCase cases[] = {
      {"off while absent: nothing runs", [](auto&) {}, false, false, true, 0, 0},
      {"off while present: one run", [](auto& s) { s.virtual_driver.enabled = true; }, false, false, true, 1, 240},
      {"on without its task: false after the first run",
       [](auto& s) { std::erase_if(s.tasks, [](auto& t) { return t.name == "Larkspool\\EncenderPantallaVirtual"; }); },
       false, true, false, 0, 0},
      {"on, shown during the third run", [](auto& s) { s.virtual_driver.delay_ms = 2500; }, false, true, true, 3, 2520},
      {"on, never shown: four runs", [](auto& s) { s.virtual_driver.driver = false; }, false, true, false, 4, 4800},
      {"the scheduler cannot start", [](auto&) {}, true, true, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tools are looked for where the desk's options say: beside this test program, or in a
    // folder without them.
    auto pc = places();
    if (c.tools_missing)
      pc = testkit::emulated_pc(pc, testkit::emulated_display_state_path(pc), root_ / "sin-herramientas");
    stream_host::testing::FakeDisplayTime time(pc, host_dir());
    auto system = stream_host::testing::with_virtual_driver(stream_host::testing::one_monitor());
    c.arrange(system);
    // Seeding again gives each case a fresh PC and journal. The run counts below cover the whole
    // journal, so a case expecting 0 after one that ran a task relies on this.
    testkit::seed_emulated_displays(pc, system);
    auto start = time.ms();
    EXPECT_EQ(stream_host::run_vdd_task(time.parts(), c.on), c.want);
    // Reads through the desk's own options, not `pc`. Both name the same state file, even with the
    // tools missing, because that case changes the tools folder alone.
    EXPECT_EQ(count_prefix(journal_changes(), "tarea ejecutada"), c.task_runs);
    EXPECT_EQ(time.ms() - start, c.polled_ms);
    // A false result promises nothing about the display, so its presence is compared with the
    // requested state only after success.
    if (c.want) {
      EXPECT_EQ(stream_contract::virtual_monitor_present(pc), c.on);
    }
  }
}

// ---- installing and removing the driver ----

struct VerbCase {
  const char* name;
  std::function<void(DisplayDesk&)> arrange;
  // Used to reach the failures of an install that cannot find the driver's files beside the
  // program.
  bool bare_folder;  // the program runs from a folder without pantalla-virtual
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::vector<std::string> err;  // "{bare}" stands for that folder; a line ending in "…" is a prefix
  // Runs last, after the exit code and messages are compared, and looks at what the verb left on
  // the PC.
  std::function<void(DisplayDesk&)> check;
};

// These strings must stay above verb_cases: globals of one source file are initialised in the
// order they are defined, and the table copies them while it is built.
const std::string install = "--instalar-pantalla-virtual";
const std::string remove_verb = "--quitar-pantalla-virtual";
const std::string all_tasks =
    "Larkspool\\RecargarPantallaVirtual, Larkspool\\EncenderPantallaVirtual, Larkspool\\ApagarPantallaVirtual";
// The two seeded monitors with the virtual display off. One case below cuts off the final "sin
// virtual" to build the text for a desk with a third display.
const std::string at_rest = "\\\\.\\DISPLAY1 1920×1080@144 principal; \\\\.\\DISPLAY2 2560×1440@60; sin virtual";

// Replaces the whole emulated state and deletes the folder SetUp filled. Call it before change(),
// since seeding afterwards would discard the edit.
void no_driver(DisplayDesk& desk) {
  testkit::seed_emulated_displays(desk.places(), two_monitors());
  fs::remove_all(desk.vdd_root());
}

// Edits the current state in place, so whatever SetUp or no_driver seeded stays, apart from what
// `edit` touches.
void change(const DisplayDesk& desk, std::function<void(EmulatedDisplaySystem&)> edit) {
  testkit::change_emulated_displays(desk.places(), "preparación de la prueba", edit);
}

std::vector<testkit::EmulatedTask> tasks(const DisplayDesk& desk) {
  return testkit::read_emulated_displays(desk.places()).tasks;
}

const VerbCase verb_cases[] = {
    {"InstallOnAPcWithoutTheDevice",
     no_driver,
     false,
     {install},
     0,
     "pantalla virtual instalada\n",
     {},
     [](DisplayDesk& desk) {
       auto state = testkit::read_emulated_displays(desk.places());
       EXPECT_TRUE(state.virtual_driver.registered && state.virtual_driver.driver);
       std::vector<std::string> made;
       for (const auto& t : state.tasks) {
         made.push_back(t.name + " → " + t.command);
         EXPECT_EQ(t.run_level, "highest");
         // The account is USERDOMAIN and USERNAME from the desk's child environment, "CASA" and
         // "ana", joined by a backslash.
         EXPECT_EQ(t.account, "CASA\\ana");
       }
       EXPECT_EQ(made, (std::vector<std::string>{
                           "Larkspool\\RecargarPantallaVirtual → pnputil.exe /restart-device /deviceid Root\\MttVDD",
                           "Larkspool\\EncenderPantallaVirtual → pnputil.exe /enable-device /deviceid Root\\MttVDD",
                           "Larkspool\\ApagarPantallaVirtual → pnputil.exe /disable-device /deviceid Root\\MttVDD"}));
       EXPECT_EQ(read_file(desk.vdd_root() / "vdd_settings.xml"),
                 read_file(bin_dir() / "pantalla-virtual" / "vdd_settings.xml"));
       // Switched off until a session asks for it.
       EXPECT_EQ(desk.desktop(), at_rest);
     }},
    {"ASecondInstallReusesTheDeviceAndKeepsTheSettings",
     [](DisplayDesk& desk) {
       // Appends a mark to the settings file SetUp copied. The check then finds it at the end,
       // which would fail if the install wrote the stock file over the user's resolutions.
       std::ofstream(desk.vdd_root() / "vdd_settings.xml", std::ios::app) << "<!-- 2560×1600 del emparejamiento -->\n";
     },
     false,
     {install},
     0,
     "pantalla virtual instalada\n",
     {},
     [](DisplayDesk& desk) {
       auto changes = desk.journal_changes();
       EXPECT_EQ(count_prefix(changes, "dispositivo creado"), 0u);
       // The three tasks are created again although they exist, yet three remain in total: a
       // second install replaces them, while the device is reused and not created anew.
       EXPECT_EQ(count_prefix(changes, "tarea creada"), 3u);
       EXPECT_TRUE(testkit::read_emulated_displays(desk.places()).other_display_devices.empty());
       EXPECT_TRUE(
           read_file(desk.vdd_root() / "vdd_settings.xml").ends_with("<!-- 2560×1600 del emparejamiento -->\n"));
       EXPECT_EQ(tasks(desk).size(), 3u);
       EXPECT_EQ(desk.desktop(), at_rest);
     }},
    {"TheDeviceSearchIgnoresLetterCase",
     [](DisplayDesk& desk) { change(desk, [](auto& s) { s.virtual_driver.hardware_id = "ROOT\\MTTVDD"; }); },
     false,
     {install},
     0,
     "pantalla virtual instalada\n",
     {},
     [](DisplayDesk& desk) {
       EXPECT_EQ(count_prefix(desk.journal_changes(), "dispositivo creado"), 0u);
       // A search that respected case would miss "ROOT\MTTVDD", and the install would add a second
       // device.
       EXPECT_TRUE(testkit::read_emulated_displays(desk.places()).other_display_devices.empty());
     }},
    {"AFolderWithoutTheDriverAndNoSettingsFile",
     no_driver,
     true,
     {install},
     1,
     "",
     {"no se pudo dejar la lista de resoluciones: …"},
     [](DisplayDesk& desk) {
       // Shows the order of the install: the folder is made first, then the settings file is
       // copied, and a failure there stops it before any device is registered. The next case has a
       // settings file already, so it gets past that step and stops at the missing INF.
       EXPECT_TRUE(fs::is_directory(desk.vdd_root()));
       EXPECT_FALSE(fs::exists(desk.vdd_root() / "vdd_settings.xml"));
       EXPECT_FALSE(testkit::read_emulated_displays(desk.places()).virtual_driver.registered);
     }},
    {"AFolderWithoutTheDriverButASettingsFile",
     [](DisplayDesk&) {},
     true,
     {install},
     1,
     "",
     {"no está el fichero del controlador: {bare}/pantalla-virtual/MttVDD.inf"},
     [](DisplayDesk&) {}},
    {"TheSchedulerRefusesTheTasks",
     [](DisplayDesk& desk) {
       no_driver(desk);
       // All three creations are refused, so the warning names all three tasks. The driver itself
       // is in place by then, which is why the verb still exits with 0.
       change(desk, [](auto& s) { s.faults.refuse["schtasks_create"] = {1, 1, 1}; });
     },
     false,
     {install},
     0,
     "pantalla virtual instalada\n",
     {"aviso: no se pudieron crear estas tareas: " + all_tasks},
     [](DisplayDesk& desk) {
       EXPECT_TRUE(testkit::read_emulated_displays(desk.places()).virtual_driver.driver);
       EXPECT_TRUE(tasks(desk).empty());
     }},
    {"InstallWithoutAdministratorRights",
     [](DisplayDesk& desk) {
       no_driver(desk);
       change(desk, [](auto& s) { s.faults.no_admin_rights = true; });
     },
     false,
     {install},
     1,
     "",
     {"no se pudo registrar el dispositivo: Acceso denegado."},
     [](DisplayDesk& desk) { EXPECT_FALSE(testkit::read_emulated_displays(desk.places()).virtual_driver.registered); }},
    {"RemoveTheDeviceAndItsTasks",
     [](DisplayDesk&) {},
     false,
     {remove_verb},
     0,
     "pantalla virtual quitada\n",
     {},
     [](DisplayDesk& desk) {
       EXPECT_FALSE(testkit::read_emulated_displays(desk.places()).virtual_driver.registered);
       EXPECT_TRUE(tasks(desk).empty());
       // The driver's folder and its settings stay.
       EXPECT_TRUE(fs::exists(desk.vdd_root() / "vdd_settings.xml"));
     }},
    {"RemoveAVirtualDisplayInUse",
     [](DisplayDesk& desk) {
       change(desk, [](auto& s) { s.virtual_driver.enabled = true; });
       // The enabled display joins to the right of the others as a third one, without taking the
       // primary. ASSERT_EQ in this lambda leaves the lambda alone, not the test.
       ASSERT_EQ(desk.desktop(), at_rest.substr(0, at_rest.size() - std::string_view("sin virtual").size()) +
                                     "\\\\.\\DISPLAY3 1920×1080@60; virtual");
     },
     false,
     {remove_verb},
     0,
     "pantalla virtual quitada\n",
     {},
     [](DisplayDesk& desk) { EXPECT_EQ(desk.desktop(), at_rest); }},
    {"RemoveWithoutTheDevice",
     no_driver,
     false,
     {remove_verb},
     0,
     "pantalla virtual quitada\n",
     {},
     [](DisplayDesk& desk) { EXPECT_EQ(desk.desktop(), at_rest); }},
    {"RemovalRefused",
     [](DisplayDesk& desk) { change(desk, [](auto& s) { s.faults.no_admin_rights = true; }); },
     false,
     {remove_verb},
     1,
     "",
     {"no se pudo quitar el dispositivo: Acceso denegado."},
     [](DisplayDesk& desk) { EXPECT_TRUE(testkit::read_emulated_displays(desk.places()).virtual_driver.registered); }},
    {"TheRestoreVerbGoesFirst",
     [](DisplayDesk&) {},
     false,
     {remove_verb, "--restaurar-pantallas"},
     0,
     "",
     {},
     [](DisplayDesk& desk) {
       // When both verbs are given, the removal is not carried out at all: device and tasks
       // remain, and there is no output because nothing needed restoring.
       EXPECT_TRUE(testkit::read_emulated_displays(desk.places()).virtual_driver.registered);
       EXPECT_EQ(tasks(desk).size(), 3u);
     }},
};

class DriverVerbs : public DisplayDesk, public ::testing::WithParamInterface<VerbCase> {};

TEST_P(DriverVerbs, MessagesExitCodesAndThePc) {
  const auto& c = GetParam();
  c.arrange(*this);
  fs::path exe = program();
  fs::path bare = root_ / "sin-controlador";
  if (c.bare_folder) {
    // A copy of the program in a folder of its own; the tools stay where the build put them.
    fs::create_directories(bare);
    std::error_code ec;
    // Fails when the two folders lie on different file systems, hence the copy as a fallback.
    // Through a hard link /proc/self/exe names this folder, while a symbolic link would resolve to
    // the build folder.
    fs::create_hard_link(program(), bare / "larkspool", ec);
    if (ec) fs::copy_file(program(), bare / "larkspool");
    exe = bare / "larkspool";
  }
  // The copy finds the tools where the build put them, as its start reads LARKSPOOL_TOOLS_DIR.
  auto run = c.bare_folder ? run_program(exe, c.args, {{"LARKSPOOL_TOOLS_DIR", bin_dir().string()}})
                           : run_program(exe, c.args);
  EXPECT_EQ(run.exit_code, c.exit_code);
  EXPECT_EQ(run.out, c.out);
  auto err = split_lines(run.err);
  // Stops here on a different number of lines, since the loop below indexes both lists with the
  // same `i`.
  ASSERT_EQ(err.size(), c.err.size()) << run.err;
  for (std::size_t i = 0; i < err.size(); ++i) {
    std::string want = c.err[i];
    if (auto at = want.find("{bare}"); at != std::string::npos) want.replace(at, 6, bare.string());
    if (want.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its size is computed, not assumed to be 1.
      // After the prefix some text must follow: "no se pudo dejar la lista de resoluciones: " with
      // no reason behind it fails.
      want.resize(want.size() - std::string_view("…").size());
      EXPECT_TRUE(err[i].starts_with(want) && err[i].size() > want.size()) << err[i];
    } else {
      EXPECT_EQ(err[i], want);
    }
  }
  c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Verbs, DriverVerbs, ::testing::ValuesIn(verb_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace larkspool
