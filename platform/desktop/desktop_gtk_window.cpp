// The GTK desktop's window: its monitors, its place and size asked and read back in physical pixels,
// and what the window manager does to it (close, move, resize, state, map, scale).
#include <algorithm>
#include <optional>

#include <gdk/gdkx.h>

#include "platform/desktop/detail/gtk_desktop.h"

namespace larkspool::platform::detail {

namespace {

// Moves between GDK's logical units and physical pixels: readings are multiplied by the
// whole-number scale and physical requests divided by it. Size requests all end in resize_logical,
// which records the size asked for. on_configure compares each reported size with that record to
// tell the program's own resize from one made outside it, and may answer with a correction. The
// signal handlers get the object back through their data pointer, report to events_ and end by
// scheduling a pass.
GdkMonitor* origin_monitor(GdkDisplay* display) {
  if (auto* m = gdk_display_get_monitor_at_point(display, 0, 0)) return m;
  if (auto* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// A display may name no primary monitor, so the first listed one stands in; the result is null
// only when the display lists no monitor.
GdkMonitor* primary_monitor(GdkDisplay* display) {
  if (auto* m = gdk_display_get_primary_monitor(display)) return m;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

// Position and size scale alike: 1280x720 at (1920, 0) with scale 2 becomes 2560x1440 at (3840,
// 0).
DesktopArea physical(const GdkRectangle& r, int scale) {
  return {r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

}  // namespace

// Gives the geometry in logical units with the scale beside it, unlike work_area and
// nearest_monitor, which multiply it in. It does not touch window_, so it needs no window to
// exist.
std::optional<MonitorReading> GtkDesktop::monitor_at_origin() {
  GdkMonitor* monitor = origin_monitor(gdk_display_get_default());
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return MonitorReading{double(r.x), double(r.y), double(r.width), double(r.height),
                        double(std::max(1, gdk_monitor_get_scale_factor(monitor)))};
}

void GtkDesktop::show_window() {
  if (view_ != nullptr) gtk_widget_show(view_);
  gtk_widget_show(window_);
  // Showing a window that is already visible changes nothing, so a minimized one needs this call
  // to come back before it is presented.
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void GtkDesktop::hide_window() {
  if (view_ != nullptr) gtk_widget_hide(view_);
  gtk_widget_hide(window_);
}

void GtkDesktop::begin_move() {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr || !gtk_widget_get_visible(window_)) return;
  int x = 0, y = 0;
  // The drag call below expects root-window coordinates, which is what this gives. No button event
  // is at hand here, so the position is asked of the device, with button 1 and the current time
  // standing in.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
}

void GtkDesktop::resize_logical(int width, int height) {
  // Recorded before the resize is asked for, so that the configure event it causes is recognised
  // as our own. GTK refuses sizes below 1, hence the clamp.
  asked_width_ = std::max(width, 1);
  asked_height_ = std::max(height, 1);
  gtk_window_resize(GTK_WINDOW(window_), asked_width_, asked_height_);
}

void GtkDesktop::set_client_size_logical(double width, double height) {
  resize_logical(rounded(width), rounded(height));
}

void GtkDesktop::set_client_size_physical(std::uint32_t width, std::uint32_t height) {
  int s = scale();
  // Halves round away from zero: 1001 pixels at scale 2 gives 500.5, so 501 logical, which reads
  // back as 1002.
  resize_logical(rounded(double(width) / s), rounded(double(height) / s));
}

void GtkDesktop::move_outer_physical(std::int32_t x, std::int32_t y) {
  int s = scale();
  // Floor keeps rounding in one direction across zero: x = -3 at scale 2 gives -2, where a plain
  // cast would give -1.
  gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::floor(double(x) / s)),
                  static_cast<int>(std::floor(double(y) / s)));
}

WindowReading GtkDesktop::read_window() {
  WindowReading r;
  int s = scale();
  r.visible = gtk_widget_get_visible(window_);
  r.maximized = gtk_window_is_maximized(GTK_WINDOW(window_));
  // The GdkWindow exists only once the widget is realized; until then tiled keeps its default.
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
  // An unrealized window has no GdkWindow to locate, so the monitor at the origin is used instead.
  if (GdkWindow* gdk = gtk_widget_get_window(window_)) monitor = gdk_display_get_monitor_at_window(display, gdk);
  if (monitor == nullptr) monitor = origin_monitor(display);
  if (monitor == nullptr) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return physical(r, std::max(1, gdk_monitor_get_scale_factor(monitor)));
}

// A window manager that follows the desktop conventions says so on the root window; GDK reads that
// again at most every few seconds.
bool GtkDesktop::window_manager() {
  GdkScreen* screen = gtk_widget_get_screen(window_);
  // The hint query below works only on an X11 screen, so other backends must leave here.
  if (!GDK_IS_X11_SCREEN(screen)) return true;  // a compositor manages every window
  return gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_WM_STATE"));
}

gboolean GtkDesktop::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  self->events_->close_requested();
  self->schedule_pass();
  return TRUE;  // the window is never destroyed; hiding or quitting is the handler's call
}

gboolean GtkDesktop::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
  bool resized = event->width != self->seen_width_ || event->height != self->seen_height_;
  bool moved = event->x != self->seen_x_ || event->y != self->seen_y_;
  // With 800x600 asked for, an event of 800x600 is our own and one of 1024x600 is not. A pure move
  // also counts as own while the size still matches.
  bool own_size = event->width == self->asked_width_ && event->height == self->asked_height_;
  // Taken before the seen_ fields are overwritten, because the correction needs both the old and
  // the new rectangle.
  WindowRect before{self->seen_x_, self->seen_y_, self->seen_width_, self->seen_height_};
  self->seen_width_ = event->width;
  self->seen_height_ = event->height;
  self->seen_x_ = event->x;
  self->seen_y_ = event->y;
  if (resized && !own_size) {
    GdkWindow* gdk = gtk_widget_get_window(self->window_);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    // A maximized, fullscreen or tiled size is left alone and not recorded, so going back to the
    // size asked for before still counts as our own.
    bool maximized_or_tiled =
        (state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED)) != 0;
    if (!maximized_or_tiled && self->setup_.correct_unasked_size) {
      WindowRect after{event->x, event->y, event->width, event->height};
      // The rectangles are logical. A result replaces the window's place and size; an empty one
      // accepts the new size.
      if (auto fixed = self->setup_.correct_unasked_size(before, after)) {
        if (fixed->x != after.x || fixed->y != after.y) gtk_window_move(GTK_WINDOW(self->window_), fixed->x, fixed->y);
        // This records the corrected size as asked for, so the configure event that follows with
        // that size is not corrected again.
        self->resize_logical(fixed->width, fixed->height);
      } else {
        // The accepted size becomes the one asked for, so later events that repeat it count as our
        // own.
        self->asked_width_ = event->width, self->asked_height_ = event->height;
      }
    }
  }
  // own_size was settled before any correction, so a corrected resize is still reported as not
  // ours.
  if ((resized || moved) && self->events_ != nullptr) self->events_->moved_or_resized(own_size);
  self->schedule_pass();
  return FALSE;
}

gboolean GtkDesktop::on_state(GtkWidget*, GdkEventWindowState*, gpointer data) {
  auto* self = static_cast<GtkDesktop*>(data);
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
  // While events_ is null the new scale is not stored, so a later notification can still report
  // it.
  if (now == self->seen_scale_ || self->events_ == nullptr) return;
  self->seen_scale_ = now;
  int w = 0, h = 0;
  // The logical size is multiplied by the new scale: 800x600 at scale 2 is offered as 1600x1200.
  // The handler may answer with another physical size, or with none to leave the window as it is.
  gtk_window_get_size(GTK_WINDOW(self->window_), &w, &h);
  auto size = self->events_->density_changed(now, static_cast<std::uint32_t>(w * now),
                                             static_cast<std::uint32_t>(h * now));
  if (size) self->set_client_size_physical(size->width, size->height);
  self->schedule_pass();
}

}  // namespace larkspool::platform::detail
