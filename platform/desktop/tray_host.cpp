// Whether the session has a tray host: an AppIndicator is shown only by a StatusNotifierWatcher on
// the session bus (a stock GNOME has none), so without one a hidden window could not come back.
// Whether it has a notification service, which a window manager alone does not bring.
#include "platform/desktop/tray_host.h"

#include <gio/gio.h>

namespace larkspool::platform {

namespace {

// The bus answers these itself: a short round trip, bounded in case the bus is stuck.
GVariant* ask_bus(GDBusConnection* bus, const char* method, GVariant* arguments, const GVariantType* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, arguments, reply_type,
                                                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_clear_error(&error);
  return reply;
}

bool owned(GDBusConnection* bus, const char* name) {
  GVariant* reply = ask_bus(bus, "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"));
  if (reply == nullptr) return false;
  gboolean has = FALSE;
  g_variant_get(reply, "(b)", &has);
  g_variant_unref(reply);
  return has != FALSE;
}

bool activatable(GDBusConnection* bus, const char* name) {
  GVariant* reply = ask_bus(bus, "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"));
  if (reply == nullptr) return false;
  GVariantIter* names = nullptr;
  g_variant_get(reply, "(as)", &names);
  bool found = false;
  const gchar* each = nullptr;
  while (!found && g_variant_iter_next(names, "&s", &each)) found = g_strcmp0(each, name) == 0;
  g_variant_iter_free(names);
  g_variant_unref(reply);
  return found;
}

bool watcher_on(GDBusConnection* bus) { return owned(bus, "org.kde.StatusNotifierWatcher"); }

bool notices_on(GDBusConnection* bus) {
  constexpr const char* name = "org.freedesktop.Notifications";
  return owned(bus, name) || activatable(bus, name);
}

bool on_session_bus(bool (*ask)(GDBusConnection*)) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool present = ask(bus);
  g_object_unref(bus);
  return present;
}

bool on_bus_at(const std::string& bus_address, bool (*ask)(GDBusConnection*)) {
  GError* error = nullptr;
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(bus_address.c_str(), flags, nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  bool present = ask(bus);
  (void)g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return present;
}

}  // namespace

bool tray_host_present() { return on_session_bus(watcher_on); }
bool tray_host_present(const std::string& bus_address) { return on_bus_at(bus_address, watcher_on); }
bool notification_service_present() { return on_session_bus(notices_on); }
bool notification_service_present(const std::string& bus_address) { return on_bus_at(bus_address, notices_on); }

}  // namespace larkspool::platform
