// Linux backend of desktop.h: GTK 3 for the window and the loop, WebKitGTK for the web view,
// Ayatana AppIndicator for the tray (its menu is published over D-Bus).
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/files/private_files.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/detail/tray_icon_file.h"
#include "platform/desktop/tray_host.h"
#include "platform/detail/x_start.h"

namespace larkspool::platform {

namespace {

// WebKit's memory pressure monitor polls the system's memory from this process every one to five
// seconds for as long as it runs, a program at rest included; the page's web process keeps its own,
// slower watch. Set before any thread starts, as setenv must be; a value the user set stays.
[[gnu::constructor(102)]] void rest_web_engine_memory_monitor() {
  ::setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 0);
}

// Matches the 150 ms that DesktopEvents::wants_wakeups speaks of; change both together.
constexpr guint wake_interval_ms = 150;
// Used twice in build_web_view, as the signal's detail and as the registered handler name. The
// page posts through window.webkit.messageHandlers under this same name, so the three must agree.
constexpr const char* ipc_handler = "ipc";

// lround takes halves away from zero: 2.5 gives 3 and -2.5 gives -3.
int rounded(double value) { return static_cast<int>(std::lround(value)); }

// One per posted text, allocated on the posting thread and freed by the destroy notify of its idle
// source.
struct PostedText {
  class GtkDesktop* desktop;
  std::string text;
};

// One object serves both interfaces, and its raw pointer goes to GTK signals, WebKit callbacks and
// loop sources, so it must outlive them. Its fields are plain and unlocked: they belong to the
// main thread, and other threads come in only through the closures from poster() and quitter(),
// which do no more than queue a source.
class GtkDesktop final : public Desktop, public DesktopWindow {
 public:
  explicit GtkDesktop(core::Log log) : log_(std::move(log)) {}

  // Desktop
  std::optional<MonitorReading> monitor_at_origin() override;
  core::Result<void> build(DesktopSetup setup, DesktopEvents& events) override;
  DesktopWindow& window() override { return *this; }
  EventPoster poster() override;
  void run() override;
  std::function<void()> quitter() override;

  // DesktopWindow
  void show_window() override;
  void hide_window() override;
  void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  void maximize() override { gtk_window_maximize(GTK_WINDOW(window_)); }
  void unmaximize() override { gtk_window_unmaximize(GTK_WINDOW(window_)); }
  void begin_move() override;
  void set_client_size_logical(double width, double height) override;
  void set_client_size_physical(std::uint32_t width, std::uint32_t height) override;
  void move_outer_physical(std::int32_t x, std::int32_t y) override;
  WindowReading read_window() override;
  std::optional<DesktopArea> work_area() override;
  std::optional<DesktopArea> nearest_monitor() override;
  void run_script(std::string_view script) override;
  void set_tray_labels(const TrayLabels& labels) override;
  void set_tray_check(bool ticked) override;
  bool tray_host() override { return tray_host_present(); }
  bool notification_service() override { return notification_service_present(); }

  void deliver(const std::string& text);

 private:
  core::Result<void> build_window();
  core::Result<void> build_tray();
  core::Result<void> build_web_view();
  void resize_logical(int width, int height);
  // GTK 3 scales by whole numbers: physical = logical × scale. The floor of 1 keeps the divisions
  // in the physical setters valid.
  int scale() const { return std::max(1, gtk_widget_get_scale_factor(window_)); }
  void schedule_pass();
  void run_pass();
  void arm_wake();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static gboolean on_map(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_menu_item(GtkMenuItem* item, gpointer self);
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self);
  static void on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);

