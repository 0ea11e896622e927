// The main thread from the window on: builds the window, the tray and the web view through the
// desktop, then runs the loop until the program stops.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "client-host/options.h"
#include "core/locked.h"
#include "core/settings/settings_store.h"
#include "platform/desktop/desktop.h"

namespace larkspool::client_host {

struct ShellStart {
  bool hidden_start = false;
  std::uint16_t ui_port = 0;
  std::string page;
  std::shared_ptr<const std::string> picture;
  std::string token;  // this start's interface token, for the beacons
  core::UserSettings settings;
  std::shared_ptr<core::SettingsStore> settings_store;  // the program's; the tray's changes go through it
  std::shared_ptr<std::atomic<bool>> window_shown;
  std::shared_ptr<std::atomic<bool>> window_open;
  // The tray's Quit and the window's close ask the program's stop through it; none ends the
  // process at once.
  std::function<void()> request_stop;
  // Filled with the window's Show once the window exists; the page's activation calls it.
  std::shared_ptr<core::Locked<std::function<void()>>> show_window;
  Locale locale;                         // the web view's language
  std::filesystem::path runtime_folder;  // the tray icon's second place
  // The places the start read: the data folder keeps the icons, the web view's storage and the
  // logs the tray opens; the config folder the autostart entry.
  core::DataPlaces data;
  platform::PlatformOptions platform;
  core::Log log;  // the program's, for the window's and the tray's lines
};

// The setup the desktop is built from: geometry from the monitor, tray texts from the settings,
// the page scheme, the start script, the web view's folder and languages.
platform::DesktopSetup shell_setup(const ShellStart& start, const std::optional<platform::MonitorReading>& monitor);

// Returns when the desktop's loop is quit; a web view that cannot be built ends the process with
// code 1.
// `built` runs once the window and tray are made, just before the loop.
void run_shell(platform::Desktop& desktop, ShellStart start, const std::function<void()>& built = {});

}  // namespace larkspool::client_host
