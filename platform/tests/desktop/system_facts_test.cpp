// What the technical report says of the system, against a private X server, PulseAudio and session
// bus; and whether the session has a tray host.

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
  EXPECT_EQ(x_server_description(""), "ninguno (no hay pantalla X o no contesta)");
  auto x = testkit::PrivateXvfb::start();
  ASSERT_TRUE(x) << x.error().detail;
  auto described = x_server_description((*x)->display());
  EXPECT_TRUE(std::regex_match(described, std::regex("The X\\.Org Foundation [0-9]+ en " + (*x)->display())))
      << described;

  EXPECT_EQ(sound_server_description({"unix:/nonexistent/larkspool-no-pulse"}), "ningún servicio PulseAudio contesta");
  auto pulse = testkit::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  auto sound = sound_server_description((*pulse)->sound_server());
  EXPECT_TRUE(sound.starts_with("pulseaudio ")) << sound;
}

TEST(TrayHost, OnlyAStatusNotifierWatcherOnTheSessionBusIsOne) {
  auto folder = fs::temp_directory_path() / ("larkspool-tray-host-" + std::to_string(::getpid()));
  auto bus = testkit::PrivateSessionBus::start(folder);
  ASSERT_TRUE(bus) << bus.error().detail;
  const std::string address = (*bus)->address();
  EXPECT_FALSE(tray_host_present(address));
  // A tray icon of another program is no host.
  auto item = (*bus)->own_name("org.kde.StatusNotifierItem-1-1");
  ASSERT_TRUE(item) << item.error().detail;
  EXPECT_FALSE(tray_host_present(address));
  auto watcher = (*bus)->own_name("org.kde.StatusNotifierWatcher");
  ASSERT_TRUE(watcher) << watcher.error().detail;
  EXPECT_TRUE(tray_host_present(address));
  // The host leaves: the next close must not hide the window.
  watcher->reset();
  EXPECT_TRUE(testkit::eventually([&] { return !tray_host_present(address); }));
  item->reset();
  bus->reset();
  fs::remove_all(folder);
}

// A notification service is one that owns its name; a bus without one has none.
TEST(NotificationService, OnlyTheOwnerOfTheNotificationsNameIsOne) {
  auto folder = fs::temp_directory_path() / ("larkspool-notices-" + std::to_string(::getpid()));
  auto bus = testkit::PrivateSessionBus::start(folder);
  ASSERT_TRUE(bus) << bus.error().detail;
  const std::string address = (*bus)->address();
  EXPECT_FALSE(notification_service_present(address));
  auto service = (*bus)->own_name("org.freedesktop.Notifications");
  ASSERT_TRUE(service) << service.error().detail;
  EXPECT_TRUE(notification_service_present(address));
  service->reset();
  EXPECT_TRUE(testkit::eventually([&] { return !notification_service_present(address); }));
  bus->reset();
  fs::remove_all(folder);
}

}  // namespace
}  // namespace larkspool::platform