  core::Log log_;
  DesktopSetup setup_;
  // Borrowed from build()'s caller and null before it, hence the null checks in the handlers that
  // may run early.
  DesktopEvents* events_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  // Monotonic microseconds; entries older than a minute are dropped at the next termination.
  std::vector<gint64> reloads_;  // when the page was last reloaded after its web process ended
  GtkWidget* menu_ = nullptr;
  std::array<GtkWidget*, tray_entry_count> items_{};
  AppIndicator* indicator_ = nullptr;
  // True only inside set_tray_check, so that on_menu_item can tell a mark set by the program from
  // a click.
  bool setting_check_ = false;
  // The client size (logical) the program asked for last; anything else is corrected.
  int asked_width_ = 0, asked_height_ = 0;
  // Geometry of the last configure event, in logical pixels. on_configure compares against it and
  // hands it to the size correction as the "before" rectangle.
  int seen_x_ = 0, seen_y_ = 0, seen_width_ = 0, seen_height_ = 0;
  int seen_scale_ = 1;
  // Source ids, 0 when nothing is pending. Whoever ends a source must zero its id, or the next
  // request would believe it is still there.
  guint pass_source_ = 0;
  guint wake_source_ = 0;
};

// Tries the monitor at the origin, then the primary one, then the first listed; null only when the
// display lists none.
GdkMonitor* origin_monitor(GdkDisplay* display) {
  if (auto* m = gdk_display_get_monitor_at_point(display, 0, 0)) return m;
  if (auto* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// A display may have no monitor marked as primary, so the first listed one stands in.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (auto* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Position and size are both multiplied: a work area of 1920 × 1040 at (0, 27) with scale 2
// becomes 3840 × 2080 at (0, 54).
DesktopArea physical(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// The geometry stays in logical pixels here, unlike work_area() and nearest_monitor(), which
// convert; the scale travels beside it.
std::optional<MonitorReading> GtkDesktop::monitor_at_origin() {
  GdkMonitor* monitor = origin_monitor(gdk_display_get_default());
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return MonitorReading{double(r.x), double(r.y), double(r.width), double(r.height),
                        double(std::max(1, gdk_monitor_get_scale_factor(monitor)))};
}

// The setup is stored first because the three steps and later callbacks read it from setup_. The
// window must come before the web view, which is placed inside it. The first failure ends the
// build and is returned as it is.
core::Result<void> GtkDesktop::build(DesktopSetup setup, DesktopEvents& events) {
  setup_ = std::move(setup);
  events_ = &events;
  if (auto r = build_window(); !r) return r;
  if (auto r = build_tray(); !r) return r;
  return build_web_view();
}

// Creates and configures the window without showing it; that waits for show_window().
core::Result<void> GtkDesktop::build_window() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) return core::fail(core::Errc::unavailable, "ventana: GTK no creó la ventana");
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, setup_.title.c_str());
  gtk_window_set_decorated(w, FALSE);
  // Black from the first frame, as the web view is before the page paints, never the theme's grey.
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #000000; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  GdkGeometry hints{};
  hints.min_width = rounded(setup_.min_client_width);
  hints.min_height = rounded(setup_.min_client_height);
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The larger of wish and minimum: 800 wanted with a minimum of 960 gives 960. Recording it here
  // lets on_configure recognise the first size as the program's own.
  asked_width_ = rounded(std::max(setup_.client_width, setup_.min_client_width));
  asked_height_ = rounded(std::max(setup_.client_height, setup_.min_client_height));
  gtk_window_set_default_size(w, asked_width_, asked_height_);
  // floor, not a cast alone, so negative positions go the same way as positive ones: -0.5 becomes
  // -1, not 0.
  gtk_window_move(w, static_cast<int>(std::floor(setup_.x)), static_cast<int>(std::floor(setup_.y)));
  // Starting value for on_scale, which reports only a scale that differs from the last one seen.
  seen_scale_ = scale();
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_state), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
  return {};
}

