// The main thread's event handler.
#include "client-host/event_loop_handler.h"

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/files/paths.h"
#include "platform/desktop/autostart.h"
#include "platform/process/process.h"
#include "platform/process/thread.h"

namespace larkspool::client_host {

namespace {

constexpr std::string_view open_settings_script = "window.qvNav&&window.qvNav('ajustes')";
constexpr std::string_view reload_settings_script = "window.qvCfg&&window.qvCfg()";
constexpr std::string_view tray_host_script = "window.qvTray&&window.qvTray(true)";
constexpr std::string_view no_tray_host_script = "window.qvTray&&window.qvTray(false)";
constexpr std::string_view notices_script = "window.qvNotices&&window.qvNotices(true)";
constexpr std::string_view no_notices_script = "window.qvNotices&&window.qvNotices(false)";

}  // namespace

platform::TrayLabels tray_labels(std::string_view language) {
  if (language == "en") return {"Show Larkspool", "Settings…", "Open logs folder", "Start with the session", "Quit"};
  return {"Mostrar Larkspool", "Ajustes…", "Abrir carpeta de registros", "Iniciar con la sesión", "Salir"};
}

ShellNeighbours program_shell_neighbours(std::shared_ptr<core::SettingsStore> settings,
                                         std::shared_ptr<std::atomic<bool>> window_shown,
                                         std::shared_ptr<std::atomic<bool>> window_open,
                                         std::function<void(std::string)> post, std::shared_ptr<JobThreads> jobs,
                                         platform::PlatformOptions options, core::DataPlaces data, core::Log log) {
  ShellNeighbours n{.log = std::move(log)};
  n.load_settings = [settings] { return settings->load(); };
  n.edit_settings = [settings](const std::function<bool(core::UserSettings&)>& change) {
    return settings->edit(change);
  };
  n.set_autostart = [settings, options = std::move(options)](bool on) {
    return platform::set_autostart(options, on, settings->load().start_hidden);
  };
  // A tray click is rare: a short thread of its own, rather than a worker kept for it; the jobs'
  // owner joins it.
  n.run_elsewhere = [jobs = std::move(jobs)](std::function<void()> job) {
    jobs->run("larkspool-bandeja", std::move(job));
  };
  n.post = std::move(post);
  n.open_logs_folder = [data = std::move(data)] {
    // data_folder() creates the folder; without one there is nothing to open.
    if (auto folder = core::data_folder(data)) (void)platform::open_with_desktop(folder->string());
  };
  n.exit_process = [](int code) {
    // Without the program's stop to ask (tests' handlers): end here, before exit handlers tear
    // down what other threads use.
    std::fflush(nullptr);
    std::_Exit(code);
  };
  n.now = [] { return std::chrono::steady_clock::now(); };
  n.window_shown = std::move(window_shown);
  n.window_open = std::move(window_open);
  return n;
}

EventLoopHandler::EventLoopHandler(platform::DesktopWindow& window, ShellNeighbours neighbours, bool hidden_start)
    : window_(window), neighbours_(std::move(neighbours)) {
  state_.hidden = hidden_start;
  if (!neighbours_.window_shown) neighbours_.window_shown = std::make_shared<std::atomic<bool>>(true);
  if (!neighbours_.window_open) neighbours_.window_open = std::make_shared<std::atomic<bool>>(true);
}

void EventLoopHandler::start() {
  // A start for the tray with nobody to show the tray: a hidden window could not be found again.
  if (state_.hidden && !window_.tray_host()) {
    neighbours_.log.line(
        "bandeja: se arrancó para la bandeja pero no hay bandeja en esta sesión (nadie atiende "
        "org.kde.StatusNotifierWatcher en el bus de sesión); la ventana se muestra minimizada en la barra de tareas");
    said_no_tray_host_ = true;
    state_.hidden = false;
    show_main_window();
    window_.minimize();
  } else if (state_.hidden) {
    hide_main_window();
  } else {
    show_main_window();
  }
  remember_window_placement();
}

void EventLoopHandler::show_main_window() {
  window_.show_window();
  neighbours_.window_shown->store(true, std::memory_order_relaxed);
  neighbours_.log.line("interfaz: a la vista: se reanuda la telemetría");
}

void EventLoopHandler::hide_main_window() {
  neighbours_.window_shown->store(false, std::memory_order_relaxed);
  neighbours_.log.line("interfaz: escondida: telemetría en pausa, enlace a plena velocidad");
  window_.hide_window();
}

WindowSnapshot EventLoopHandler::snapshot() {
  auto live = window_.read_window();
  WindowSnapshot s;
  s.visible = live.visible;
  s.maximized = live.maximized;
  s.scale = live.scale;
  s.client_width = live.client_width;
  s.client_height = live.client_height;
  s.outer_left = live.outer_left;
  s.outer_top = live.outer_top;
  if (auto monitor = window_.nearest_monitor()) {
    s.monitor_width = monitor->width;
    s.monitor_height = monitor->height;
  }
  return s;
}

void EventLoopHandler::remember_window_placement() {
  if (auto placement = placement_of(snapshot())) state_.placement = placement;
}

void EventLoopHandler::place_window_on_work_area() {
  auto live = window_.read_window();
  PixelSize size{live.client_width, live.client_height};  // frameless: the outer size is the client's
  PixelPoint corner;
  if (auto work = window_.work_area()) {
    corner = centre_in({work->left, work->top, work->left + work->width, work->top + work->height}, size, true);
  } else {
    auto monitor = window_.nearest_monitor().value_or(platform::DesktopArea{});
    corner = centre_in({monitor.left, monitor.top, monitor.left + monitor.width, monitor.top + monitor.height}, size,
                       false);
  }
  window_.move_outer_physical(corner.x, corner.y);
}

void EventLoopHandler::log_window_geometry(std::string_view label) {
  neighbours_.log.line(geometry_line(label, snapshot()));
}

void EventLoopHandler::end_process() { neighbours_.exit_process(0); }

// The setting and the logon entry change together or not at all, and the tray's tick shows what
// holds. Both are file writes with fsync: they run elsewhere, leave their outcome and wake the loop.
void EventLoopHandler::toggle_autostart() {
  // A click while the last one is still being written asks for what is already on its way.
  if (autostart_busy_) return;
  autostart_busy_ = true;
  neighbours_.run_elsewhere([edit = neighbours_.edit_settings, set = neighbours_.set_autostart, post = neighbours_.post,
                             log = neighbours_.log, slot = autostart_outcome_] {
    // Under the store's edit lock: a page save at the same moment keeps its change, and this one.
    bool was = false;
    auto flipped = edit([&](core::UserSettings& settings) {
      was = settings.start_with_windows;
      settings.start_with_windows = !was;
      return true;
    });
    auto outcome = [&](bool ticked, bool held) {
      slot->set(AutostartOutcome{ticked, held});
      post(std::string(autostart_done_text));
    };
    if (const auto& saved = flipped.saved; !saved) {
      log.line("bandeja: no se pudo guardar el inicio con la sesión: " + core::describe_error(saved.error()));
      return outcome(was, false);
    }
    if (auto registered = set(!was); !registered) {
      log.line("bandeja: no se pudo cambiar el inicio con la sesión: " + core::describe_error(registered.error()));
      auto undone = edit([&](core::UserSettings& settings) {
                      settings.start_with_windows = was;
                      return true;
                    }).saved;
      if (!undone) log.line("bandeja: el ajuste guardado no se pudo devolver: " + core::describe_error(undone.error()));
      return outcome(was, false);
    }
    outcome(!was, true);
  });
}

void EventLoopHandler::autostart_done() {
  auto outcome = autostart_outcome_->with(
      [](std::optional<AutostartOutcome>& held) { return std::exchange(held, {}); });
  if (!outcome || !*outcome) return;  // a text nobody's job left an outcome for
  autostart_busy_ = false;
  window_.set_tray_check((*outcome)->ticked);
  if ((*outcome)->held) window_.run_script(reload_settings_script);
}

void EventLoopHandler::user_text(const std::string& text) {
  if (text == "tray-show") {
    state_.hidden = false;
    neighbours_.window_open->store(true, std::memory_order_relaxed);
    show_main_window();
  } else if (text == "tray-settings") {
    state_.hidden = false;
    show_main_window();
    window_.run_script(open_settings_script);
  } else if (text == "tray-logs") {
    neighbours_.open_logs_folder();
  } else if (text == "tray-autostart") {
    toggle_autostart();
  } else if (text == "tray-exit") {
    end_process();
  } else if (text == "drag") {
    window_.begin_move();
  } else if (text == "min") {
    window_.minimize();
  } else if (text == "max") {
    if (window_.read_window().maximized) {
      window_.unmaximize();
      place_window_on_work_area();
    } else {
      window_.maximize();
    }
  } else if (text == "close") {
    if (!neighbours_.load_settings().close_to_tray) {
      end_process();
    } else if (put_away()) {
      neighbours_.window_open->store(false, std::memory_order_relaxed);
    }
  } else if (text == "tray?") {
    // What the session offers the page's rows: a tray host, a notification service.
    window_.run_script(window_.tray_host() ? tray_host_script : no_tray_host_script);
    window_.run_script(window_.notification_service() ? notices_script : no_notices_script);
  } else if (text == "win:session") {
    remember_window_placement();
    state_.in_session = true;
    auto at_start = snapshot();
    state_.session_monitor_width = at_start.monitor_width;
    state_.session_monitor_height = at_start.monitor_height;
    state_.last_size_users = true;
    log_window_geometry("empieza sesión");
  } else if (text == "win:restore") {
    state_.in_session = false;
    log_window_geometry("termina sesión");
    state_.restore_deadline = neighbours_.now() + restore_window_limit;
  } else if (text == autostart_done_text) {
    autostart_done();
  } else if (text.starts_with("lang:")) {
    window_.set_tray_labels(tray_labels(text == "lang:en" ? "en" : ""));
  }
}

void EventLoopHandler::moved_or_resized(bool own_size) {
  if (state_.restore_deadline || state_.hidden) return;
  if (!state_.in_session) {
    remember_window_placement();
    return;
  }
  // The same monitor as at the session's start, or as at its last change: a new size is the user's
  // and outlives the session (where the window sits is still put back). What the window manager
  // does as the monitor changes (the session set another mode) is undone at the end, and so is the
  // program's own correction of it to the window's ratio.
  auto now = snapshot();
  bool same_monitor = now.monitor_width != 0 && now.monitor_width == state_.session_monitor_width &&
                      now.monitor_height == state_.session_monitor_height;
  if (!same_monitor && now.monitor_width != 0) {
    state_.session_monitor_width = now.monitor_width;
    state_.session_monitor_height = now.monitor_height;
    // A window manager reshapes a window only when the new mode no longer holds it (room kept for a
    // title bar and a panel): a window that still fits keeps its size, and without a window manager
    // nothing reshapes it at all, so this change is the user's.
    same_monitor = !window_.window_manager() ||
                   (state_.placement && std::int64_t{state_.placement->client_width} + 64 <= now.monitor_width &&
                    std::int64_t{state_.placement->client_height} + 128 <= now.monitor_height);
  }
  if (!own_size) state_.last_size_users = same_monitor;
  bool users = own_size ? state_.last_size_users : same_monitor;
  auto placed = placement_of(now);
  if (users && placed && state_.placement && !placed->maximized && !state_.placement->maximized &&
      (placed->client_width != state_.placement->client_width ||
       placed->client_height != state_.placement->client_height)) {
    state_.placement->client_width = placed->client_width;
    state_.placement->client_height = placed->client_height;
    log_window_geometry("cambia de tamaño durante la sesión con la pantalla igual; se queda con ese tamaño");
    return;
  }
  log_window_geometry("el gestor de ventanas la cambia durante la sesión");
}

void EventLoopHandler::close_requested() {
  if (neighbours_.load_settings().close_to_tray) {
    put_away();
  } else {
    neighbours_.exit_process(0);
  }
}

// Only a tray host can bring a hidden window back: without one the window goes to the taskbar.
bool EventLoopHandler::put_away() {
  if (!window_.tray_host()) {
    if (!said_no_tray_host_)
      neighbours_.log.line(
          "bandeja: no hay bandeja en esta sesión (nadie atiende org.kde.StatusNotifierWatcher en el bus de sesión); "
          "cerrar minimiza la ventana a la barra de tareas en lugar de esconderla");
    said_no_tray_host_ = true;
    window_.minimize();
    return false;
  }
  state_.hidden = true;
  hide_main_window();
  return true;
}

std::optional<platform::DesktopEvents::Size> EventLoopHandler::density_changed(double new_scale,
                                                                               std::uint32_t proposed_width,
                                                                               std::uint32_t proposed_height) {
  neighbours_.log.line(density_change_line(new_scale, proposed_width, proposed_height));
  auto size = density_change_size(state_.placement, new_scale, window_.read_window().scale);
  if (!size) return std::nullopt;
  return Size{size->width, size->height};
}

void EventLoopHandler::events_cleared(bool main_events) {
  if (state_.hidden) {
    if (window_.read_window().visible) {
      window_.hide_window();
      hide_main_window();
    }
    return;
  }
  if (main_events && state_.restore_deadline) restore_pass();
}

void EventLoopHandler::restore_pass() {
  bool expired = neighbours_.now() >= *state_.restore_deadline;
  if (!state_.placement) {
    if (expired) {
      state_.restore_deadline.reset();
      log_window_geometry("se agotó el plazo de recolocar");
    } else {
      window_.unmaximize();
      window_.set_client_size_logical(restore_client_width, restore_client_height);
      place_window_on_work_area();
    }
    return;
  }
  const WindowPlacement& placement = *state_.placement;
  bool matches = placement_matches(placement, snapshot());
  if (matches || expired) {
    state_.restore_deadline.reset();
    log_window_geometry(matches ? "recolocada" : "se agotó el plazo de recolocar");
    return;
  }
  if (placement.maximized) {
    window_.maximize();
  } else {
    window_.unmaximize();
    window_.set_client_size_physical(placement.client_width, placement.client_height);
    window_.move_outer_physical(placement.x, placement.y);
  }
}

// A hidden window is not watched by a timer: whatever shows it maps it or changes its state, and
// the pass those events bring hides it again. Only the restore, which waits on the window manager
// without an event to wait for, needs the loop to come back by itself.
bool EventLoopHandler::wants_wakeups() { return state_.restore_deadline.has_value(); }

}  // namespace larkspool::client_host
