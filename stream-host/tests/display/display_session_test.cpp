// The session's display preparation and restore on the emulated PC, the roads back after a crashed
// session, and what the probe finds and notes.
#include "stream-host/tests/display/display_journal.h"
#include "testkit/displays/display_logon.h"

namespace larkspool::stream_host {
namespace {

using namespace display_journal;

// Runs the display side's coroutines to their end on a private io_context against the emulated PC,
// and turns the events they send into plain strings. A test seeds the displays, runs
// session_display_prepare, compares what was said and how the desktop stands, and then either
// hands the returned record to restore_after_session or drops it, which stands for a crash. The
// sender from SetUp goes into those calls, and lines() drains the matching receiver, so each check
// sees just what was said since the one before.
struct SessionDesk : ::testing::Test {
  void SetUp() override {
    // The virtual display's settings start with 1920×1080 alone. The 2560×1600 that several tests
    // ask for is therefore not there beforehand, and has to be in the list by the time the device
    // is brought in.
    write_vdd_settings("        <resolution><width>1920</width><height>1080</height></resolution>\n");
    HostConfig config;
    config.paired_path = host_folder() / "paired.json";
    config.ten_bit_encoder = true;
    config.hdr_capture = true;
    // Off here, so a resolution change has to come from the request's own flag, or from a test
    // that edits its copy of the configuration.
    config.match_client_resolution = false;
    shared = std::make_shared<const HostConfig>(config);
    auto [tx, rx] = core::mpsc_channel<stream_contract::HostEvent>();
    events = tx;
    receiver = std::make_unique<stream_contract::HostEventReceiver>(std::move(rx));
  }

  // Drives one coroutine to completion on the calling thread, so the test reads as plain
  // sequential code. An exception thrown inside the coroutine is kept in the future and thrown
  // again by get().
  template <class T>
  T run(asio::awaitable<T> task) {
    auto future = asio::co_spawn(context, std::move(task), asio::use_future);
    // run() leaves the context stopped once its work is done. Without the restart, a second task
    // in the same test would not be run and get() would wait for ever.
    context.restart();
    context.run();
    return future.get();
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // Takes what is queued and stops at the first empty answer, without waiting. Events other than
    // logs and display notes are taken off the queue and dropped, so they can't turn up in a later
    // call.
    while (auto event = receiver->try_recv()) {
      if (auto* log = std::get_if<stream_contract::HostEvent::Log>(&event->value)) out.push_back(log->text);
      if (auto* note = std::get_if<stream_contract::HostEvent::DisplayNote>(&event->value))
        out.push_back("nota " + note->display + ": " + stream_contract::mode_change_text(note->outcome));
    }
    return out;
  }

  // Edits a copy, so `shared` keeps the SetUp values for the rest of the test, and one test can
  // hold several configurations side by side.
  std::shared_ptr<const HostConfig> with_config(const std::function<void(HostConfig&)>& edit) {
    HostConfig config = *shared;
    edit(config);
    return std::make_shared<const HostConfig>(config);
  }

  // The service's share of a host with this configuration, for its display probe.
  std::shared_ptr<ServiceHost> probing_with(const std::function<void(HostConfig&)>& edit) {
    return std::make_shared<ServiceHost>(
        ServiceHost{.config = with_config(edit), .notices = std::make_shared<ServerNotices>()});
  }

  // What the display side is handed: the desk's clock, and a guardian that does nothing (this test
  // program would start itself again).
  DisplayParts parts() { return time.parts("/bin/true"); }

