// The main thread's shell.
#include "client-host/shell.h"

#include <cstdio>

#include "client-host/event_loop_handler.h"
#include "client-host/page_scheme.h"
#include "client-host/tray_icon.h"
#include "client-host/window_geometry.h"
#include "core/files/paths.h"

namespace larkspool::client_host {

namespace {

// In the language the page takes when none is stored (translator.js): Spanish for a Spanish
// locale, English for any other.
std::string starting_text(std::string_view language) {
  return language.starts_with("es") ? "Larkspool se está abriendo…" : "Larkspool is starting…";
}

}  // namespace

platform::DesktopSetup shell_setup(const ShellStart& start, const std::optional<platform::MonitorReading>& monitor) {
  platform::DesktopSetup setup;
  MonitorArea area;
  if (monitor) area = {monitor->left, monitor->top, monitor->width, monitor->height};
  auto geometry = initial_geometry(area);
  setup.client_width = geometry.client_width;
  setup.client_height = geometry.client_height;
  setup.x = geometry.x;
  setup.y = geometry.y;
  setup.min_client_width = min_client_width;
  setup.min_client_height = min_client_height;
  // Logical pixels here, as the minimum.
  setup.correct_unasked_size = [](const platform::WindowRect& before,
                                  const platform::WindowRect& after) -> std::optional<platform::WindowRect> {
    auto rect = [](const platform::WindowRect& r) { return PixelRect{r.x, r.y, r.x + r.width, r.y + r.height}; };
    PixelSize minimum{round_to_i32(min_client_width), round_to_i32(min_client_height)};
    auto fixed = unasked_size_correction(rect(before), rect(after), minimum, false);
    if (!fixed) return std::nullopt;
    return platform::WindowRect{fixed->left, fixed->top, fixed->right - fixed->left, fixed->bottom - fixed->top};
  };

  setup.tray_labels = tray_labels(start.settings.language);
  setup.autostart_ticked = start.settings.start_with_windows;
  setup.tray_icon_rgba = tray_icon_rgba();

  auto folder = core::data_folder(start.data);
  if (folder) setup.icon_folder = *folder / "icons";
  // Local storage (language choice, device aliases) lives here from one run to the next.
  if (folder) setup.web_data_folder = *folder / "webview";

  setup.start_uri = std::string(page_start_address);
  setup.scheme = std::string(page_scheme_name);
  auto scheme = std::make_shared<PageScheme>(start.page, start.picture);
  setup.scheme_handler = [scheme](std::string_view uri) { return scheme->reply(uri); };
  setup.document_start_script = document_start_script(start.ui_port, start.token, "ipc");
  setup.runtime_folder = start.runtime_folder;
  auto language = locale_language(start.locale.all, start.locale.messages, start.locale.lang);
  if (!language.empty()) setup.languages.push_back(language);
  setup.starting_text = starting_text(language);
  return setup;
}

void run_shell(platform::Desktop& desktop, ShellStart start, const std::function<void()>& built) {
  auto poster = desktop.poster();
  if (start.show_window) start.show_window->set([poster] { poster("tray-show"); });

  auto setup = shell_setup(start, desktop.monitor_at_origin());
  auto jobs = std::make_shared<JobThreads>(start.log);
  auto neighbours = program_shell_neighbours(
      start.settings_store, start.window_shown, start.window_open,
      [poster](std::string text) { poster(std::move(text)); }, jobs, start.platform, start.data, start.log);
  if (start.request_stop) neighbours.exit_process = [stop = start.request_stop](int) { stop(); };
  // The handler lives as long as the desktop, which may still deliver to it after the loop.
  auto* handler = new EventLoopHandler(desktop.window(), std::move(neighbours), start.hidden_start);
  if (auto built = desktop.build(std::move(setup), *handler); !built) {
    std::fprintf(stderr, "Error: %s\n", built.error().detail.c_str());
    std::fflush(nullptr);
    std::_Exit(1);
  }
  handler->start();
  if (built) built();
  desktop.run();
  // A tray job still writing finishes its file before the program goes on to stop.
  jobs->join_all();
}

}  // namespace larkspool::client_host
