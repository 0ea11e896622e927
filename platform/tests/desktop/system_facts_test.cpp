// What the technical report says of the system, against a private X server, PulseAudio and session
// bus; and whether the session has a tray host.
#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "platform/desktop/system_facts.h"
#include "platform/desktop/tray_host.h"
#include "testkit/desktop/private_pulse.h"
#include "testkit/desktop/private_session_bus.h"
#include "testkit/desktop/private_xvfb.h"
#include "testkit/eventually.h"

namespace larkspool::platform {
namespace {

namespace fs = std::filesystem;

TEST(SystemFacts, KernelXServerAndSoundServiceAreNamed) {
  EXPECT_TRUE(kernel_description().starts_with("Linux ")) << kernel_description();
  ::unsetenv("DISPLAY");
  EXPECT_EQ(x_server_description(), "ninguno (no hay pantalla X o no contesta)");
  auto x = testkit::PrivateXvfb::start();
  ASSERT_TRUE(x) << x.error().detail;
  ::setenv("DISPLAY", (*x)->display().c_str(), 1);
  auto described = x_server_description();
  EXPECT_TRUE(std::regex_match(described, std::regex("The X\\.Org Foundation [0-9]+ en " + (*x)->display())))
      << described;

  ::setenv("PULSE_SERVER", "unix:/nonexistent/larkspool-no-pulse", 1);
  EXPECT_EQ(sound_server_description(), "ningún servicio PulseAudio contesta");
  auto pulse = testkit::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  auto sound = sound_server_description();
  EXPECT_TRUE(sound.starts_with("pulseaudio ")) << sound;
}

// Owns `name` on the bus at `address` over a connection of its own, until it is dropped.
GDBusConnection* own_name(const std::string& address, const char* name) {
  GError* error = nullptr;
  auto* connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(connection, nullptr) << (error ? error->message : "");
  if (connection == nullptr) return nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  EXPECT_NE(reply, nullptr) << (error ? error->message : "");
  if (reply) g_variant_unref(reply);
  return connection;
}

TEST(TrayHost, OnlyAStatusNotifierWatcherOnTheSessionBusIsOne) {
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  auto folder = fs::temp_directory_path() / ("larkspool-tray-host-" + std::to_string(::getpid()));
  auto bus = testkit::PrivateSessionBus::start(folder);
  ASSERT_TRUE(bus) << bus.error().detail;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);
  EXPECT_FALSE(tray_host_present());
  // A tray icon of another program is no host.
  auto* item = own_name((*bus)->address(), "org.kde.StatusNotifierItem-1-1");
  EXPECT_FALSE(tray_host_present());
  auto* watcher = own_name((*bus)->address(), "org.kde.StatusNotifierWatcher");
  EXPECT_TRUE(tray_host_present());
  // The host leaves: the next close must not hide the window.
  g_dbus_connection_close_sync(watcher, nullptr, nullptr);
  g_object_unref(watcher);
  EXPECT_TRUE(testkit::eventually([] { return !tray_host_present(); }));
  g_dbus_connection_close_sync(item, nullptr, nullptr);
  g_object_unref(item);
  bus->reset();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace larkspool::platform