  // Time here is the test's own, which is why the expected lines can name an exact settling time
  // such as 400 ms.
  FakeDisplayTime time;
  asio::io_context context;
  // Declared after `context`, so it is destroyed before it.
  core::BlockingPool pool{2, core::program_log()};
  std::shared_ptr<const HostConfig> shared;  // the host configuration the display side reads
  std::optional<stream_contract::HostEventSender> events;
  std::unique_ptr<stream_contract::HostEventReceiver> receiver;
};

// Gives the index of the first change with this prefix, or the list's size when there is none. In
// a chain of "less than" checks that ends with one against the size, a missing change therefore
// fails too, instead of passing as a late one.
std::size_t position(const std::vector<std::string>& changes, std::string_view prefix) {
  for (std::size_t i = 0; i < changes.size(); ++i)
    if (changes[i].starts_with(prefix)) return i;
  return changes.size();
}

TEST_F(SessionDesk, AVirtualDisplaySessionWithHdrAndItsRestore) {
  testkit::seed_emulated_displays(pc(), with_virtual_driver(one_monitor()));
  auto before = desktop();
  // After the name come width, height and rate, then the mode (1 is extended, 0 leaves the virtual
  // display alone on the desktop), whether the client asks for HDR, and whether it asks to change
  // the PC's resolution.
  DisplayRequest request{"aparato", 2560, 1600, 60, 0, true, true};
  auto record = run(session_display_prepare(
      request, shared, *events, [] { return std::optional<std::string>("\\\\.\\DISPLAY1"); }, pool, parts()));
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "pantalla virtual: dispositivo traído para la sesión, ya con 2560×1600 en su lista",
          "pantalla: el aparato pide 2560×1600 · tu pantalla no admite esa resolución → se usa pantalla virtual",
          "monitor(es) del PC apartados mientras dura la sesión: DELL U2720Q (las ventanas se mudan a la "
          "virtual; vuelven al terminar)",
          "pantalla virtual «\\\\.\\DISPLAY2» lista a 2560×1600@60 (la que pide el aparato); es la única del escritorio",
          "pantalla: el aparato pide cambiar la resolución del PC: SÍ · el interruptor de este PC: apagado",
          "HDR: el aparato lo pidió; el HDR en \\\\.\\DISPLAY2: encendido para la sesión",
          "pantalla lista para la sesión (asentada en 400 ms)",
      }));
  // DISPLAY1 is missing from the text because the monitor was parked: the virtual display is the
  // one left on, and so it is the primary.
  EXPECT_EQ(desktop(), "\\\\.\\DISPLAY2 2560×1600@60 principal HDR; virtual");
  EXPECT_EQ(record.virtual_display_used, "\\\\.\\DISPLAY2");
  EXPECT_EQ(record.hdr_switched_on, "\\\\.\\DISPLAY2");

  // The witness and the next-logon entry are there before the monitor goes; the HDR witness before HDR.
  auto journal = testkit::read_display_journal(pc());
  // Each journal entry holds the witness files and next-logon entries as they stood at the moment
  // of that change. That makes the order testable: a witness written after the change would be
  // missing from its entry.
  for (const auto& entry : journal) {
    if (entry.change.starts_with("se apaga «DELL")) {
      // The whole list is compared, so the HDR witness must not be there yet: it belongs to a
      // later step. The HDR check below searches instead, as the attach witness may stand beside
      // it.
      EXPECT_EQ(entry.witness, std::vector<std::string>{"display-attached.txt"});
      EXPECT_EQ(entry.run_once, std::vector<std::string>{"LarkspoolDevolverPantallas"});
    }
    if (entry.change.starts_with("HDR encendido")) {
      EXPECT_NE(std::find(entry.witness.begin(), entry.witness.end(), "hdr-switched.txt"), entry.witness.end());
    }
  }

  // The journal goes on growing through the test. Its length here marks where the restore begins,
  // and the entries before it are cut off below so that the preparation's changes aren't taken for
  // the restore's.
  auto mark = testkit::read_display_journal(pc()).size();
  run(restore_after_session(std::move(record), shared, *events, pool, parts()));
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "HDR: el HDR en \\\\.\\DISPLAY2 apagado de nuevo (lo encendió la sesión)",
                         "pantalla(s) del PC devueltas",
                         "escritorio en reposo: pantalla virtual apagada y la principal de vuelta en tu monitor",
                         "pantalla virtual retirada del sistema: tu lista de pantallas vuelve a tener solo las tuyas",
                         "pantallas del PC recogidas; el escritorio queda como estaba",
                     }));
  auto changes = journal_changes();
  changes.erase(changes.begin(), changes.begin() + static_cast<std::ptrdiff_t>(mark));
  // The order matters: HDR goes off while the virtual display is still there to be switched, and
  // the monitor is lit before the virtual display goes dark, so the desktop has a display to stand
  // on throughout. The device leaves the system last.
  auto hdr = position(changes, "HDR apagado"), back = position(changes, "se enciende «DELL"),
       rest = position(changes, "se apaga «VDD"), gone = position(changes, "pantalla virtual desaparece");
  EXPECT_LT(hdr, back);
  EXPECT_LT(back, rest);
  EXPECT_LT(rest, gone);
  EXPECT_LT(gone, changes.size());
  EXPECT_EQ(desktop(), before);
  // With both witnesses and the next-logon entry gone, a later start or logon finds nothing to
  // undo and leaves the desktop alone.
  EXPECT_FALSE(fs::exists(host_folder() / attach_witness_name));
  EXPECT_FALSE(fs::exists(host_folder() / hdr_witness_name));
  EXPECT_TRUE(testkit::run_once_entries(pc()).empty());
}

