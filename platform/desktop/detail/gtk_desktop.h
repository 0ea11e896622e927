// The GTK desktop: the window and the loop on GTK 3, the web view on WebKitGTK, the tray on
// Ayatana AppIndicator. desktop_gtk.cpp builds it and runs its loop, its tray and its page;
// desktop_gtk_window.cpp places and sizes its window and follows what the window manager does.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "platform/desktop/desktop.h"
#include "platform/desktop/tray_host.h"

namespace larkspool::platform::detail {

inline int rounded(double value) { return static_cast<int>(std::lround(value)); }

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
  bool window_manager() override;

  void deliver(const std::string& text);

 private:
  core::Result<void> build_window();
  core::Result<void> build_tray();
  core::Result<void> build_web_view();
  void resize_logical(int width, int height);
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
  DesktopEvents* events_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::vector<gint64> reloads_;  // when the page was last reloaded after its web process ended
  GtkWidget* menu_ = nullptr;
  std::array<GtkWidget*, tray_entry_count> items_{};
  AppIndicator* indicator_ = nullptr;
  bool setting_check_ = false;
  // The client size (logical) the program asked for last; anything else is corrected.
  int asked_width_ = 0, asked_height_ = 0;
  int seen_x_ = 0, seen_y_ = 0, seen_width_ = 0, seen_height_ = 0;
  int seen_scale_ = 1;
  guint pass_source_ = 0;
  guint wake_source_ = 0;
};

}  // namespace larkspool::platform::detail