// Builds the menu first, then the indicator that publishes it. items_ is filled in TrayEntry
// order, which set_tray_labels and set_tray_check rely on when they index it.
core::Result<void> GtkDesktop::build_tray() {
  // A data folder that cannot take the icon (read-only, full) never keeps the program from starting.
  auto icon_folder = detail::place_tray_icon(setup_, log_);

  menu_ = gtk_menu_new();
  for (std::size_t i = 0; i < tray_entry_count; ++i) {
    const auto& label = setup_.tray_labels[i];
    if (static_cast<TrayEntry>(i) == TrayEntry::Autostart) {
      items_[i] = gtk_check_menu_item_new_with_label(label.c_str());
      // Set before "activate" is connected further down, so the initial mark posts no event.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(items_[i]), setup_.autostart_ticked);
    } else {
      items_[i] = gtk_menu_item_new_with_label(label.c_str());
    }
    if (static_cast<TrayEntry>(i) == TrayEntry::Quit)
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), items_[i]);
    // Stored as index plus one, because g_object_get_data answers null, read as 0, for a missing
    // key: Show is 1 and Quit is 5.
    g_object_set_data(G_OBJECT(items_[i]), "larkspool-entry", GINT_TO_POINTER(static_cast<int>(i) + 1));
    g_signal_connect(items_[i], "activate", G_CALLBACK(on_menu_item), this);
  }
  // The items have to be visible to appear in the menu; the menu itself pops up only when the tray
  // asks.
  gtk_widget_show_all(menu_);

  // With no tray host on the bus the indicator falls back to a status icon and looks for this
  // folder in the icon theme's search path with a loop that runs past the end of the list when
  // the folder is not there (a read past the block; fatal under a checking allocator). Put it
  // there first, so the loop finds it.
  if (icon_folder) gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder->c_str());
  // The icon goes by name, the tray id followed by "-tray", so the file placed in the folder must
  // carry that name. With no folder the name is looked up in the icon theme alone.
  indicator_ = app_indicator_new_with_path(setup_.tray_id.c_str(), (setup_.tray_id + "-tray").c_str(),
                                           APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icon_folder ? icon_folder->c_str() : nullptr);
  if (indicator_ == nullptr) return core::fail(core::Errc::unavailable, "icono de bandeja: no se pudo crear");
  app_indicator_set_title(indicator_, setup_.tray_tooltip.c_str());
  app_indicator_set_menu(indicator_, GTK_MENU(menu_));
  // A new indicator starts passive, which hosts may hide; active makes the icon appear.
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// Order matters here: storage and scheme belong to the context, the script and message handler to
// the content manager, and both objects must exist before the view is created from them. Loading
// the start address comes last, once everything it may need is in place.
core::Result<void> GtkDesktop::build_web_view() {
  WebKitWebsiteDataManager* data = nullptr;
  if (setup_.web_data_folder) {
    auto base = *setup_.web_data_folder;
    // The second folder is tried only if the first was made, so `made` holds the first failure for
    // the log line.
    auto made = core::make_private_folder(base / "data");
    if (made) made = core::make_private_folder(base / "cache");
    if (made) {
      data = webkit_website_data_manager_new("base-data-directory", (base / "data").c_str(), "base-cache-directory",
                                             (base / "cache").c_str(), nullptr);
    } else {
      // Kept in memory instead: the page works, and what it stores lasts this run only.
      log_.line(fmt::format("vista web: no se pudo preparar {} ({}); lo que guarde la página dura solo esta sesión",
                            base.string(), made.error().detail));
      data = webkit_website_data_manager_new_ephemeral();
    }
  }
  // Without a data manager the context uses the engine's default storage.
  WebKitWebContext* context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  // The context holds its own reference, so the local one is dropped.
  if (data) g_object_unref(data);
  if (context == nullptr) return core::fail(core::Errc::unavailable, "la vista web no se pudo crear");
  if (!setup_.languages.empty()) {
    std::vector<const gchar*> languages;
    for (const auto& l : setup_.languages) languages.push_back(l.c_str());
    // WebKit reads the list up to a null entry. The pointers borrow from setup_.languages, which
    // stays unchanged during the call.
    languages.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, languages.data());
  }
  // Has to precede the load at the end of this method, since the start address may itself use this
  // scheme. No destroy notify is given because the desktop is not owned by the context.
  webkit_web_context_register_uri_scheme(context, setup_.scheme.c_str(), on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure keeps the scheme from counting as insecure content, and CORS-enabled lets pages make
  // cross-origin requests to it; custom schemes get neither by default.
  webkit_security_manager_register_uri_scheme_as_secure(security, setup_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, setup_.scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive with nobody listening.
  g_signal_connect(content, (std::string("script-message-received::") + ipc_handler).c_str(),
                   G_CALLBACK(on_page_message), this);
  webkit_user_content_manager_register_script_message_handler(content, ipc_handler);
  // The two null lists are the allowed and blocked addresses: with neither, the script runs for
  // every address loaded in the main frame.
  WebKitUserScript* script = webkit_user_script_new(setup_.document_start_script.c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // Both properties can be set only at construction, so the view is made through g_object_new with
  // the two together.
  view_ = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  if (view_ == nullptr) return core::fail(core::Errc::unavailable, "la vista web no se pudo crear");
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_));
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  // Lets the page start sound or video without waiting for a click.
  webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
  // The toolkit draws the note under the view from the window's first frame; the view is clear
  // until its web process has started and the page paints its own opaque background over the note
  // (seconds on a busy machine), so the window is never a black box meanwhile.
  GtkWidget* layers = gtk_overlay_new();
  // Alpha 0 lets the note show through; with no note, alpha 1 gives solid black.
  GdkRGBA under{0, 0, 0, setup_.starting_text.empty() ? 1.0 : 0.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_), &under);
  if (!setup_.starting_text.empty()) {
    GtkWidget* note = gtk_label_new(setup_.starting_text.c_str());
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "label { color: #9AA29E; font-size: 15px; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(note), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    // The overlay's ordinary child is the bottom layer and added overlays are stacked over it, so
    // the note must go in this way and the view as the overlay.
    gtk_container_add(GTK_CONTAINER(layers), note);
    gtk_widget_show(note);
    gtk_overlay_add_overlay(GTK_OVERLAY(layers), view_);
  } else {
    gtk_container_add(GTK_CONTAINER(layers), view_);
  }
  gtk_container_add(GTK_CONTAINER(window_), layers);
  // Only the contents are marked visible. The window stays hidden, and showing it later brings
  // them along.
  gtk_widget_show(layers);
  gtk_widget_show(view_);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_), setup_.start_uri.c_str());
  return {};
}