TEST_F(SessionDesk, ExtendedModeKeepsTheMonitorAndGivesThePrimaryBack) {
  testkit::seed_emulated_displays(pc(), with_virtual_driver(one_monitor()));
  auto before = desktop();
  // Mode 1 asks for the extended desktop. Both displays stay on and the virtual one takes over as
  // primary, so the restore has a primary to give back as well as a display to remove.
  DisplayRequest request{"aparato", 2560, 1600, 60, 1, false, true};
  auto record = run(session_display_prepare(request, shared, *events, nullptr, pool, parts()));
  auto said = lines();
  EXPECT_NE(
      std::find(said.begin(), said.end(), "modo extendido: el monitor del PC se queda encendido (lo pidió el aparato)"),
      said.end());
  EXPECT_NE(
      std::find(
          said.begin(), said.end(),
          "la pantalla del aparato es ahora la principal (antes lo era \\\\.\\DISPLAY1; se devuelve al terminar)"),
      said.end());
  // Third from the end: with no HDR asked for there is no HDR line, so just two lines follow it,
  // the one on who asked for the resolution change and the closing "pantalla lista".
  EXPECT_EQ(
      said[said.size() - 3],
      "pantalla virtual «\\\\.\\DISPLAY2» lista a 2560×1600@60 (la que pide el aparato); junto al monitor del PC");
  EXPECT_EQ(desktop(), "\\\\.\\DISPLAY1 1920×1080@60; \\\\.\\DISPLAY2 2560×1600@60 principal; virtual");
  run(restore_after_session(std::move(record), shared, *events, pool, parts()));
  EXPECT_EQ(desktop(), before);
  EXPECT_FALSE(fs::exists(host_folder() / attach_witness_name));
}

