// The roads back from a session the host never finished, each through the real program: the
// guardian, --restaurar-pantallas, the next start and the next logon; and the virtual display
// driver's verbs. Every process shares the emulated PC through the state file in the test's own
// data folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/desktop/autostart.h"
#include "platform/display/displays.h"
#include "platform/display/displays_emulated.h"
#include "platform/process/process.h"
#include "stream-host/contract/display_enumeration.h"
#include "stream-host/display/restore_roads.h"
#include "stream-host/display/witness_files.h"
#include "stream-host/state/host_config.h"
#include "stream-host/tests/display/display_desk.h"
#include "testkit/desktop/display_logon.h"
#include "testkit/eventually.h"
#include "testkit/net/ports.h"

extern char** environ;

namespace larkspool {
namespace {

namespace fs = std::filesystem;
using platform::EmulatedDisplaySystem;

fs::path bin_dir() { return fs::read_symlink("/proc/self/exe").parent_path(); }
fs::path program() { return bin_dir() / "larkspool"; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a user sees of the desktop: the active displays with mode, primary and HDR, and whether a
// virtual display exists at all.
std::string desktop() {
  std::string text;
  for (const auto& d : stream_host::enumerate_displays()) {
    if (!d.active) continue;
    auto hdr = stream_host::read_display_hdr_state(d.device);
    text += fmt::format("{} {}×{}@{}{}{}; ", d.device, d.width, d.height, d.refresh, d.primary ? " principal" : "",
                        hdr && hdr->enabled ? " HDR" : "");
  }
  return text + (stream_host::virtual_monitor_present() ? "virtual" : "sin virtual");
}

std::vector<std::string> journal_changes() {
  std::vector<std::string> changes;
  for (auto& entry : platform::read_display_journal()) changes.push_back(entry.change);
  return changes;
}

std::size_t count_prefix(const std::vector<std::string>& changes, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(changes.begin(), changes.end(), [&](const std::string& c) { return c.starts_with(prefix); }));
}

// Pid of the process whose arguments are exactly `args` after the program; 0 when none runs.
pid_t find_process(const std::vector<std::string>& args) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = read_file(entry.path() / "cmdline");
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < cmdline.size();) {
      auto end = cmdline.find('\0', start);
      argv.push_back(cmdline.substr(start, end - start));
      start = end == std::string::npos ? cmdline.size() : end + 1;
    }
    if (argv.size() == args.size() + 1 && std::equal(args.begin(), args.end(), argv.begin() + 1))
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

// Exit code of a child (or of an orphan handed to this process), or -1 when it did not end in time.
int wait_exit(pid_t pid) {
  int status = 0;
  if (!testkit::eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; })) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct ProgramRun {
  int exit_code = -1;
  std::string out, err;
};

ProgramRun run_program(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = platform::run_and_wait(argv, std::chrono::seconds(60));
  if (!ran) return {};
  return {ran->exit_code, ran->out, ran->err};
}

// The user's desk: an HDR-capable monitor at 144 Hz, primary, and a second one at 2560×1440 to its
// right, so a restore that loses a mode, the primary or the order shows.
EmulatedDisplaySystem two_monitors() {
  auto system = stream_host::testing::one_monitor();
  system.devices[0].current = system.devices[0].registry = {1920, 1080, 144};
  platform::add_emulated_monitor(system, "NVIDIA GeForce", "LG 27GL850", {{1920, 1080, 60}, {2560, 1440, 60}},
                                 {2560, 1440, 60});
  return system;
}