// A page whose web process ended would stay frozen: it is loaded again, marked so that it says
// once that it was. A process that keeps dying is let go after a few tries a minute.
void GtkDesktop::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  std::string_view why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "se cerró de golpe"
                         : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "pasó del límite de memoria"
                                                                              : "lo terminó el programa";
  // Three reloads fit in a sliding minute. Ends at 0, 10 and 20 s each reload; a fourth at 30 s
  // finds three entries and is refused. Had it come at 61 s, the entry of 0 s would be gone and
  // the page would load again.
  constexpr gint64 window_us = 60 * G_USEC_PER_SEC;
  constexpr int most_reloads = 3;
  gint64 now = g_get_monotonic_time();
  std::erase_if(self->reloads_, [&](gint64 at) { return now - at > window_us; });
  if (static_cast<int>(self->reloads_.size()) >= most_reloads) {
    self->log_.line(
        fmt::format("vista web: el proceso de la página terminó ({}) por {}.ª vez en un minuto; no se "
                    "recarga más (cierra y abre el programa)",
                    why, most_reloads + 1));
    // A refused try is not recorded, so it does not lengthen the wait.
    return;
  }
  self->reloads_.push_back(now);
  self->log_.line(fmt::format("vista web: el proceso de la página terminó ({}); se recarga la página", why));
  // Goes back to the start address, not to wherever the page was. The mark is a fragment, which
  // the page can read from its location; start_uri must not carry a fragment of its own.
  std::string uri = self->setup_.start_uri + "#vista-recargada";
  webkit_web_view_load_uri(view, uri.c_str());
}

// g_idle_add_full may be called from any thread; the callback then runs on the thread of the main
// loop. Texts share one priority, so they are delivered in the order they were queued.
EventPoster GtkDesktop::poster() {
  GtkDesktop* self = this;  // the desktop lives as long as the process
  return [self](std::string text) {
    auto* posted = new PostedText{self, std::move(text)};
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<PostedText*>(data);
          p->desktop->deliver(p->text);
          return G_SOURCE_REMOVE;
        },
        posted, [](gpointer data) { delete static_cast<PostedText*>(data); });
    return true;
  };
}