TEST_F(SessionDesk, AnOwnModeChangeAndHdrSwitchedOffComeBack) {
  auto system = one_monitor();
  system.targets[0].hdr.enabled = true;
  testkit::seed_emulated_displays(pc(), system);
  auto before = desktop();
  // The client's flag is false in this request and the PC's own switch is on. Either of the two is
  // enough to allow a mode change; the first test has them the other way round.
  auto host = with_config([](HostConfig& c) { c.match_client_resolution = true; });
  // The monitor itself offers 2560×1440, unlike the 2560×1600 of the tests above, so its mode is
  // changed and no virtual display is needed. HDR was on and isn't asked for, so it is switched
  // off too.
  DisplayRequest request{"aparato", 2560, 1440, 60, 0, false, false};
  auto record = run(session_display_prepare(
      request, host, *events, [] { return std::optional<std::string>("\\\\.\\DISPLAY1"); }, pool, parts()));
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "pantalla: el aparato pide 2560×1440 · tu propia pantalla admite esa resolución, así que se le "
                "cambia el modo → NO hace falta pantalla virtual",
                "pantalla: el aparato pide cambiar la resolución del PC: no · el interruptor de este PC: encendido",
                "pantalla: \\\\.\\DISPLAY1 pasa de 1920×1080@60 a 2560×1440@60 para la sesión; volverá a "
                "1920×1080@60 al terminar",
                "nota \\\\.\\DISPLAY1: pasó a 2560×1440@60 (antes 1920×1080@60)",
                "HDR: el aparato NO lo pidió y el HDR estaba encendido en \\\\.\\DISPLAY1: apagado para la "
                "sesión (se vuelve a encender al terminar)",
                "pantalla lista para la sesión (asentada en 400 ms)",
            }));
  EXPECT_TRUE(fs::exists(host_folder() / hdr_witness_name));
  run(restore_after_session(std::move(record), host, *events, pool, parts()));
  // The mode comes back before HDR is switched on again.
  EXPECT_EQ(lines(),
            (std::vector<std::string>{
                "pantalla: \\\\.\\DISPLAY1 devuelta a 1920×1080@60",
                "HDR: el HDR en \\\\.\\DISPLAY1 encendido de nuevo (lo apagó la sesión porque el aparato no lo quería)",
                "pantallas del PC recogidas; el escritorio queda como estaba",
            }));
  EXPECT_EQ(desktop(), before);
  EXPECT_FALSE(fs::exists(host_folder() / hdr_witness_name));
}

// No road back, no change: the session streams the PC's own desktop as it is.
TEST_F(SessionDesk, AWitnessThatCannotBeWrittenChangesNoDisplay) {
  struct Case {
    const char* name;
    const char* state_folder;  // the session's host folder, under the test's own
    bool folder_is_a_file;     // else the witness's own name is a folder
  };
  // Two ways to make the write fail: a folder already has the witness's name, or the host folder's
  // path is a plain file, so nothing can be created under it.
  const Case cases[] = {{"witness is a folder", "folder-witness", false}, {"folder is a file", "file-folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::seed_emulated_displays(pc(), with_virtual_driver(one_monitor()));
    auto folder = host_folder() / c.state_folder;
    if (c.folder_is_a_file) {
      fs::create_directories(folder.parent_path());
      std::ofstream(folder) << "not a folder";
    } else {
      fs::create_directories(folder / attach_witness_name);
    }
    auto steered = parts();
    // Just the folder differs from the usual parts; the clock and the emulated PC stay the same,
    // so the failed write is the one reason for the different outcome.
    steered.host_folder = folder;
    auto before = desktop();
    // The desktop text alone would miss a change that was made and then undone. An equal journal
    // length shows that no change was made at all.
    auto journal_before = journal_changes().size();
    DisplayRequest request{"aparato", 2560, 1600, 60, 0, true, true};
    auto record = run(session_display_prepare(
        request, shared, *events, [] { return std::optional<std::string>("\\\\.\\DISPLAY1"); }, pool, steered));
    auto said = lines();
    // One line means the preparation ended there, without going on to HDR or the closing "pantalla
    // lista". The assert also guards the indexing below.
    ASSERT_EQ(said.size(), 1u);
    // The start and the end are checked apart because the reason for the failure stands between
    // them in brackets, and its wording isn't fixed here.
    EXPECT_TRUE(said[0].starts_with("pantalla: no se puede escribir el testigo que devuelve las pantallas ("))
        << said[0];
    EXPECT_TRUE(said[0].ends_with("); no se cambia ninguna y se transmite el escritorio tal cual")) << said[0];
    EXPECT_EQ(desktop(), before);
    EXPECT_EQ(journal_changes().size(), journal_before);
    EXPECT_TRUE(testkit::run_once_entries(pc()).empty());
    // An empty record leaves a later restore with nothing to take back.
    EXPECT_TRUE(record.parked.empty());
    EXPECT_TRUE(record.attached.empty());
    EXPECT_FALSE(record.virtual_display_used);  // the capture stays on the PC's own display
    EXPECT_FALSE(record.mode);
    EXPECT_FALSE(record.hdr_switched_on);
    fs::remove_all(folder);
  }
}

// Neither way is HDR switched without the witness that switches it back after a crash.
TEST_F(SessionDesk, AnHdrWitnessThatCannotBeWrittenLeavesHdrAsItIs) {
  struct Case {
    const char* name;
    bool asked;        // the client asks for HDR
    bool enabled;      // el HDR on the monitor before the session
    const char* said;  // how the HDR line starts
  };
  const Case cases[] = {
      {"asked, off", true, false,
       "HDR: el aparato lo pidió, pero en \\\\.\\DISPLAY1 no se puede encender el HDR (no se pudo escribir el "
       "testigo que lo vuelve a apagar: "},
      {"not asked, on", false, true,
       "HDR: el aparato NO lo pidió y el HDR está encendido en \\\\.\\DISPLAY1, pero no se pudo apagar (no se "
       "pudo escribir el testigo que lo vuelve a encender: "},
  };
  auto folder = host_folder() / "hdr-folder-witness";
  fs::create_directories(folder / hdr_witness_name);  // a folder where the witness goes: no rename into place
  auto steered = parts();
  steered.host_folder = folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = one_monitor();
    system.targets[0].hdr.enabled = c.enabled;
    testkit::seed_emulated_displays(pc(), system);
    auto before = desktop();
    auto journal_before = journal_changes().size();
    // 1920×1080 is the size the monitor already has, and no resolution change is asked for, so HDR
    // is the one thing the session could touch.
    DisplayRequest request{"aparato", 1920, 1080, 60, 0, c.asked, false};
    auto record = run(session_display_prepare(
        request, shared, *events, [] { return std::optional<std::string>("\\\\.\\DISPLAY1"); }, pool, steered));
    auto said = lines();
    auto hdr_line = std::find_if(said.begin(), said.end(), [](const std::string& l) { return l.starts_with("HDR:"); });
    // Stops the test before the iterator is read if no HDR line was said.
    ASSERT_NE(hdr_line, said.end());
    EXPECT_TRUE(hdr_line->starts_with(c.said)) << *hdr_line;
    EXPECT_EQ(said.back(), "pantalla lista para la sesión (sin cambios)");  // the stream goes on as it is
    EXPECT_EQ(desktop(), before);
    EXPECT_EQ(journal_changes().size(), journal_before);
    EXPECT_FALSE(record.hdr_switched_on);
    EXPECT_FALSE(record.hdr_switched_off);
  }
  fs::remove_all(folder);
}

