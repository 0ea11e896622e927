// Whether a tray host shows the program's tray icon in this session, and whether a notification
// service would show its notifications.
#pragma once

#include <string>

namespace larkspool::platform {

// True when a StatusNotifierWatcher owns its name on the session bus; false without one or without
// a session bus. Asks the bus each time: a tray host may come and go.
bool tray_host_present();
// The same on the bus at that address (a D-Bus address, as DBUS_SESSION_BUS_ADDRESS gives it).
bool tray_host_present(const std::string& bus_address);

// True when the session bus has a notification service: one owns org.freedesktop.Notifications, or
// the bus would start one for a call. False without one or without a session bus.
bool notification_service_present();
bool notification_service_present(const std::string& bus_address);

}  // namespace larkspool::platform
