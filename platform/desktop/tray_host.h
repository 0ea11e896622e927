// Whether a tray host shows the program's tray icon in this session.
#pragma once

namespace larkspool::platform {

// True when a StatusNotifierWatcher owns its name on the session bus; false without one or without
// a session bus. Asks the bus each time: a tray host may come and go.
bool tray_host_present();

}  // namespace larkspool::platform