// One undo puts HDR back either way the session switched it, and says which way a refusal left it.
TEST_F(SessionDesk, TheHdrUndoGoesEitherWayAndSaysWhenItIsRefused) {
  struct Case {
    const char* name;
    bool switched_on;  // the session switched HDR on (else off)
    bool refused;
    const char* starts;
    const char* ends;
  };
  // Both directions, each once taken back and once refused. The refused lines must end by telling
  // the person what to do in the display settings, since the program could not do it.
  const Case cases[] = {
      {"on, taken back", true, false, "HDR: el HDR en \\\\.\\DISPLAY1 apagado de nuevo (lo encendió la sesión)", ""},
      {"off, taken back", false, false,
       "HDR: el HDR en \\\\.\\DISPLAY1 encendido de nuevo (lo apagó la sesión porque el aparato no lo quería)", ""},
      {"on, refused", true, true, "HDR: no se pudo apagar el HDR en \\\\.\\DISPLAY1 (",
       "); si tu escritorio se ve distinto, apágalo en los ajustes de pantalla"},
      {"off, refused", false, true, "HDR: no se pudo volver a encender el HDR en \\\\.\\DISPLAY1 (",
       "); enciéndelo en los ajustes de pantalla del escritorio"},
  };
  auto witness = host_folder() / hdr_witness_name;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto system = one_monitor();
    system.targets[0].hdr.enabled = c.switched_on;  // as the session left it
    // Makes the emulated PC turn down the call that switches HDR, so the undo is tried and fails.
    if (c.refused) system.faults.refuse["set_advanced_color"] = {-5};
    testkit::seed_emulated_displays(pc(), system);
    // No preparation runs in this test. The witness, the record and the monitor's HDR state are
    // set by hand to what a session would have left.
    ASSERT_TRUE(write_hdr_witness(witness, "\\\\.\\DISPLAY1", c.switched_on));
    DisplayRestore record;
    (c.switched_on ? record.hdr_switched_on : record.hdr_switched_off) = "\\\\.\\DISPLAY1";
    run(restore_after_session(std::move(record), shared, *events, pool, parts()));
    auto said = lines();
    ASSERT_EQ(said.size(), 2u);
    // Where `ends` is empty, ends_with holds for any text, so the cases that succeed are judged by
    // their start.
    EXPECT_TRUE(said[0].starts_with(c.starts) && said[0].ends_with(c.ends)) << said[0];
    EXPECT_EQ(said[1], "pantallas del PC recogidas; el escritorio queda como estaba");
    // Switched on and refused gives true: HDR is still on. Switched on and taken back gives false.
    // Switched off and taken back gives true, as HDR is on again, and switched off and refused
    // gives false.
    bool hdr_now = c.switched_on == c.refused;  // a refusal leaves it as the session had it
    EXPECT_EQ(desktop(), hdr_now ? "\\\\.\\DISPLAY1 1920×1080@60 principal HDR; sin virtual"
                                 : "\\\\.\\DISPLAY1 1920×1080@60 principal; sin virtual");
    // The witness goes even after a refusal, so a later start doesn't try the same undo again; the
    // line has already told the person.
    EXPECT_FALSE(fs::exists(witness));
  }
}