// The text is handled first and the pass queued after it, so several texts waiting together share
// one events_cleared round.
void GtkDesktop::deliver(const std::string& text) {
  if (events_ != nullptr) events_->user_text(text);
  schedule_pass();
}

void GtkDesktop::run() {
  // The handler may want wake-ups before any event has come; without this the timer would wait for
  // the first pass.
  arm_wake();
  gtk_main();
}

std::function<void()> GtkDesktop::quitter() {
  // Queued like a posted text, so it reaches the loop from any thread, and one asked before the
  // loop runs ends it as soon as it does.
  return [] {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr, nullptr);
  };
}

void GtkDesktop::show_window() {
  // The view is null until build_web_view has made it. It is shown before the window so that both
  // appear together.
  if (view_ != nullptr) gtk_widget_show(view_);
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkDesktop::hide_window() {
  if (view_ != nullptr) gtk_widget_hide(view_);
  gtk_widget_hide(window_);
}

// The request comes without a mouse event to take the position from, so the pointer is asked where
// it is now, in root coordinates. The 1 is the primary button, taken as held down; the window
// manager ends the move when it is released.
void GtkDesktop::begin_move() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr || !gtk_widget_get_visible(window_)) return;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkDesktop::resize_logical(int width, int height) {
  // Recorded before the request, so the configure event that answers it counts as the program's
  // own size. gtk_window_resize accepts only sizes above zero, hence the floor of 1.
  asked_width_ = std::max(width, 1);
  asked_height_ = std::max(height, 1);
  gtk_window_resize(GTK_WINDOW(window_), asked_width_, asked_height_);
}

void GtkDesktop::set_client_size_logical(double width, double height) {
  resize_logical(rounded(width), rounded(height));
}

// Odd sizes cannot be met exactly at scale 2: 1501 × 900 becomes 750.5 × 450, rounded to 751 × 450
// logical, which is 1502 × 900 physical.
void GtkDesktop::set_client_size_physical(std::uint32_t width, std::uint32_t height) {
  int s = scale();
  resize_logical(rounded(double(width) / s), rounded(double(height) / s));
}

void GtkDesktop::move_outer_physical(std::int32_t x, std::int32_t y) {
  int s = scale();
  // floor keeps the direction the same on both sides of zero: -3 at scale 2 is -1.5 and becomes
  // -2.
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::floor(double(x) / s)),
                  static_cast<int>(std::floor(double(y) / s)));
}

WindowReading GtkDesktop::read_window() {
  WindowReading r;
  int s = scale();
  r.visible = gtk_widget_get_visible(window_);
  r.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
  // There is no GdkWindow until the widget is realized; tiled then keeps its default of false.
  if (GdkWindow* gdk = gtk_widget_get_window(window_))
    r.tiled = (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_TILED) != 0;
  r.scale = s;
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  r.client_width = w * s;
  r.client_height = h * s;
  r.outer_left = x * s;
  r.outer_top = y * s;
  return r;
}

// The work area leaves out panels and docks where the desktop reports them; nearest_monitor() uses
// the full geometry instead.
std::optional<DesktopArea> GtkDesktop::work_area() {
  GdkMonitor* monitor = primary_monitor(gdk_display_get_default());
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return physical(r, std::max(1, gdk_monitor_get_scale_factor(monitor)));
}

std::optional<DesktopArea> GtkDesktop::nearest_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = nullptr;
  // Before the window is realized there is nothing to measure from, so the monitor at the origin
  // is used.
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (monitor == nullptr) monitor = origin_monitor(display);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return physical(r, std::max(1, gdk_monitor_get_scale_factor(monitor)));
}

