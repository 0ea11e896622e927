// The desktop: one frameless main window holding the web view, a tray icon with its menu, and the
// main-thread event loop that carries texts posted from any thread. Shaped after what the shell
// expects of the window, tray and web-view calls; everything here runs on the main thread unless
// a line says otherwise.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log_sink.h"
#include "core/result.h"

namespace larkspool::platform {

// The five clickable tray entries, in menu order (a separator sits before Quit).
enum class TrayEntry { Show, Settings, Logs, Autostart, Quit };
constexpr std::size_t tray_entry_count = 5;
using TrayLabels = std::array<std::string, tray_entry_count>;

// Physical pixels.
struct DesktopArea {
  std::int32_t left = 0, top = 0, width = 0, height = 0;
};

// The monitor holding the screen point (0, 0), or the primary one: logical pixels and its scale.
struct MonitorReading {
  double left = 0, top = 0, width = 0, height = 0;
  double scale = 1;
};

// What the shell reads of the live main window, physical pixels.
struct WindowReading {
  bool visible = false;
  bool maximized = false;
  bool tiled = false;
  double scale = 1;
  std::int32_t client_width = 0, client_height = 0;
  std::int32_t outer_left = 0, outer_top = 0;
};

// The main window, its web view and the tray items, as the event-loop handler drives them.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  // The web view shown, the window mapped, de-iconified and brought forward with focus.
  virtual void show_window() = 0;
  // The web view hidden and the window unmapped.
  virtual void hide_window() = 0;
  virtual void minimize() = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  // A move by the window manager, as if the caption were grabbed at the pointer; a failure is ignored.
  virtual void begin_move() = 0;
  virtual void set_client_size_logical(double width, double height) = 0;
  virtual void set_client_size_physical(std::uint32_t width, std::uint32_t height) = 0;
  virtual void move_outer_physical(std::int32_t x, std::int32_t y) = 0;
  virtual WindowReading read_window() = 0;
  // The primary monitor's work area; none when it cannot be read.
  virtual std::optional<DesktopArea> work_area() = 0;
  // The whole monitor nearest to the window; none when it cannot be read.
  virtual std::optional<DesktopArea> nearest_monitor() = 0;
  // Runs a script in the page; its result and failures are dropped.
  virtual void run_script(std::string_view script) = 0;
  virtual void set_tray_labels(const TrayLabels& labels) = 0;
  // Ticks or unticks Start with login without posting its event.
  virtual void set_tray_check(bool ticked) = 0;
  // Whether a tray host shows the tray icon now: without one, a hidden window could not come back.
  virtual bool tray_host() = 0;
  // Whether the session has a service that shows notifications.
  virtual bool notification_service() = 0;
  // Whether a window manager runs: nothing else reshapes a window when a monitor changes its mode.
  virtual bool window_manager() = 0;
};

// What the loop tells the shell.
class DesktopEvents {
 public:
  virtual ~DesktopEvents() = default;
  // A text posted to the loop: tray clicks, the page's messages, other threads' requests.
  virtual void user_text(const std::string& text) = 0;
  // The window moved or changed size; `own_size` when its size is the one the program last asked
  // for (a size it set, or its correction of one given from outside), not one given from outside.
  virtual void moved_or_resized(bool own_size) = 0;
  // The window's own close request (keyboard, task bar).
  virtual void close_requested() = 0;
  // The scale factor changed; the answer is the client size (physical) to use instead of the
  // proposal, or none to keep it.
  struct Size {
    std::uint32_t width = 0, height = 0;
  };
  virtual std::optional<Size> density_changed(double new_scale, std::uint32_t proposed_width,
                                              std::uint32_t proposed_height) = 0;
  // After each batch of events; `main_events` false for the pass after the redraws.
  virtual void events_cleared(bool main_events) = 0;
  // True while the loop must wake at least every 150 ms even with nothing to do.
  virtual bool wants_wakeups() = 0;
};

// One answer of the page scheme: always status 200 with one Content-Type header.
struct SchemeReply {
  std::string content_type;
  std::shared_ptr<const std::string> body;
};

struct WindowRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowRect&) const = default;
};

struct DesktopSetup {
  std::string title = "Larkspool";
  // Logical pixels; the client is raised to the minimum.
  double client_width = 0, client_height = 0;
  double x = 0, y = 0;
  double min_client_width = 0, min_client_height = 0;
  // A size change the program did not ask for, while the window is neither maximised nor tiled:
  // the window's rectangle before and after (logical pixels), and the one it should take instead,
  // or none to keep it. Empty: every size is kept.
  std::function<std::optional<WindowRect>(const WindowRect& before, const WindowRect& after)> correct_unasked_size;

  std::string tray_id = "larkspool";
  std::string tray_tooltip = "Larkspool";
  TrayLabels tray_labels;
  bool autostart_ticked = false;
  // 64 × 64 RGBA, straight alpha, rows from the top.
  std::vector<std::uint8_t> tray_icon_rgba;
  // Where the icon file goes for the tray host to read; when it cannot take the file (or is empty),
  // a folder of the user's runtime area or a fresh one in the temp folder.
  std::filesystem::path icon_folder;
  // The session's runtime folder (XDG_RUNTIME_DIR), where the icons go when icon_folder refuses them.
  std::filesystem::path runtime_folder;

  std::string start_uri;
  std::string scheme;
  // Called for every request of the scheme with the whole address.
  std::function<SchemeReply(std::string_view uri)> scheme_handler;
  // Runs in the main frame at every document start, before the page's scripts.
  std::string document_start_script;
  // Local storage and caches; none leaves the engine's own default.
  std::optional<std::filesystem::path> web_data_folder;
  // The page's navigator languages, first wanted first.
  std::vector<std::string> languages;
  // Said in the window from its first frame until the page paints over it (the web engine may take
  // seconds to start on a busy machine); empty says nothing.
  std::string starting_text;
};

// Posts a text to the loop; callable from any thread. False once the loop is gone.
using EventPoster = std::function<bool(std::string)>;

class Desktop {
 public:
  virtual ~Desktop() = default;
  // None when the display reports no monitor.
  virtual std::optional<MonitorReading> monitor_at_origin() = 0;
  // Builds the window (hidden), the tray and the web view loading `start_uri`. Fails with the part
  // that could not be built.
  virtual core::Result<void> build(DesktopSetup setup, DesktopEvents& events) = 0;
  virtual DesktopWindow& window() = 0;
  virtual EventPoster poster() = 0;
  // Runs the loop until a quit asked through quitter() reaches it.
  virtual void run() = 0;
  // Asks the loop to end; callable from any thread, also before run().
  virtual std::function<void()> quitter() = 0;
};

// On the main thread before any other thread starts, when `open_desktop` follows: the X connections
// other threads open wait until it has returned. The toolkit's start holds the X server grabbed
// while it needs a lock of Xlib that a thread opening a connection keeps until the server answers.
void hold_x_until_desktop_opens();

// Connects to the display named by the environment; fails (unavailable) when there is none. The
// program never starts a display of its own. Either way, X connections held back open from here on.
// What the window, the tray and the web view meet later (a folder they cannot use, a page's process
// that ended) goes to `log`.
core::Result<std::unique_ptr<Desktop>> open_desktop(core::Log log);

}  // namespace larkspool::platform
