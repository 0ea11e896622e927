// Starting and ending the private session bus.
#include "testkit/desktop/private_session_bus.h"

#include <chrono>

#include "testkit/eventually.h"

namespace larkspool::testkit {

core::Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::start(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto socket = folder / "bus";
  std::string address = "unix:path=" + socket.string();
  auto daemon = platform::spawn_process_group("dbus-daemon",
                                              {"--session", "--nofork", "--nopidfile", "--address=" + address});
  if (!daemon) return std::unexpected(daemon.error());
  // The socket exists once the daemon listens; a daemon that died first never makes it.
  bool up = eventually([&] { return std::filesystem::exists(socket) || !platform::process_running(*daemon); });
  if (!up || !std::filesystem::exists(socket)) {
    (void)platform::terminate_process_group(*daemon, std::chrono::milliseconds(500));
    return core::fail(core::Errc::unavailable, "dbus-daemon did not start");
  }
  return std::unique_ptr<PrivateSessionBus>(new PrivateSessionBus(std::move(*daemon), std::move(address)));
}

PrivateSessionBus::~PrivateSessionBus() {
  (void)platform::terminate_process_group(daemon_, std::chrono::milliseconds(2000));
}

}  // namespace larkspool::testkit