void GtkDesktop::run_script(std::string_view script) {
  if (view_ == nullptr) return;
  // WebKit takes a char pointer, so the view is copied into a string; the explicit length keeps
  // the whole text even if it holds a null byte. The null callback is what drops the result.
  std::string text(script);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_), text.c_str(), static_cast<gssize>(text.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkDesktop::set_tray_labels(const TrayLabels& labels) {
  for (std::size_t i = 0; i < tray_entry_count; ++i)
    if (items_[i] != nullptr) gtk_menu_item_set_label(GTK_MENU_ITEM(items_[i]), labels[i].c_str());
}

void GtkDesktop::set_tray_check(bool ticked) {
  auto* item = items_[static_cast<std::size_t>(TrayEntry::Autostart)];
  if (item == nullptr) return;
  // Setting the mark activates the item; that is not a click.
  setting_check_ = true;
  // GTK emits "activate" inside this call, so the flag has to cover only this line. Setting the
  // value it already has emits nothing.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), ticked);
  setting_check_ = false;
}

// The after-events pass runs once the queue holds nothing more urgent, so a burst of events gets
// one pass.
void GtkDesktop::schedule_pass() {
  // A pass is already waiting and will cover this event too.
  if (pass_source_ != 0) return;
  pass_source_ = g_idle_add_full(
      G_PRIORITY_LOW,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<GtkDesktop*>(data);
        // Cleared before the pass runs, so events caused by the handlers can queue a new one.
        self->pass_source_ = 0;
        self->run_pass();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkDesktop::run_pass() {
  if (events_ == nullptr) return;
  events_->events_cleared(true);
  events_->events_cleared(false);
  // The handlers may have changed their mind about wake-ups, so the timer is settled after them.
  arm_wake();
}

// Brings the timer in line with wants_wakeups(): starts it when wanted and absent, stops it when
// present and unwanted, and otherwise leaves it alone, so repeated calls do not restart the 150
// ms.
void GtkDesktop::arm_wake() {
  bool want = events_ != nullptr && events_->wants_wakeups();
  if (want && wake_source_ == 0) {
    wake_source_ = g_timeout_add(
        wake_interval_ms,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkDesktop*>(data);
          self->events_->events_cleared(true);
          self->events_->events_cleared(false);
          // Asked again after each tick, so the timer can end itself. The id is zeroed in that
          // case, or arm_wake would take the finished timer for a running one.
          if (self->events_->wants_wakeups()) return G_SOURCE_CONTINUE;
          self->wake_source_ = 0;
          return G_SOURCE_REMOVE;
        },
        this);
  } else if (!want && wake_source_ != 0) {
    g_source_remove(wake_source_);
    wake_source_ = 0;
  }
}

gboolean GtkDesktop::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  self->events_->close_requested();
  self->schedule_pass();
  return TRUE;  // the window is never destroyed; hiding or quitting is the handler's call
}

// Sorts size changes into the program's own and those from outside, and lets the setup correct the
// latter. Say 1000 × 700 was asked and a drag gives 1200 × 700: own_size is false, and a
// correction to 1200 × 800 becomes the new asked size. The event that brings 1200 × 800 is then
// own, so it is not corrected again.
gboolean GtkDesktop::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  bool resized = event->width != self->seen_width_ || event->height != self->seen_height_;
  bool moved = event->x != self->seen_x_ || event->y != self->seen_y_;
  bool own_size = event->width == self->asked_width_ && event->height == self->asked_height_;
  // Taken before the seen_ fields are overwritten just below.
  WindowRect before{self->seen_x_, self->seen_y_, self->seen_width_, self->seen_height_};
  self->seen_width_ = event->width;
  self->seen_height_ = event->height;
  self->seen_x_ = event->x;
  self->seen_y_ = event->y;
  if (resized && !own_size) {
    GdkWindow* gdk = gtk_widget_get_window(self->window_);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    bool maximized_or_tiled =
        (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) != 0;
    // Maximised, full-screen and tiled sizes leave the asked size untouched, so a return to it
    // afterwards counts as own.
    if (!maximized_or_tiled && self->setup_.correct_unasked_size) {
      WindowRect after{event->x, event->y, event->width, event->height};
      if (auto fixed = self->setup_.correct_unasked_size(before, after)) {
        if (fixed->x != after.x || fixed->y != after.y) gtk_window_move(GTK_WINDOW(self->window_), fixed->x, fixed->y);
        self->resize_logical(fixed->width, fixed->height);
      } else {
        // An accepted size becomes the asked one, so later events with it, such as plain moves,
        // report own_size as true.
        self->asked_width_ = event->width, self->asked_height_ = event->height;
      }
    }
  }
  // own_size was worked out before any correction, so this event still reports the size given from
  // outside.
  if ((resized || moved) && self->events_ != nullptr) self->events_->moved_or_resized(own_size);
  self->schedule_pass();
  // FALSE lets GTK's own handling of the event go on.
  return FALSE;
}