TEST_F(SessionDesk, NothingAskedChangesNothing) {
  testkit::seed_emulated_displays(pc(), one_monitor());
  // 1280×720 differs from the desktop's 1920×1080, but neither the client nor the PC's switch asks
  // for a change, so the difference alone moves nothing.
  DisplayRequest request{"aparato", 1280, 720, 60, 0, false, false};
  (void)run(session_display_prepare(request, shared, *events, nullptr, pool, parts()));
  EXPECT_EQ(
      lines(),
      (std::vector<std::string>{
          "pantalla: el aparato pide 1280×720 · nadie ha pedido cambiar la resolución del PC → NO hace falta pantalla virtual",
          "pantalla: el aparato pide cambiar la resolución del PC: no · el interruptor de este PC: apagado",
          "pantalla lista para la sesión (sin cambios)",
      }));
}

// A session that parked the monitor and switched HDR on, left behind by a process that died.
void crashed_session(SessionDesk& desk) {
  // Seeds the PC afresh with the same displays its callers seeded, so the desktop text they took
  // beforehand still describes the state to return to. The record returned by the preparation is
  // then dropped, and what remains is what a crash leaves: the witnesses, the next-logon entry and
  // the changed displays.
  testkit::seed_emulated_displays(pc(), with_virtual_driver(one_monitor()));
  DisplayRequest request{"aparato", 2560, 1600, 60, 0, true, true};
  (void)desk.run(session_display_prepare(request, desk.shared, *desk.events, nullptr, desk.pool, desk.parts()));
  (void)desk.lines();
}

TEST_F(SessionDesk, TheVerbPutsBackWhatACrashedSessionLeft) {
  testkit::seed_emulated_displays(pc(), with_virtual_driver(one_monitor()));
  auto before = desktop();
  crashed_session(*this);
  std::vector<std::string> said;
  // This road has no record to work from and sends no host events. It finds what to undo from what
  // was left behind, and speaks through the callback.
  restore_displays_now(parts(), false, [&](const std::string& line) { said.push_back(line); });
  EXPECT_EQ(said, (std::vector<std::string>{"pantallas devueltas (\\\\.\\DISPLAY2)", "pantalla virtual retirada"}));
  EXPECT_EQ(desktop(), before);
  EXPECT_TRUE(testkit::run_once_entries(pc()).empty());
  EXPECT_FALSE(fs::exists(host_folder() / attach_witness_name));
  EXPECT_FALSE(fs::exists(host_folder() / hdr_witness_name));
}