// A PC with two monitors and the virtual display driver installed and switched off, in
// a data folder of the test's own (its config.ini, the display state, the witness files, the
// run-once entries and the driver's folder all inside it).
struct DisplayDesk : ::testing::Test {
  void SetUp() override {
    // An orphaned guardian comes to this process, which can then wait for it and read its code.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    root_ = fs::temp_directory_path() / fmt::format("larkspool-roads-{}-{}", ::getpid(), name);
    fs::remove_all(root_);
    fs::create_directories(root_ / "local" / "Larkspool");
    ::setenv("LOCALAPPDATA", (root_ / "local").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("LARKSPOOL_VDD_ROOT", (root_ / "VirtualDisplayDriver").c_str(), 1);
    ::setenv("LARKSPOOL_UPDATE_URL", "http://127.0.0.1:1", 1);
    ::setenv("LARKSPOOL_RENDEZVOUS", "127.0.0.1:1", 1);
    ::setenv("LARKSPOOL_PUBLIC_IP_URLS", "", 1);
    ::setenv("USERDOMAIN", "CASA", 1);
    ::setenv("USERNAME", "ana", 1);
    ::unsetenv("LARKSPOOL_TOOLS_DIR");
    ::unsetenv("LARKSPOOL_DISPLAYS_STATE");
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    // The streaming host stays off (its fixed ports would collide between parallel tests); the
    // phone server is a closed loopback port.
    std::ofstream(data() / "config.ini") << "host_enabled=0\nserver=127.0.0.1:1\nservers=127.0.0.1:1\n";
    platform::seed_emulated_displays(stream_host::testing::with_virtual_driver(two_monitors()));
    fs::create_directories(vdd_root());
    fs::copy_file(bin_dir() / "pantalla-virtual" / "vdd_settings.xml", vdd_root() / "vdd_settings.xml");
  }

  void TearDown() override {
    // A guardian left by a failed test would restore into a folder that is going away.
    if (session_ > 0)
      if (pid_t left = guardian(); left > 0) ::kill(left, SIGKILL);
    for (pid_t pid : started_) {
      if (::kill(pid, SIGKILL) == 0) (void)::waitpid(pid, nullptr, 0);
    }
    // Orphans handed to this process are reaped here.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    fs::remove_all(root_);
  }

  fs::path data() const { return root_ / "local" / "Larkspool"; }
  fs::path vdd_root() const { return root_ / "VirtualDisplayDriver"; }
  fs::path host_dir() const { return stream_host::host_state_dir(); }

  bool witnesses_gone() const {
    return !fs::exists(host_dir() / stream_host::attach_witness_name) &&
           !fs::exists(host_dir() / stream_host::hdr_witness_name);
  }

  pid_t spawn(const fs::path& exe, const std::vector<std::string>& args, int out_fd) {
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }

  // A host mid-session: the preparation done in a process that then waits to be killed. Its
  // lines, up to "preparada".
  std::vector<std::string> start_session(const std::string& kind) {
    int pipe_fds[2];
    EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    session_ = spawn(bin_dir() / "display-session", {program().string(), kind}, pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string text;
    std::vector<std::string> lines;
    char buffer[512];
    for (;;) {
      pollfd watch{pipe_fds[0], POLLIN, 0};
      if (::poll(&watch, 1, static_cast<int>(std::chrono::milliseconds(testkit::wait_guard).count())) <= 0) break;
      auto n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
      bool ready = false;
      for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1)) {
        lines.push_back(text.substr(0, end));
        ready = ready || lines.back() == "preparada";
      }
      if (ready) break;
    }
    ::close(pipe_fds[0]);
    return lines;
  }

  pid_t guardian() const { return find_process({"--guardian", std::to_string(session_)}); }

  fs::path root_;
  pid_t session_ = -1;
  std::vector<pid_t> started_;
};

// ---- the roads back ----

enum class Session { VirtualHdr, HdrOff };
enum class Road { Guardian, Verb, Start, Logon };

struct RoadCase {
  const char* name;
  Session session;
  Road road;
  std::vector<std::string> lines;  // the road's own lines, in order
};

const RoadCase road_cases[] = {
    {"GuardianAfterTheHostIsKilled", Session::VirtualHdr, Road::Guardian, {}},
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
    {"VerbAfterAnHdrOffSession", Session::HdrOff, Road::Verb, {"«Usar HDR» encendido de nuevo en \\\\.\\DISPLAY1"}},
    {"StartAfterAnHdrOffSession",
     Session::HdrOff,
     Road::Start,
     {"pantalla: se ha vuelto a encender «Usar HDR» en \\\\.\\DISPLAY1 (lo apagó una sesión anterior que no llegó "
      "a encenderlo)"}},
};

class RestoreRoads : public DisplayDesk, public ::testing::WithParamInterface<RoadCase> {};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The program log's lines without their time stamps, in order.
std::vector<std::string> log_lines(const fs::path& log) {
  std::vector<std::string> lines;
  for (auto& line : split_lines(read_file(log))) {
    auto space = line.find(' ');
    lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
  }
  return lines;
}

bool in_order(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  auto at = all.begin();
  for (const auto& line : wanted) {
    at = std::find(at, all.end(), line);
    if (at == all.end()) return false;
    ++at;
  }
  return true;
}

