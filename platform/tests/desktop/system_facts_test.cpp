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

TEST(SystemFacts, KernelXServerOutputsAndSoundServiceAreNamedOrTheirGapSaid) {
  auto kernel = kernel_fact();
  ASSERT_TRUE(kernel.has_value());
  EXPECT_TRUE(kernel->starts_with("Linux ")) << *kernel;
  EXPECT_EQ(x_server_fact(""), std::unexpected(FactGap::NoXDisplay));
  EXPECT_EQ(x_outputs_fact("").error(), FactGap::NoXDisplay);
  auto x = testkit::PrivateXvfb::start();
  ASSERT_TRUE(x) << x.error().detail;
  auto server = x_server_fact((*x)->display());
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->vendor, "The X.Org Foundation");
  EXPECT_GT(server->release, 0);
  EXPECT_EQ(server->display, (*x)->display());
  auto outputs = x_outputs_fact((*x)->display());
  ASSERT_TRUE(outputs.has_value());
  ASSERT_FALSE(outputs->empty());
  EXPECT_TRUE(outputs->front().connected);
  EXPECT_TRUE(outputs->front().area.has_value());

  const SoundServer nobody{"unix:/nonexistent/larkspool-no-pulse"};
  EXPECT_EQ(sound_server_fact(nobody), std::unexpected(FactGap::NoSoundService));
  EXPECT_EQ(sound_sinks_fact(nobody).error(), FactGap::NoSoundService);
  auto pulse = testkit::PrivatePulse::start();
  ASSERT_TRUE(pulse) << pulse.error().detail;
  auto sound = sound_server_fact((*pulse)->sound_server());
  ASSERT_TRUE(sound.has_value());
  EXPECT_TRUE(sound->starts_with("pulseaudio ")) << *sound;
  // The private server starts with no output: none is a list, not a gap.
  auto none = sound_sinks_fact((*pulse)->sound_server());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE((*pulse)->add_null_sink({"salon", "Salón 5.1", 6, "s16le", 44100}));
  auto sinks = sound_sinks_fact((*pulse)->sound_server());
  ASSERT_TRUE(sinks.has_value());
  ASSERT_EQ(sinks->size(), 1u);
  EXPECT_EQ(sinks->front().name, "salon");
  EXPECT_EQ(sinks->front().description, "Salón 5.1");
  EXPECT_EQ(sinks->front().channels, 6u);
  EXPECT_EQ(sinks->front().rate, 44100u);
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
