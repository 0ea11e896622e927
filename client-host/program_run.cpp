// The program from its entry: maintenance verbs, single instance, the bridge thread, then the main
// loop.
#include "client-host/program_run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "client-host/compose/bridge_thread.h"
#include "client-host/compose/program.h"
#include "client-host/compose/program_tasks.h"
#include "client-host/display_verbs.h"
#include "client-host/options.h"
#include "client-host/program_stop.h"
#include "client-host/shell.h"
#include "client-host/startup.h"
#include "client-vh/context/cells.h"
#include "client-vh/link/virtual_cable.h"
#include "client-vh/update/update.h"
#include "client-vh/web/ui_page.h"
#include "client-vh/web/ui_request.h"
#include "client-vh/web/ui_token_file.h"
#include "core/files/paths.h"
#include "core/files/private_files.h"
#include "core/log/log.h"
#include "core/log/panic.h"
#include "core/settings/settings_store.h"
#include "platform/desktop/autostart.h"
#include "platform/desktop/desktop.h"
#include "platform/process/process.h"
#include "platform/process/reaper.h"
#include "stream-host/display/host_displays.h"
#include "stream-host/state/host_config.h"

namespace {

using namespace larkspool;

// Everything the program and its web engine make is the user's alone: the file-mode mask is set
// before any other code of the program runs (its static objects included), so no thread, library
// or child process of it ever makes a file with a wider one.
[[gnu::constructor(101)]] void mask_files_to_the_user() { ::umask(077); }

// The data folder and everything in it are the user's alone, whatever an older run, an unpacked
// copy or another account left there: narrowed before anything is read from it or written to it,
// a maintenance verb's run included. What it found, for the log line of a program run.
struct PrivateFolder {
  std::optional<std::pair<std::filesystem::path, std::string>> refused;
  std::optional<std::filesystem::path> folder;
  std::size_t narrowed = 0;
};
PrivateFolder keep_data_folder_private(const core::DataPlaces& places) {
  PrivateFolder found;
  found.refused = core::data_folder_refusal(places);
  if (found.refused) return found;
  found.folder = core::data_folder(places);
  if (found.folder) found.narrowed = core::narrow_private_tree(*found.folder);
  return found;
}

// A verb's output is its own lines alone: only a program run says what the start found.
void say_what_was_kept_private(const PrivateFolder& found) {
  if (found.refused) {
    core::log_line(
        fmt::format("carpeta de datos: no se usa {} ({}); el programa sigue, pero no guardará ajustes, registros ni "
                    "emparejamientos",
                    found.refused->first.string(), found.refused->second));
  } else if (found.folder && found.narrowed > 0) {
    core::log_line(
        fmt::format("carpeta de datos: {} carpetas o archivos de {} estaban abiertos a otras cuentas; ahora "
                    "son solo de esta cuenta",
                    found.narrowed, found.folder->string()));
  }
}

// A read-only or full data folder: the program runs on as it is; said once, here, not at every save.
void say_what_cannot_be_saved(const core::DataPlaces& places) {
  if (core::data_folder_refusal(places)) return;  // said at the start
  auto folder = core::data_folder(places);
  if (!folder) {
    core::log_line(
        "carpeta de datos: no se pudo crear; el programa sigue, pero no guardará ajustes, registros ni "
        "emparejamientos");
    return;
  }
  if (auto why = core::unwritable_reason(*folder)) {
    core::log_line(
        fmt::format("carpeta de datos: no se puede guardar nada en {} ({}); el programa sigue, pero los "
                    "cambios de ajustes, registros y emparejamientos no se guardarán",
                    folder->string(), *why));
  }
}

// What a stop ends, in order; the watchdog ends the process when a step outlives the limit.
int stop_in_order(client_host::ProgramStop& stop, client_host::BridgeThread& bridge, client_host::Program& owned,
                  const core::DataPlaces& places, const platform::SoundServer& sound_server) {
  stop.waiting_for("el hilo del puente (sus tareas y la sesión de streaming que termina)");
  bridge.stop();
  bridge.join();
  stop.waiting_beside({});
  stop.waiting_for(
      "el actualizador, el portapapeles, las búsquedas de nombres, las pantallas y la conexión del inyector de "
      "entrada");
  owned.end();
  // The phone's virtual microphone is no device of the PC's: it goes with the program.
  if (auto line = client_vh::remove_phone_microphone_if_made(sound_server, places)) core::log_line(*line);
  stop.finished();
  core::flush_folded_log_lines();
  core::log_line("parada: terminado");
  return 0;
}

// Help, the version and a refusal come before anything is made, read or listened on: the exit code.
std::optional<int> answer_command_line(const std::string& program, const std::vector<std::string>& args, bool spanish) {
  switch (auto line = client_host::read_command_line(args); line.ask) {
    case client_host::Ask::Help: std::fputs(client_host::help_text(program, spanish).c_str(), stdout); return 0;
    case client_host::Ask::Version:
      std::fputs(fmt::format("larkspool {}\n", client_vh::program_version).c_str(), stdout);
      return 0;
    case client_host::Ask::Refuse:
      std::fputs(
          (spanish ? fmt::format("{0}: opción desconocida «{1}»; {0} --help las enumera\n", program, line.refused)
                   : fmt::format("{0}: unknown option '{1}'; {0} --help lists them\n", program, line.refused))
              .c_str(),
          stderr);
      return 2;
    case client_host::Ask::Run: break;
  }
  return std::nullopt;
}

// What the display room's guardian and next-logon entry run: this program, whose start parses the
// options they are run with. Unknown, the sessions leave neither.
std::string own_restore_program() {
  auto exe = core::executable_path();
  return exe ? exe->string() : std::string{};
}

// A maintenance verb runs alone and ends the process: its exit code.
std::optional<int> run_maintenance_verb(const std::vector<std::string>& args, const client_host::Options& options,
                                        const std::string& restore_program, const core::Log& log) {
  auto verb = client_host::choose_verb(args);
  // A verb has nothing to end in order: SIGINT and SIGTERM end it as they end any command.
  if (verb.verb != client_host::Verb::None) client_host::ProgramStop::unblock_stop_signals();
  // The displays keep time by the steady clock, on the display system the start chose, and find the
  // witness files in the host folder of the places it read.
  const stream_host::DisplayParts displays{.restore_program = restore_program,
                                           .platform = options.platform,
                                           .host_folder = stream_host::host_state_dir(options.data)};
  switch (verb.verb) {
    case client_host::Verb::RestoreDisplays: client_host::restore_displays_verb(displays, stderr); return 0;
    case client_host::Verb::Guardian: client_host::guardian_verb(displays, verb.guardian_pid, stderr, log); return 0;
    case client_host::Verb::InstallVirtualDisplay:
      return client_host::install_virtual_display(displays, *stream_host::open_host_displays(displays), stdout, stderr,
                                                  options.account)
                 ? 0
                 : 1;
    case client_host::Verb::RemoveVirtualDisplay:
      return client_host::remove_virtual_display(displays, *stream_host::open_host_displays(displays), stdout, stderr)
                 ? 0
                 : 1;
    case client_host::Verb::None: break;
  }
  return std::nullopt;
}

// Two starts of one account at the same instant take turns at the port: each binds, leaves its
// token and listens while holding the data folder's lock, so the one that finds the port taken
// reads the token of the copy holding it. Without a data folder there is no token to guard.
class StartTurn {
 public:
  explicit StartTurn(const core::DataPlaces& places) {
    auto folder = core::data_folder(places);
    if (!folder) return;
    fd_ = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  StartTurn(const StartTurn&) = delete;
  StartTurn& operator=(const StartTurn&) = delete;
  ~StartTurn() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

// The interface's listening socket; or, when another copy holds the port (it is asked to show its
// window) or the port cannot be had, this start's exit code. The token's file is written before
// the port accepts: a second start that reaches the port always finds it.
std::expected<int, int> claim_interface_port_or_hand_over(const core::DataPlaces& places, std::uint16_t ui_port,
                                                          const std::string& ui_token) {
  std::optional<StartTurn> turn(std::in_place, places);
  auto claimed = client_host::claim_interface_port(ui_port, [&](std::uint16_t bound) {
    if (auto left = client_vh::write_ui_token(places, bound, ui_token); !left)
      core::log_line("interfaz: no se pudo dejar la clave de la interfaz para otra copia de esta cuenta (" +
                     left.error().detail + "); una segunda copia no podrá mostrar esta ventana");
  });
  turn.reset();
  if (!claimed) {
    // Any failure to take the port may still be a running copy (one that holds it another way):
    // ask it, as for a port in use; only with no answer of ours does this start fail.
    if (client_host::hand_over(ui_port, client_vh::read_ui_token(places, ui_port).value_or("")))
      return std::unexpected(0);
    core::log_line(
        fmt::format("no arranca: no se pudo tomar el puerto de la interfaz 127.0.0.1:{} ({}) y no contesta "
                    "otra copia de este programa en él",
                    ui_port, claimed.error().detail));
    return std::unexpected(1);
  }
  if (!*claimed) {
    // Another copy shows its window and this one ends; a stranger on the port must not pass for one.
    if (auto handed = client_host::hand_over(ui_port, client_vh::read_ui_token(places, ui_port).value_or(""));
        !handed) {
      core::log_line(fmt::format(
          "no arranca: el puerto de la interfaz 127.0.0.1:{} lo tiene otro programa ({}); ciérralo o elige otro puerto "
          "con LARKSPOOL_UI_PORT",
          ui_port, handed.error().detail));
      return std::unexpected(1);
    }
    return std::unexpected(0);
  }
  return **claimed;
}

int run(const std::string& program, const std::vector<std::string>& args, const client_host::ProgramSeams& seams) {
  // The program's log, named here once and handed to every part that writes lines.
  const auto log = core::program_log();
  // The environment is read here once; the rest of the program gets what it needs from this record.
  const auto options = [&] {
    auto read = client_host::read_options();
    if (seams.displays) read.platform.handed_displays = seams.displays;
    return read;
  }();
  if (auto code = answer_command_line(program, args, client_host::spanish_locale(options.locale))) return *code;
  client_host::apply_process_options(options);
  auto kept_private = keep_data_folder_private(options.data);
  const auto restore_program = own_restore_program();
  if (auto code = run_maintenance_verb(args, options, restore_program, log)) return *code;
  say_what_was_kept_private(kept_private);

  // The one settings store and the bridge's cells, handed to every part that reads or changes them.
  auto settings_store = std::make_shared<core::SettingsStore>(options.data, log);
  auto cells = std::make_shared<client_vh::SwitchCells>();
  auto settings = settings_store->load();
  bool hidden = client_host::hidden_start(args, settings.start_hidden);
  cells->set_current_server(client_host::choose_server(args, settings.server));
  // The program runs on without it; the log says why the logon will not start it (or still will).
  if (auto registered = platform::set_autostart(options.platform, settings.start_with_windows, settings.start_hidden);
      !registered)
    core::log_line("no se pudo ajustar el inicio con la sesión: " + core::describe_error(registered.error()));

  for (const auto& note : options.notes) core::log_line(note);
  if (auto note = client_host::desktop_session_note(options.desktop_session)) core::log_line(*note);
  auto ui_port = options.ui_port;
  auto usbip_port = options.usbip_port;

  // The page's calls carry this start's token; the window's page gets it with the document it
  // loads from memory, a second start of this account and the tests from a file only it can read.
  std::string ui_token = client_vh::make_ui_token();
  // The interface server keeps this socket: while this copy runs, the port says so to others.
  auto claimed = claim_interface_port_or_hand_over(options.data, ui_port, ui_token);
  if (!claimed) {
    // Started by hand, the terminal is all the user looks at: it says why no new window opened.
    if (claimed.error() == 0) {
      std::fputs(client_host::spanish_locale(options.locale)
                     ? "Larkspool ya está en marcha: se le ha pedido que muestre su ventana y esta copia termina.\n"
                     : "Larkspool is already running: it was asked to show its window, and this copy ends.\n",
                 stderr);
      std::fflush(stderr);
    }
    return claimed.error();
  }
  int ui_listener = *claimed;
  ui_port = client_host::bound_port(ui_listener).value_or(ui_port);  // port 0: the one the system chose
  say_what_cannot_be_saved(options.data);

  // Blocked since main's first instruction: one that came meanwhile is pending, and the stop's
  // signal thread takes it now, as it takes later ones.
  client_host::ProgramStop stop(log);
  if (auto listening = stop.listen_for_signals(); !listening) core::panic(listening.error().detail);

  // From here threads start; their X connections wait for the window's toolkit to start first.
  platform::hold_x_until_desktop_opens();
  // The shell writes it as the window shows and hides; the bridge's live events and the updater
  // read it. A hidden start begins with the window away.
  auto window_shown = std::make_shared<std::atomic<bool>>(!hidden);
  // Open from the start whatever the start: only the tray's Show and the page's close change it.
  auto window_open = std::make_shared<std::atomic<bool>>(true);
  auto show_window = std::make_shared<core::Locked<std::function<void()>>>();
  // Made before the bridge thread, so ended after it: its tasks use what the program owns.
  client_host::Program owned({.update = options.update,
                              .platform = options.platform,
                              .data = options.data,
                              .log = log,
                              .restore_program = restore_program});
  auto host_start = client_host::host_start_options(options);
  host_start.rendezvous.lookup = &owned.name_lookup();
  auto tasks = client_host::program_tasks(
      {.ui_listener = ui_listener,
       .ui_token = ui_token,
       .window_shown = window_shown,
       .window_open = window_open,
       .show_window = show_window,
       .stop_step = [&stop](const std::string& what) { stop.waiting_beside(what); },
       .announce_kick = options.announce_kick,
       .wayland_session = options.desktop_session == client_host::DesktopSession::Wayland,
       .host_start = std::move(host_start),
       .updater = &owned.updater(),
       .clipboard = &owned.clipboard(),
       .injector = &owned.injector(),
       .sessions = owned.sessions(),
       .platform = options.platform,
       .data = options.data,
       .settings = settings_store,
       .cells = cells,
       .log = log,
       .recent_log_lines = core::recent_log_lines});
  auto started = client_host::start_bridge_thread(usbip_port, std::move(tasks));
  if (!started) core::panic(started.error().detail);
  auto& bridge = **started;

  // A stop asked while the window is still being made (a slow toolkit on a busy machine) stops the
  // bridge at once: what a session changed on the PC is put back without waiting for the window.
  stop.set_wake([&bridge] { bridge.stop(); });
  // Said so that a stop that outlives its limit while the window is still being made says so.
  stop.waiting_for("la ventana y la bandeja, que aún se estaban abriendo");
  auto desktop = platform::open_desktop(log);
  if (!desktop) {
    // Never a display of our own: without one the bridge runs on, with no window or tray.
    core::log_line("ventana: " + desktop.error().detail + "; el programa sigue sin ventana ni bandeja");
    stop.wait();
  } else {
    client_host::ShellStart start{.log = log};
    start.hidden_start = hidden;
    start.ui_port = ui_port;
    start.page = client_vh::build_ui_page(ui_port, ui_token);
    start.picture = std::make_shared<const std::string>(
        client_vh::background_picture());  // copied once, served as it is
    start.token = ui_token;
    start.settings = settings;
    start.settings_store = settings_store;
    start.window_shown = window_shown;
    start.window_open = window_open;
    start.request_stop = [&stop] { stop.request("Salir"); };
    start.show_window = show_window;
    start.locale = options.locale;
    start.runtime_folder = options.runtime_folder;
    start.data = options.data;
    start.platform = options.platform;
    // The shell still builds its window (seconds on a busy machine) before its loop runs, so a stop
    // stops the bridge at once here too, beside ending the loop as soon as it runs.
    stop.set_wake([&bridge, quit = (*desktop)->quitter()] {
      bridge.stop();
      quit();
    });
    client_host::run_shell(**desktop, std::move(start), [&stop] { stop.waiting_for("el bucle de la ventana"); });
    if (!stop.requested()) stop.request("el bucle de la ventana terminó");
  }
  return stop_in_order(stop, bridge, owned, options.data, options.platform.sound_server);
}

}  // namespace

namespace larkspool::client_host {

void run_program(int argc, char** argv, const ProgramSeams& seams) {
  // Before anything else: a SIGTERM in the first instant of a start waits for the signal thread and
  // stops the program in order, and every thread started later (ours or a library's) blocks them.
  larkspool::client_host::ProgramStop::block_stop_signals();
  std::set_terminate([] {
    if (auto error = std::current_exception()) larkspool::core::log_panic(error, larkspool::core::program_log());
    std::_Exit(101);
  });
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = 101;
  try {
    code = run(argc > 0 ? argv[0] : "larkspool", args, seams);
  } catch (...) {
    larkspool::core::log_panic(std::current_exception(), larkspool::core::program_log());
  }
  // The child reaper goes last; a child still running (the guardian) is left to the system.
  larkspool::platform::process_reaper().stop();
  // Every thread of ours has ended; the web engine's library keeps threads of its own that exit
  // handlers would tear down under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace larkspool::client_host