TEST_P(RestoreRoads, PutTheDesktopBackAsItWas) {
  const auto& c = GetParam();
  if (c.session == Session::HdrOff) {
    platform::change_emulated_displays("HDR encendido por el usuario",
                                       [](EmulatedDisplaySystem& s) { s.targets[0].hdr.enabled = true; });
  }
  auto before = desktop();

  auto said = start_session(c.session == Session::VirtualHdr ? "virtual-hdr" : "hdr-off");
  ASSERT_FALSE(said.empty());
  ASSERT_EQ(said.back(), "preparada") << ::testing::PrintToString(said);
  if (c.session == Session::VirtualHdr) {
    ASSERT_EQ(desktop(), "\\\\.\\DISPLAY3 2560×1600@60 principal HDR; virtual")
        << ::testing::PrintToString(said) << ::testing::PrintToString(journal_changes());
    ASSERT_TRUE(fs::exists(host_dir() / stream_host::attach_witness_name));
    ASSERT_TRUE(fs::exists(host_dir() / stream_host::hdr_witness_name));
    auto entries = platform::list_run_once();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].argv, (std::vector<std::string>{program().string(), "--restaurar-pantallas"}));
  } else {
    ASSERT_EQ(desktop(), "\\\\.\\DISPLAY1 1920×1080@144 principal; \\\\.\\DISPLAY2 2560×1440@60; sin virtual")
        << ::testing::PrintToString(said) << ::testing::PrintToString(journal_changes());
    ASSERT_TRUE(fs::exists(host_dir() / stream_host::hdr_witness_name));
  }

  pid_t watcher = 0;
  if (c.session == Session::VirtualHdr) {
    ASSERT_TRUE(testkit::eventually([&] { return (watcher = guardian()) > 0; })) << "no guardian runs";
  }
  if (c.road != Road::Guardian && watcher > 0) ASSERT_EQ(::kill(watcher, SIGKILL), 0);
  ASSERT_EQ(::kill(session_, SIGKILL), 0);
  ASSERT_EQ(wait_exit(session_), 128 + SIGKILL);

  switch (c.road) {
    case Road::Guardian: {
      // The guardian sees the host end, puts everything back and ends with code 0.
      EXPECT_EQ(wait_exit(watcher), 0);
      break;
    }
    case Road::Verb: {
      if (watcher > 0) (void)::waitpid(watcher, nullptr, 0);  // already dead: only its status is left
      ASSERT_FALSE(witnesses_gone());
      auto run = run_program(program(), {"--restaurar-pantallas"});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(split_lines(run.err), c.lines);
      break;
    }
    case Road::Start: {
      if (watcher > 0) (void)::waitpid(watcher, nullptr, 0);
      ::setenv("LARKSPOOL_UI_PORT", std::to_string(testkit::free_port()).c_str(), 1);
      pid_t started = spawn(program(), {"--tray"}, -1);
      auto log = data() / "larkspool-puente.log";
      EXPECT_TRUE(testkit::eventually([&] { return in_order(log_lines(log), c.lines); }))
          << read_file(log);
      // The leftover virtual display goes on a thread of its own, after its line.
      EXPECT_TRUE(testkit::eventually([&] { return desktop() == before; })) << desktop();
      ::kill(started, SIGTERM);
      EXPECT_EQ(wait_exit(started), 0);
      break;
    }
    case Road::Logon: {
      if (watcher > 0) (void)::waitpid(watcher, nullptr, 0);
      auto runs = testkit::run_logon();
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(runs[0].name, stream_host::restore_entry_name);
      EXPECT_EQ(runs[0].exit_code, 0);
      EXPECT_EQ(split_lines(runs[0].err), c.lines);
      break;
    }
  }

  EXPECT_EQ(desktop(), before);
  EXPECT_TRUE(witnesses_gone());
  EXPECT_TRUE(platform::list_run_once().empty());
}

