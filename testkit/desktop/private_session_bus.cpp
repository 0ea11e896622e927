// Starting and ending the private session bus.
#include "testkit/desktop/private_session_bus.h"

#include <gio/gio.h>

#include <chrono>

#include "testkit/eventually.h"

namespace larkspool::testkit {

// Runs a dbus-daemon on a socket in the given folder and lets a test claim names on it. The daemon
// is a process group that the object owns from a successful start until its destructor ends it.
// Each claimed name sits on a separate client connection, kept open by the holder that own_name
// returns.
core::Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::start(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto socket = folder / "bus";
  std::string address = "unix:path=" + socket.string();
  auto daemon = platform::spawn_process_group("dbus-daemon",
                                              {"--session", "--nofork", "--nopidfile", "--address=" + address});
  if (!daemon) return std::unexpected(daemon.error());
  // The socket exists once the daemon listens; a daemon that died first never makes it.
  bool up = eventually([&] { return std::filesystem::exists(socket) || !platform::process_running(*daemon); });
  // The wait also ends when the daemon has died, so the socket itself is looked for once more.
  if (!up || !std::filesystem::exists(socket)) {
    (void)platform::terminate_process_group(*daemon, std::chrono::milliseconds(500));
    return core::fail(core::Errc::unavailable, "dbus-daemon did not start");
  }
  return std::unique_ptr<PrivateSessionBus>(new PrivateSessionBus(std::move(*daemon), std::move(address)));
}

PrivateSessionBus::~PrivateSessionBus() {
  (void)platform::terminate_process_group(daemon_, std::chrono::milliseconds(2000));
}

core::Result<std::shared_ptr<void>> PrivateSessionBus::own_name(const std::string& name) const {
  GError* error = nullptr;
  auto failed = [&] {
    std::string why = error ? error->message : "no reply";
    if (error) g_error_free(error);
    return core::fail(core::Errc::unavailable, "owning " + name + ": " + why);
  };
  auto* connection = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (connection == nullptr) return failed();
  // The bus frees a name when its owner's connection closes, so dropping the last holder is what
  // gives the name up. From here the early return below closes the connection too.
  std::shared_ptr<void> held(connection, [](void* c) {
    g_dbus_connection_close_sync(static_cast<GDBusConnection*>(c), nullptr, nullptr);
    g_object_unref(c);
  });
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), 0u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) return failed();
  g_variant_unref(reply);
  return held;
}

}  // namespace larkspool::testkit