gboolean GtkDesktop::on_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  // Maximising, tiling or minimising can change what read_window() answers without a new size, so
  // it is reported too, and never as an own size.
  if (self->events_ != nullptr) self->events_->moved_or_resized(false);
  self->schedule_pass();
  return FALSE;
}

gboolean GtkDesktop::on_map(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<GtkDesktop*>(data)->schedule_pass();
  return FALSE;
}

void GtkDesktop::on_scale(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  int now = self->scale();
  if (now == self->seen_scale_ || self->events_ == nullptr) return;
  // Updated before the handler is called, so a repeated notification of the same scale stops at
  // the check above.
  self->seen_scale_ = now;
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(self->window_), &w, &h);
  // The logical size stays and the physical one follows the scale: 960 × 600 going from 1 to 2
  // proposes 1920 × 1200. An answer of 1440 × 900 is divided by the new scale and asks for 720 ×
  // 450 logical.
  auto size = self->events_->density_changed(now, static_cast<std::uint32_t>(w * now),
                                             static_cast<std::uint32_t>(h * now));
  if (size) self->set_client_size_physical(size->width, size->height);
  self->schedule_pass();
}

void GtkDesktop::on_menu_item(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  if (self->setting_check_) return;
  // In TrayEntry order; a new entry needs its text here and a wider range check below.
  static constexpr const char* texts[] = {"tray-show", "tray-settings", "tray-logs", "tray-autostart", "tray-exit"};
  int entry = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "larkspool-entry"));
  // Posted instead of handled on the spot, so the handler runs from the loop after GTK has
  // finished with the menu signal. An item without a valid number posts an empty text.
  self->poster()(entry >= 1 && entry <= 5 ? texts[entry - 1] : "");
}

void GtkDesktop::on_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  // With no handler the page gets an empty plain-text answer, so the request still finishes.
  SchemeReply reply = self->setup_.scheme_handler
                          ? self->setup_.scheme_handler(webkit_uri_scheme_request_get_uri(request))
                          : SchemeReply{"text/plain", std::make_shared<const std::string>()};
  if (!reply.body) reply.body = std::make_shared<const std::string>();
  // The bytes stay owned by the shared body for as long as the engine reads them.
  auto* keep = new std::shared_ptr<const std::string>(reply.body);
  GBytes* bytes = g_bytes_new_with_free_func(
      reply.body->data(), reply.body->size(),
      [](gpointer p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body->size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only the local references; the engine holds its own while it reads.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkDesktop::on_page_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  char* text = jsc_value_to_string(value);
  // Any JavaScript value arrives as its string form. The poster takes a std::string copy, so the C
  // string can be freed right after.
  self->poster()(text ? text : "");
  g_free(text);
}

}  // namespace

void hold_x_until_desktop_opens() { detail::hold_x_opens(); }

core::Result<std::unique_ptr<Desktop>> open_desktop(core::Log log) {
  // Unlike gtk_init, this returns false when there is no display instead of ending the program.
  bool started = gtk_init_check(nullptr, nullptr);
  // Released before the result is checked, so the early return below cannot leave other threads
  // waiting.
  detail::release_x_opens();
  if (!started) return core::fail(core::Errc::unavailable, "no hay pantalla a la que conectarse");
  return std::unique_ptr<Desktop>(new GtkDesktop(std::move(log)));
}

}  // namespace larkspool::platform
