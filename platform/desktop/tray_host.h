// Whether a tray host shows the program's tray icon in this session.
#pragma once

#include <string>

namespace larkspool::platform {

// True when a StatusNotifierWatcher owns its name on the session bus; false without one or without
// a session bus. Asks the bus each time: a tray host may come and go.
bool tray_host_present();
// The same on the bus at that address (a D-Bus address, as DBUS_SESSION_BUS_ADDRESS gives it).
bool tray_host_present(const std::string& bus_address);

}  // namespace larkspool::platform