TEST_F(SessionDesk, TheStartPutsBackWhatACrashedSessionLeft) {
  testkit::seed_emulated_displays(pc(), with_virtual_driver(one_monitor()));
  auto before = desktop();
  crashed_session(*this);
  // The leftover virtual display goes in a job of its own, as the bridge start runs it.
  testkit::CapturedLog log;
  // True tells that the desktop was put back. It comes first, so the monitor is on again before
  // the next call removes the virtual display.
  ASSERT_TRUE(restore_displays_at_start(parts(), log.log()));
  remove_leftover_virtual_display(parts(), log.log());
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "pantalla: se ha devuelto el escritorio a su sitio (la sesión anterior no llegó a "
                             "hacerlo; «\\\\.\\DISPLAY2»)",
                             "pantalla: se ha retirado una pantalla virtual que quedó suelta en el sistema",
                         }));
  EXPECT_FALSE(stream_contract::virtual_monitor_present(pc()));
  EXPECT_EQ(desktop(), before);
  EXPECT_TRUE(testkit::run_once_entries(pc()).empty());
}

TEST_F(SessionDesk, TheVerbAndTheStartSwitchHdrBackOn) {
  auto system = one_monitor();
  system.targets[0].hdr.enabled = true;
  for (bool verb : {true, false}) {
    // Seeded again on each pass, so the second road starts from HDR on and not from what the first
    // one left.
    testkit::seed_emulated_displays(pc(), system);
    auto before = desktop();
    DisplayRequest request{"aparato", 1920, 1080, 60, 0, false, false};
    (void)run(session_display_prepare(
        request, shared, *events, [] { return std::optional<std::string>("\\\\.\\DISPLAY1"); }, pool, parts()));
    // Makes sure the session really switched HDR off; otherwise the check after the restore would
    // hold without anything having been put back.
    EXPECT_NE(desktop(), before);
    if (verb) {
      std::vector<std::string> said;
      restore_displays_now(parts(), false, [&](const std::string& line) { said.push_back(line); });
      EXPECT_EQ(said, std::vector<std::string>{"el HDR encendido de nuevo en \\\\.\\DISPLAY1"});
    } else {
      testkit::CapturedLog log;
      // False although HDR was switched back on: the answer speaks of displays put back in place,
      // and here none had been moved.
      EXPECT_FALSE(restore_displays_at_start(parts(), log.log()));
      EXPECT_EQ(log.lines(), std::vector<std::string>{"pantalla: se ha vuelto a encender el HDR en \\\\.\\DISPLAY1 (lo "
                                                      "apagó una sesión anterior que no llegó a encenderlo)"});
    }
    EXPECT_EQ(desktop(), before);
    EXPECT_FALSE(fs::exists(host_folder() / hdr_witness_name));
  }
}