INSTANTIATE_TEST_SUITE_P(Roads, RestoreRoads, ::testing::ValuesIn(road_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- switching the virtual display by its tasks ----

struct VddTaskCase {
  const char* name;
  std::function<void(EmulatedDisplaySystem&)> arrange;
  bool tools_missing;
  bool on;
  bool want;
  std::size_t task_runs;      // scheduler runs the journal shows
  std::int64_t polled_ms;     // time the polls took on the test's clock
};

TEST_F(DisplayDesk, RunVddTaskCases) {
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
    stream_host::testing::FakeDisplayTime time;
    auto system = stream_host::testing::with_virtual_driver(stream_host::testing::one_monitor());
    c.arrange(system);
    platform::seed_emulated_displays(system);
    if (c.tools_missing) ::setenv("LARKSPOOL_TOOLS_DIR", (root_ / "sin-herramientas").c_str(), 1);
    auto start = time.ms();
    EXPECT_EQ(stream_host::run_vdd_task(c.on), c.want);
    ::unsetenv("LARKSPOOL_TOOLS_DIR");
    EXPECT_EQ(count_prefix(journal_changes(), "tarea ejecutada"), c.task_runs);
    EXPECT_EQ(time.ms() - start, c.polled_ms);
    if (c.want) EXPECT_EQ(stream_host::virtual_monitor_present(), c.on);
  }
}

// ---- installing and removing the driver ----

struct VerbCase {
  const char* name;
  std::function<void(DisplayDesk&)> arrange;
  bool bare_folder;  // the program runs from a folder without pantalla-virtual
  std::vector<std::string> args;
  int exit_code;
  std::string out;
  std::vector<std::string> err;  // "{bare}" stands for that folder; a line ending in "…" is a prefix
  std::function<void(DisplayDesk&)> check;
};

const std::string install = "--instalar-pantalla-virtual";
const std::string remove_verb = "--quitar-pantalla-virtual";
const std::string all_tasks =
    "Larkspool\\RecargarPantallaVirtual, Larkspool\\EncenderPantallaVirtual, Larkspool\\ApagarPantallaVirtual";
const std::string at_rest = "\\\\.\\DISPLAY1 1920×1080@144 principal; \\\\.\\DISPLAY2 2560×1440@60; sin virtual";

void no_driver(DisplayDesk& desk) {
  platform::seed_emulated_displays(two_monitors());
  fs::remove_all(desk.vdd_root());
}

void change(std::function<void(EmulatedDisplaySystem&)> edit) {
  platform::change_emulated_displays("preparación de la prueba", edit);
}

std::vector<platform::EmulatedTask> tasks() { return platform::read_emulated_displays().tasks; }

const VerbCase verb_cases[] = {
    {"InstallOnAPcWithoutTheDevice", no_driver, false, {install}, 0, "pantalla virtual instalada\n", {},
     [](DisplayDesk& desk) {
       auto state = platform::read_emulated_displays();
       EXPECT_TRUE(state.virtual_driver.registered && state.virtual_driver.driver);
       std::vector<std::string> made;
       for (const auto& t : state.tasks) {
         made.push_back(t.name + " → " + t.command);
         EXPECT_EQ(t.run_level, "highest");
         EXPECT_EQ(t.account, "CASA\\ana");
       }
       EXPECT_EQ(made, (std::vector<std::string>{
                           "Larkspool\\RecargarPantallaVirtual → pnputil.exe /restart-device /deviceid Root\\MttVDD",
                           "Larkspool\\EncenderPantallaVirtual → pnputil.exe /enable-device /deviceid Root\\MttVDD",
                           "Larkspool\\ApagarPantallaVirtual → pnputil.exe /disable-device /deviceid Root\\MttVDD"}));
       EXPECT_EQ(read_file(desk.vdd_root() / "vdd_settings.xml"),
                 read_file(bin_dir() / "pantalla-virtual" / "vdd_settings.xml"));
       // Switched off until a session asks for it.
       EXPECT_EQ(desktop(), at_rest);
     }},
    {"ASecondInstallReusesTheDeviceAndKeepsTheSettings",
     [](DisplayDesk& desk) {
       std::ofstream(desk.vdd_root() / "vdd_settings.xml", std::ios::app) << "<!-- 2560×1600 del emparejamiento -->\n";
     },
     false, {install}, 0, "pantalla virtual instalada\n", {},
     [](DisplayDesk& desk) {
       auto changes = journal_changes();
       EXPECT_EQ(count_prefix(changes, "dispositivo creado"), 0u);
       EXPECT_EQ(count_prefix(changes, "tarea creada"), 3u);
       EXPECT_TRUE(platform::read_emulated_displays().other_display_devices.empty());
       EXPECT_TRUE(read_file(desk.vdd_root() / "vdd_settings.xml").ends_with("<!-- 2560×1600 del emparejamiento -->\n"));
       EXPECT_EQ(tasks().size(), 3u);
       EXPECT_EQ(desktop(), at_rest);
     }},
    {"TheDeviceSearchIgnoresLetterCase",
     [](DisplayDesk&) { change([](auto& s) { s.virtual_driver.hardware_id = "ROOT\\MTTVDD"; }); }, false, {install},
     0, "pantalla virtual instalada\n", {},
     [](DisplayDesk&) {
       EXPECT_EQ(count_prefix(journal_changes(), "dispositivo creado"), 0u);
       EXPECT_TRUE(platform::read_emulated_displays().other_display_devices.empty());
     }},
    {"AFolderWithoutTheDriverAndNoSettingsFile", no_driver, true, {install}, 1, "",
     {"no se pudo dejar la lista de resoluciones: …"},
     [](DisplayDesk& desk) {
       EXPECT_TRUE(fs::is_directory(desk.vdd_root()));
       EXPECT_FALSE(fs::exists(desk.vdd_root() / "vdd_settings.xml"));
       EXPECT_FALSE(platform::read_emulated_displays().virtual_driver.registered);
     }},
    {"AFolderWithoutTheDriverButASettingsFile", [](DisplayDesk&) {}, true, {install}, 1, "",
     {"no está el fichero del controlador: {bare}/pantalla-virtual/MttVDD.inf"}, [](DisplayDesk&) {}},
    {"TheSchedulerRefusesTheTasks",
     [](DisplayDesk& desk) {
       no_driver(desk);
       change([](auto& s) { s.faults.refuse["schtasks_create"] = {1, 1, 1}; });
     },
     false, {install}, 0, "pantalla virtual instalada\n", {"aviso: no se pudieron crear estas tareas: " + all_tasks},
     [](DisplayDesk&) {
       EXPECT_TRUE(platform::read_emulated_displays().virtual_driver.driver);
       EXPECT_TRUE(tasks().empty());
     }},
    {"InstallWithoutAdministratorRights",
     [](DisplayDesk& desk) {
       no_driver(desk);
       change([](auto& s) { s.faults.no_admin_rights = true; });
     },
     false, {install}, 1, "", {"no se pudo registrar el dispositivo: Acceso denegado."},
     [](DisplayDesk&) { EXPECT_FALSE(platform::read_emulated_displays().virtual_driver.registered); }},
    {"RemoveTheDeviceAndItsTasks", [](DisplayDesk&) {}, false, {remove_verb}, 0, "pantalla virtual quitada\n", {},
     [](DisplayDesk& desk) {
       EXPECT_FALSE(platform::read_emulated_displays().virtual_driver.registered);
       EXPECT_TRUE(tasks().empty());
       // The driver's folder and its settings stay.
       EXPECT_TRUE(fs::exists(desk.vdd_root() / "vdd_settings.xml"));
     }},
    {"RemoveAVirtualDisplayInUse",
     [](DisplayDesk&) {
       change([](auto& s) { s.virtual_driver.enabled = true; });
       ASSERT_EQ(desktop(), at_rest.substr(0, at_rest.size() - std::string_view("sin virtual").size()) +
                                "\\\\.\\DISPLAY3 1920×1080@60; virtual");
     },
     false, {remove_verb}, 0, "pantalla virtual quitada\n", {}, [](DisplayDesk&) { EXPECT_EQ(desktop(), at_rest); }},
    {"RemoveWithoutTheDevice", no_driver, false, {remove_verb}, 0, "pantalla virtual quitada\n", {},
     [](DisplayDesk&) { EXPECT_EQ(desktop(), at_rest); }},
    {"RemovalRefused", [](DisplayDesk&) { change([](auto& s) { s.faults.no_admin_rights = true; }); }, false,
     {remove_verb}, 1, "", {"no se pudo quitar el dispositivo: Acceso denegado."},
     [](DisplayDesk&) { EXPECT_TRUE(platform::read_emulated_displays().virtual_driver.registered); }},
    {"TheRestoreVerbGoesFirst", [](DisplayDesk&) {}, false, {remove_verb, "--restaurar-pantallas"}, 0, "", {},
     [](DisplayDesk&) {
       EXPECT_TRUE(platform::read_emulated_displays().virtual_driver.registered);
       EXPECT_EQ(tasks().size(), 3u);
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
    fs::create_hard_link(program(), bare / "larkspool", ec);
    if (ec) fs::copy_file(program(), bare / "larkspool");
    exe = bare / "larkspool";
    ::setenv("LARKSPOOL_TOOLS_DIR", bin_dir().c_str(), 1);
  }
  auto run = run_program(exe, c.args);
  ::unsetenv("LARKSPOOL_TOOLS_DIR");
  EXPECT_EQ(run.exit_code, c.exit_code);
  EXPECT_EQ(run.out, c.out);
  auto err = split_lines(run.err);
  ASSERT_EQ(err.size(), c.err.size()) << run.err;
  for (std::size_t i = 0; i < err.size(); ++i) {
    std::string want = c.err[i];
    if (auto at = want.find("{bare}"); at != std::string::npos) want.replace(at, 6, bare.string());
    if (want.ends_with("…")) {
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