TEST_F(SessionDesk, ProbeFindingsAndNotes) {
  auto [notes_tx, notes_rx] = core::mpsc_channel<ServerEvent>();
  // Without the virtual display the probe has to look at the PC's own displays, and without a
  // 10-bit encoder HDR isn't announced even where the display is ready for it.
  auto host = probing_with([](HostConfig& c) {
    c.virtual_display = false;
    c.ten_bit_encoder = false;
  });
  host->notices->sender.set(notes_tx);
  auto system = one_monitor();
  system.targets[0].hdr.enabled = true;
  testkit::seed_emulated_displays(pc(), system);
  auto probe = probe_display_capture(*host, system_display_source(pc()));
  EXPECT_FALSE(probe.announced());
  (void)probe_display_capture(*host, system_display_source(pc()));
  auto note = notes_rx.try_recv();
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<ServerEvent::Note>(note->value).text,
            "HDR: la pantalla \\\\.\\DISPLAY1 ya está en HDR · codificador de 10 bits NO · no se anuncia");
  EXPECT_FALSE(notes_rx.try_recv());  // the same finding once
  (void)set_display_hdr(parts(), "\\\\.\\DISPLAY1", false);
  (void)probe_display_capture(*host, system_display_source(pc()));
  // The finding changed when HDR was switched off on the display, so a new note goes out, where
  // the repeated probe before it stayed silent.
  EXPECT_EQ(
      std::get<ServerEvent::Note>(notes_rx.try_recv()->value).text,
      "HDR: la pantalla \\\\.\\DISPLAY1 admite HDR (la sesión lo encenderá) · codificador de 10 bits NO · no se anuncia");

  // The configured display is DISPLAY2, which this one-monitor PC doesn't have. The probe then
  // answers that no display is on and does not fall back to DISPLAY1, which is lit.
  auto configured = probing_with([](HostConfig& c) {
    c.virtual_display = false;
    c.capture_display = "  \\\\.\\display2 ";
  });
  EXPECT_EQ(std::get<HdrProbe::NoHdr>(probe_display_capture(*configured, system_display_source(pc())).outcome).reason,
            "no hay ninguna pantalla encendida");
  // A display system without HDR control (X) is never asked a display's HDR.
  auto without_control = system_display_source(pc());
  // The HDR query is replaced by one that fails the test when called, so this checks that the
  // probe asks about control first and stops there, as well as the reason it gives.
  without_control.hdr_control = [] { return false; };
  without_control.hdr = [](std::string_view) -> std::optional<platform::DisplayHdrState> {
    ADD_FAILURE() << "asked the HDR of a display system without HDR control";
    return std::nullopt;
  };
  EXPECT_EQ(std::get<HdrProbe::NoHdr>(probe_display_capture(*host, without_control).outcome).reason,
            "XRandR no enciende ni apaga el HDR");
  // On the virtual route HDR is announced even though the monitor's own HDR was switched off
  // above: the answer doesn't rest on the PC's displays.
  auto virtual_route = probing_with([](HostConfig& c) { c.virtual_display = true; });
  EXPECT_TRUE(std::holds_alternative<HdrProbe::VirtualDisplay>(
      probe_display_capture(*virtual_route, system_display_source(pc())).outcome));
  EXPECT_TRUE(probe_display_capture(*virtual_route, system_display_source(pc())).announced());
}

// A capture that never delivers HDR (the X capture) announces none, whatever the displays offer:
// the virtual display that declares HDR, a display already in HDR.
TEST_F(SessionDesk, NoHdrIsAnnouncedThatTheCaptureCannotDeliver) {
  auto [notes_tx, notes_rx] = core::mpsc_channel<ServerEvent>();
  auto system = one_monitor();
  system.targets[0].hdr.enabled = true;
  testkit::seed_emulated_displays(pc(), system);
  for (bool virtual_display : {true, false}) {
    SCOPED_TRACE(virtual_display);
    // Each pass makes a new host with notices of its own, so the same note goes out again; on a
    // single host the second one would be held back as a repeat.
    auto host = probing_with([&](HostConfig& c) {
      c.virtual_display = virtual_display;
      c.hdr_capture = false;
    });
    host->notices->sender.set(notes_tx);
    auto probe = probe_display_capture(*host, system_display_source(pc()));
    EXPECT_FALSE(probe.announced());
    auto* none = std::get_if<HdrProbe::NoHdr>(&probe.outcome);
    ASSERT_NE(none, nullptr);
    EXPECT_EQ(none->reason, "la captura de este escritorio (X) no entrega imágenes HDR, solo de 8 bits");
    auto note = notes_rx.try_recv();
    ASSERT_TRUE(note);
    // The encoder is able here and the display is in HDR, yet the capture alone decides: one part
    // that can't carry HDR is enough to leave it unannounced.
    EXPECT_EQ(std::get<ServerEvent::Note>(note->value).text,
              "HDR: sin pantalla HDR: la captura de este escritorio (X) no entrega imágenes HDR, solo de 8 bits · "
              "codificador de 10 bits sí · no se anuncia");
  }
}

}  // namespace
}  // namespace larkspool::stream_host
